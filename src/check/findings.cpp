// The table of check's findings, and the filling of a row's named fields from a finding.
#include "check/findings.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "output.hpp"
#include "quota_source.hpp"
#include "quota_slots.hpp"

namespace {

using enum finding_code;
using enum severity;

// The rows, one per code in the order of the codes (checked below). A text says what the
// file holds at the finding's place; an effect, what the kernel does with it.
constexpr finding_kind kinds[] = {
    {blocks_mapped_past_size, "blocks_mapped_past_size", warning,
     "the quota inode maps {counted_blocks} past its size of {recorded_size} bytes (filesystem "
     "blocks of {value} bytes)",
     "the kernel reads nothing past the size, and overwrites what lies there as the file grows"},
    {blocks_past_recorded_size, "blocks_past_recorded_size", fault,
     "Blocks {value} reaches past the quota inode's size of {recorded_size} bytes, into the "
     "blocks that it maps past it (repair writes the file whole with its size)",
     "quota on refuses the file"},

    {unknown_magic, "unknown_magic", fault, "magic {magic} names no quota type ({known_types})",
     "quota on refuses the file"},
    {unknown_version, "unknown_version", fault, "version {value} is neither 0 nor 1",
     "quota on refuses the file"},
    {unknown_version_not_given, "unknown_version_not_given", fault,
     "version {value} is neither 0 nor 1, so check reads nothing past the header ({version_hint})",
     "quota on refuses the file"},
    {blocks_past_file, "blocks_past_file", fault,
     "Blocks {value} is more than the file's {whole_blocks}", "quota on refuses the file"},
    {blocks_below_2, "blocks_below_2", fault,
     "Blocks {value} is less than 2 (the header and the root block)",
     "adding an entry fails, as the kernel takes the root block for not allocated"},
    {first_free_block_out_of_range, "first_free_block_out_of_range", fault,
     "first free block {value} is neither 0 nor inside {list_range}", "quota on refuses the file"},
    {first_free_entry_out_of_range, "first_free_entry_out_of_range", fault,
     "first block with a free entry {value} is neither 0 nor inside {list_range}",
     "quota on refuses the file"},
    {magic_not_the_type, "magic_not_the_type", fault,
     "magic {magic} is not the magic of the quota type that -t names ({mend_magic})",
     "quota on refuses the file"},
    {version_contradicted, "version_contradicted", fault,
     "version {value}, but the data blocks hold version {entry_version} entries ({count} "
     "read as version {entry_version} alone, {target} as version {value})",
     "quota on in the entries' version refuses the file, and in the header's the kernel reads "
     "every entry at the wrong place"},
    {version_evidence_split, "version_evidence_split", warning,
     "version {value}: as many data blocks read as version 0 alone as version 1 ({count} "
     "each), so check reads them as the header says",
     ""},
    {version_not_the_given_one, "version_not_the_given_one", fault,
     "version {value}, but check was given version {entry_version}",
     "the kernel reads the entries as version {value}"},
    {blocks_below_use, "blocks_below_use", fault,
     "Blocks {value} is less than the blocks that the tree uses (up to block {target})",
     "looking up the ids there fails, and a new block overwrites block {value}"},
    {free_entry_head_full, "free_entry_head_full", fault,
     "first block with a free entry {target} is full ({entries_value} in use of {per_block})",
     "adding an entry fails (data block full)"},

    {root_unreadable, "root_unreadable", fault, "the root block {target} can't be read ({error})",
     "looking up any id fails with an I/O error"},
    {word_outside, "word_outside", fault,
     "word {word} names block {target}, past the end of the file ({whole_blocks})",
     "looking up {ids} fails"},
    {word_past_blocks, "word_past_blocks", fault,
     "word {word} names block {target}, at or past Blocks ({blocks})", "looking up {ids} fails"},
    {word_loop, "word_loop", fault,
     "word {word} names block {target}, which is already on its path at level {role} (a loop)",
     "looking up {ids} fails"},
    {word_unreadable, "word_unreadable", fault,
     "word {word} names block {target} as {named_role}, which can't be read ({error})",
     "looking up {ids} fails with an I/O error"},
    {word_shares_tree_block, "word_shares_tree_block", fault,
     "word {word} names block {target}, a level {role} tree block {reached_as_tree}",
     "looking up {ids} reads the other path's words, and adding one writes into them"},
    {word_names_data_as_tree, "word_names_data_as_tree", fault,
     "word {word} names block {target} as a level {level_below} tree block, but it is a data "
     "block ({reached_as_data})",
     "looking up {ids} reads entries as tree words"},
    {word_names_tree_as_data, "word_names_tree_as_data", fault,
     "word {word} names block {target} as a data block, but it is a level {role} tree block "
     "({reached_as_data})",
     "looking up {ids} fails, and so does adding it"},
    {empty_tree_block, "empty_tree_block", warning,
     "word {word} names tree block {target} of level {level_below}, whose words are all 0 (the "
     "kernel frees such a block when its last word goes)",
     ""},
    {empty_tree_block_loses, "empty_tree_block_loses", fault,
     "word {word} names tree block {target} of level {level_below}, whose words are all 0, and "
     "{count_entries} of {id_span} lie below it",
     "the kernel never sees their limits"},
    {id_not_present, "id_not_present", fault,
     "word {word} names data block {target}, which holds no entry of id {id} (referenced but "
     "not present)",
     "looking up {ids} fails"},
    {word_missing, "word_missing", fault,
     "word {word} is 0, but data block {target} holds the entry of id {id}",
     "the kernel never sees its limits"},
    {tree_word_missing, "tree_word_missing", fault,
     "word {word} is 0, but the tree below it holds {count_entries} of {id_span}",
     "the kernel never sees their limits"},

    {next_out_of_range, "next_out_of_range", fault, "next block {value} is outside {block_range}",
     "adding or deleting an entry here fails"},
    {previous_out_of_range, "previous_out_of_range", fault,
     "previous block {value} is outside {block_range}", "adding or deleting an entry here fails"},
    {entries_past_slots, "entries_past_slots", fault,
     "entries in use {value} is more than the {per_block} slots of a block",
     "adding or deleting an entry here fails"},
    {entries_above_used, "entries_above_used", fault,
     "entries in use {value}, but {slots_holding} an entry",
     "the block is never freed when they go"},
    {entries_below_used, "entries_below_used", fault,
     "entries in use {value}, but {slots_holding} an entry",
     "the kernel frees the block when the count reaches 0, with entries still in it"},
    {entry_shadowed, "entry_shadowed", fault,
     "entry of id {id} is unreachable (its id leads to block {target} slot {slot}, another entry "
     "of id {id})",
     "the kernel never sees its limits"},
    {entry_path_missing, "entry_path_missing", fault,
     "entry of id {id} is unreachable (its path cannot start at the root)",
     "the kernel never sees its limits"},
    {entry_path_ends, "entry_path_ends", fault,
     "entry of id {id} is unreachable (its path ends at block {path_block} word {word}, which is "
     "0)",
     "the kernel never sees its limits"},
    {entry_path_misses, "entry_path_misses", fault,
     "entry of id {id} is unreachable (its path leads to block {target}, which holds no entry of "
     "it)",
     "the kernel never sees its limits"},
    {entry_path_stops, "entry_path_stops", fault,
     "entry of id {id} is unreachable (its path stops at block {path_block} word {word}, which "
     "names block {target} {trouble})",
     "the kernel never sees its limits"},

    {free_block_past_file, "free_block_past_file", fault,
     "free block {target} lies past the end of the file ({whole_blocks})", ""},
    {free_block_in_tree, "free_block_in_tree", fault, "free block {target} is {role_name}",
     "the kernel hands it out as a new block and overwrites it"},
    {free_block_loop, "free_block_loop", fault,
     "free block {target} is already on the free-block list (a loop)",
     "adding an entry fails when the kernel hands the block out a second time (free block "
     "already used in the tree)"},
    {free_block_unreadable, "free_block_unreadable", fault,
     "free block {target} can't be read ({error})", ""},
    {free_block_previous, "free_block_previous", warning,
     "free block {target} has previous block {value}, not 0", ""},
    {free_block_entries, "free_block_entries", warning,
     "free block {target} counts {entries_value} in use, not 0", ""},
    {next_free_block_past_blocks, "next_free_block_past_blocks", fault,
     "next free block {value} is outside {list_range}",
     "adding a block fails once the list reaches it"},
    {next_free_block_is_root, "next_free_block_is_root", fault,
     "next free block {value} is outside {list_range}",
     "adding a block fails once the list reaches the root, whose words fail the kernel's check "
     "of a free block's head (when they pass, the kernel hands out the root and overwrites it)"},

    {free_entry_past_file, "free_entry_past_file", fault,
     "block {target} on the free-entry list lies past the end of the file ({whole_blocks})", ""},
    {free_entry_in_tree, "free_entry_in_tree", fault,
     "block {target} on the free-entry list is {role_name}, not a data block of the tree",
     "adding an entry writes into it"},
    {free_entry_free_block, "free_entry_free_block", fault,
     "block {target} on the free-entry list is a free block, not a data block of the tree",
     "adding an entry writes into it"},
    {free_entry_unreached, "free_entry_unreached", fault,
     "block {target} on the free-entry list is a block that the tree does not reach, not a data "
     "block of the tree",
     "adding an entry writes into it"},
    {free_entry_loop, "free_entry_loop", fault,
     "block {target} is already on the free-entry list (a loop)",
     "once the list comes round, adding an entry meets a full block (data block full)"},
    {free_entry_unreadable, "free_entry_unreadable", fault,
     "block with a free entry {target} can't be read ({error})", ""},
    {free_entry_head_links_back, "free_entry_head_links_back", fault,
     "previous block {value} should be 0, as it heads the free-entry list",
     "unlinking the block when it fills breaks the list"},
    {free_entry_previous, "free_entry_previous", fault,
     "previous block {value} should be block {from_block}, which comes before it on the "
     "free-entry list",
     "the kernel writes the link anew when the block before it leaves the list; deleting the "
     "block's last entry before then breaks the list"},
    {free_entry_full, "free_entry_full", fault,
     "data block {target} is full ({value} entries in use of {per_block}) but on the free-entry "
     "list",
     "adding an entry fails (data block full)"},
    {free_entry_empty, "free_entry_empty", fault,
     "data block {target} on the free-entry list counts 0 entries in use",
     "an empty block belongs on the free-block list"},
    {free_slots_off_list, "free_slots_off_list", warning,
     "data block {target} has {free_slots} but is not on the free-entry list",
     "{they_are} never reused"},

    {block_leaked, "block_leaked", warning,
     "block {target} is neither a tree block, a data block nor a free block (leaked: it is never "
     "reused)",
     ""},
    {blocks_leaked, "blocks_leaked", warning,
     "blocks {target} to {last_block} ({count} blocks) are neither tree blocks, data blocks nor "
     "free blocks (leaked: they are never reused)",
     ""},
    {entries_hidden, "entries_hidden", fault,
     "holds {count_entries} ({id_span}) that the tree does not reach",
     "the kernel never sees their limits"},

    {tree_block_hidden, "tree_block_hidden", warning,
     "block {target} is the level {role} tree block of {id_span}, which the tree does not reach",
     ""},
    {data_block_all_zero, "data_block_all_zero", fault,
     "block {target} is all zero, but {named_words} name it as a data block (the first is block "
     "{from_block} word {from_word})",
     "looking up {count_ids} ({id_span}) fails"},
    {data_block_random, "data_block_random", fault,
     "block {target} holds random bytes, but {named_words} name it as a data block (the first "
     "is block {from_block} word {from_word})",
     "looking up {count_ids} ({id_span}) fails"},
    {data_block_torn, "data_block_torn", fault,
     "block {target}'s {half} half repeats block {value}, and {named_words} name it as a data "
     "block (the first is block {from_block} word {from_word})",
     "looking up {count_ids} ({id_span}) fails"},
    {entry_id_damaged, "entry_id_damaged", fault,
     "entry in slot {slot} holds id {id}, which no word leads to here, but word {word} of block "
     "{from_block} names this block for id {value}, which it does not hold (the entry's id is "
     "damaged)",
     "looking up id {value} fails"},
    {block_unreadable, "block_unreadable", warning,
     "block {target} can't be read, and nothing that can be read names it", ""},
    {blocks_past_blocks_hold_bytes, "blocks_past_blocks_hold_bytes", warning,
     "{counted_blocks} from block {target} to block {value}, at or past Blocks ({blocks}), "
     "{past_kinds}",
     "the kernel never reads them, and writes over them as the file grows"},
};

// The text of a finding that covers several words of one block, for the codes that fold:
// consecutive words that say the same of their targets make one line.
struct run_kind {
    // A code without a row here does not fold: run_kind_of gives null for it, continues_run then
    // refuses to join its words, and describe_finding falls back to the row in kinds.
    finding_code code;
    // When this is false, continues_run does not compare targets at all, and the run keeps the
    // target of its first word, which the text must therefore not print as if it held for every
    // word.
    bool same_target;  // the text names the one block that every word of the run names
    // These stand in for the texts of the code's row in kinds once a finding covers more than one
    // word. They name {last_word} and {run_ids}, since {word} and {ids} speak of the run's first
    // word alone.
    std::string_view text, effect;
    // For a run whose words name several blocks (its `target` then 0), when the code allows
    // one; "" when the words must name one block to make a run.
    std::string_view text_of_several = {};
};
// The rows may stand in any order, as run_kind_of searches by code; the rule that row number
// equals code holds for kinds alone.
constexpr run_kind run_kinds[] = {
    {word_outside, false,
     "words {word} to {last_word} of block {block} name blocks past the end of the file "
     "({whole_blocks})",
     "looking up {run_ids} fails"},
    {word_past_blocks, false,
     "words {word} to {last_word} of block {block} name blocks at or past Blocks ({blocks})",
     "looking up {run_ids} fails"},
    {word_loop, false,
     "words {word} to {last_word} of block {block} name blocks already on their path (a loop)",
     "looking up {run_ids} fails"},
    {word_shares_tree_block, true,
     "words {word} to {last_word} of block {block} name block {target}, a level {role} tree "
     "block {reached_as_tree}",
     "looking up {run_ids} reads the other path's words, and adding one writes into them"},
    {word_names_data_as_tree, true,
     "words {word} to {last_word} of block {block} name block {target} as a level "
     "{level_below} tree block, but it is a data block ({reached_as_data})",
     "looking up {run_ids} reads entries as tree words"},
    {word_names_tree_as_data, true,
     "words {word} to {last_word} of block {block} name block {target} as a data block, but it "
     "is a level {role} tree block ({reached_as_data})",
     "looking up {run_ids} fails, and adding them writes entries over tree words"},
    {id_not_present, true,
     "words {word} to {last_word} of block {block} name data block {target}, which holds no "
     "entry of their ids (referenced but not present)",
     "looking up {run_ids} fails",
     "words {word} to {last_word} of block {block} name data blocks that hold no entry of "
     "their ids (referenced but not present)"},
};

// A linear search that hands out a pointer into the static table, so the result stays valid for
// the whole run of the program. Callers must test it for null, which is the normal answer for a
// code that has no run text.
constexpr const run_kind* run_kind_of(finding_code code) {
    for (const run_kind& r : run_kinds)
        if (r.code == code) return &r;
    return nullptr;
}

// The fields that a row's text may name, each filled by fill_field.
enum class field : std::uint8_t {
    // The first ten, down to role, print the finding's member of the same name as a bare decimal
    // number. Several of the later ones join members, add a noun that agrees with the number, or
    // read the tree file instead of the finding.
    word,
    target,
    id,
    value,
    count,
    slot,
    from_block,
    from_word,
    path_block,
    role,
    level_below,    // the level of the block that `word` names as a tree block
    role_name,      // "a level 2 tree block", "a data block of the tree"
    ids,            // the ids whose lookups pass through `word`: "id 7", "any id from 0 to 255"
    error,          // the failure's text
    magic,          // `value` as 0x%08x
    known_types,    // every quota type's name and magic
    trouble,        // why a reference is not followed: "past the end of the file"
    whole_blocks,   // "9 whole blocks"
    blocks,         // "Blocks" of the base information
    per_block,      // the slots of a data block
    list_range,     // the blocks that a list may name: "2 .. 8 (Blocks 9)"
    block_range,    // the blocks that a data block's head may name: "0 .. 8 (Blocks 9)"
    slots_holding,  // "1 slot holds", "4 slots hold" (of `count`)
    free_slots,     // "1 free slot", "4 free slots" (of `count`)
    they_are,       // "it is" for a `count` of 1, "they are" otherwise
    last_block,     // of a run of `count` blocks from `target`
    entries_value,  // "1 entry", "5 entries" (of `value`)
    version_hint,   // how to name the version of the entries when the header's is unknown
    counted_blocks, // "1 block", "3 blocks" (of `count`)
    block,          // the block of the finding's place
    last_word,      // the last word of a run
    run_ids,        // the ids whose lookups pass through the words of a run
    count_entries,  // "1 entry", "14 entries" (of `count`)
    id_span,        // "id 5", or "ids 5 to 900" (`id` to `last_id`)
    named_words,    // "1 word", "13 words" (of `count`)
    count_ids,      // "1 id", "13 ids" (of `count`)
    half,           // "first" or "second" (of `slot`: 0 or 1)
    named_role,     // "a level 2 tree block" or "a data block": what `word` names its target as
    reached_as_tree,  // "already reached from block 3 word 1", or "by its words" (from_block 0)
    reached_as_data,  // "reached from block 3 word 1", or "by its own bytes" (from_block 0)
    recorded_size,  // the size that the file's owner records, in bytes
    mend_magic,     // the mend's value as 0x%08x
    entry_version,  // the version that the entries show (`role`)
    past_kinds,     // what blocks past "Blocks" hold: "hold 2 data blocks' entries, ..."
    size,           // the file's size in bytes (keep it last: is_every_field_named stops there)
};
// Ties the spelling inside a pattern's braces to the enumerator that fill_field switches on. A new
// field needs an enumerator, a row in field_names and a case in fill_field.
struct field_name {
    std::string_view name;
    field which;
};
// The order is free, for the rows are searched by name and is_every_field_named counts them by
// enumerator.
constexpr field_name field_names[] = {
    {"word", field::word},
    {"target", field::target},
    {"id", field::id},
    {"value", field::value},
    {"count", field::count},
    {"slot", field::slot},
    {"from_block", field::from_block},
    {"from_word", field::from_word},
    {"path_block", field::path_block},
    {"role", field::role},
    {"level_below", field::level_below},
    {"role_name", field::role_name},
    {"ids", field::ids},
    {"error", field::error},
    {"magic", field::magic},
    {"known_types", field::known_types},
    {"trouble", field::trouble},
    {"whole_blocks", field::whole_blocks},
    {"entries_value", field::entries_value},
    {"blocks", field::blocks},
    {"per_block", field::per_block},
    {"list_range", field::list_range},
    {"block_range", field::block_range},
    {"slots_holding", field::slots_holding},
    {"free_slots", field::free_slots},
    {"they_are", field::they_are},
    {"last_block", field::last_block},
    {"version_hint", field::version_hint},
    {"counted_blocks", field::counted_blocks},
    {"block", field::block},
    {"last_word", field::last_word},
    {"run_ids", field::run_ids},
    {"count_entries", field::count_entries},
    {"id_span", field::id_span},
    {"named_words", field::named_words},
    {"count_ids", field::count_ids},
    {"half", field::half},
    {"named_role", field::named_role},
    {"reached_as_tree", field::reached_as_tree},
    {"reached_as_data", field::reached_as_data},
    {"recorded_size", field::recorded_size},
    {"mend_magic", field::mend_magic},
    {"entry_version", field::entry_version},
    {"past_kinds", field::past_kinds},
    {"size", field::size},
};

// The match is exact, with the braces already taken off by the caller. It serves twice: at compile
// time a null result fails the checks of the tables, and because of those checks pieces_of can use
// the result at run time without a test.
constexpr const field_name* field_named(std::string_view name) {
    for (const field_name& f : field_names)
        if (f.name == name) return &f;
    return nullptr;
}
// Counts, for each enumerator's number from 0 up to that of size, the rows that carry it. A field
// with no row gives 0 and a field entered twice gives 2, and either fails the build. An enumerator
// placed after size would lie outside the loop and go unchecked.
constexpr bool is_every_field_named() {
    for (std::size_t i = 0; i <= static_cast<std::size_t>(field::size); ++i) {
        std::size_t names = 0;
        for (const field_name& f : field_names) names += static_cast<std::size_t>(f.which) == i;
        if (names != 1) return false;
    }
    return true;
}
static_assert(is_every_field_named(), "one name for each field");

// Every brace of a pattern opens a field that fill_field knows and is closed.
constexpr bool names_known_fields(std::string_view pattern) {
    // Each search starts one past the last opening brace, not past its closing one, so a brace
    // opened inside a field's name is examined as well. A closing brace with no opening one is not
    // looked for and would be printed as plain text.
    for (std::size_t at = pattern.find('{'); at != std::string_view::npos;
         at = pattern.find('{', at + 1)) {
        // The name lies between the braces: for "{id}" at position 0 the closing brace is at 3,
        // and 3 - 0 - 1 gives the two characters of "id". The test for npos has to come first, as
        // the length is computed from end.
        const std::size_t end = pattern.find('}', at);
        if (end == std::string_view::npos ||
            field_named(pattern.substr(at + 1, end - at - 1)) == nullptr)
            return false;
    }
    return true;
}
// Checks what kind_of and pieces_of rely on without testing: row i describes the code whose number
// is i, and each field in a text or effect is known. An empty effect passes, as some findings have
// none, but a row must have a name and a text.
constexpr bool is_sound_table() {
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        if (static_cast<std::size_t>(kinds[i].code) != i) return false;
        if (kinds[i].name.empty() || kinds[i].text.empty()) return false;
        if (!names_known_fields(kinds[i].text) || !names_known_fields(kinds[i].effect))
            return false;
    }
    return true;
}
// is_sound_table looks at the rows that are there, so rows left off the end would pass it. This
// count catches them, provided the code named here stays the last enumerator; a code added after
// it must take its place in this line.
static_assert(std::size(kinds) == static_cast<std::size_t>(blocks_past_blocks_hold_bytes) + 1,
              "one row for each finding code");
static_assert(is_sound_table(), "rows in the order of the codes, naming only known fields");
// Neither order nor completeness is asked of the run table, since a code may lack a row. An empty
// text_of_several passes because it holds no brace.
constexpr bool is_sound_run_table() {
    for (const run_kind& r : run_kinds)
        if (!names_known_fields(r.text) || !names_known_fields(r.effect) ||
            !names_known_fields(r.text_of_several))
            return false;
    return true;
}
static_assert(is_sound_run_table(), "run texts naming only known fields");

// The largest 64-bit value has 20 digits, so 24 characters are enough and the conversion's error
// code need not be looked at. to_chars writes no terminating zero, which is why the digits are
// appended as a range and not as a C string.
void append_number(std::string& out, std::uint64_t v) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, end);
}

}  // namespace

// Tells a data block from a tree block by the one value data_level; any other role is printed as a
// tree level, so role 2 gives "a level 2 tree block". The phrase starts with its article, to fit
// after "is" in the texts that use {role_name}.
std::string describe_role(std::uint8_t role) {
    if (role == data_level) return "a data block of the tree";
    std::string out = "a level ";
    append_number(out, role);
    return out + " tree block";
}

namespace {

// Writes eight digits whatever the value, so that magics line up and can be compared by eye: 0x1f
// becomes 0x0000001f.
void append_hex_word(std::string& out, std::uint32_t v) {
    char digits[8];
    // Fills from the last digit to the first, taking the lowest four bits and shifting the value
    // down each time. The array has no terminator, hence the append with a length.
    for (int i = 7; i >= 0; --i, v >>= 4) digits[i] = "0123456789abcdef"[v & 0xfu];
    out += "0x";
    out.append(digits, sizeof digits);
}

// "2 .. 18 (Blocks 19)", or why no block is in that range.
void append_range(std::string& out, std::uint32_t lowest, std::uint32_t blocks) {
    append_number(out, lowest);
    // Besides choosing the wording, this test keeps blocks - 1 from wrapping round when Blocks is
    // 0. With lowest 2 and Blocks 2 the range has no member, and printing "2 .. 1" would mislead,
    // so the other branch says why it is empty.
    if (blocks > lowest) {
        out += " .. ";
        append_number(out, blocks - 1);
        out += " (Blocks ";
        append_number(out, blocks);
        out += ")";
    } else {
        out += " .. Blocks - 1, which Blocks ";
        append_number(out, blocks);
        out += " leaves empty";
    }
}

// The ids whose lookups pass through a word at `level` whose path spells `id`: "id 1000",
// or "any id from 768 to 1023".
void append_ids(std::string& out, std::uint32_t level, std::uint32_t id) {
    // A word at the deepest level stands for a single id. Above it, each level further up
    // multiplies the ids below a word by 256, as each level of the path takes one byte of the id.
    if (level >= tree_depth - 1) {
        out += "id ";
        append_number(out, id);
        return;
    }
    // With a tree depth of 4, a word at level 2 gives a shift of 8 and a span of 256, so id 768
    // prints as 768 to 1023; at level 0 the shift is 24. The id must be the lowest one below the
    // word, with its remaining bytes 0.
    const std::uint64_t span = std::uint64_t{1} << (8 * (tree_depth - 1 - level));
    out += "any id from ";
    append_number(out, id);
    out += " to ";
    // The sum is made in 64 bits. For the last word of the root, 4278190080 + 16777216 is 2 to the
    // 32nd before the 1 is taken off, which would wrap in 32 bits.
    append_number(out, id + span - 1);
}

// Lists the types from the quota_types table itself, each as its name, a space and its magic in
// hex, so a type added there shows up in the message without a change here.
void append_known_types(std::string& out) {
    bool first = true;
    for (const quota_type& t : quota_types) {
        if (!first) out += ", ";
        first = false;
        out += t.name;
        out += ' ';
        append_hex_word(out, t.magic);
    }
}

// What the blocks past "Blocks" hold, of those that are not all 0: `from_block` of them read
// as data blocks, `from_word` as tree blocks, `path_block` as neither.
void append_past_kinds(std::string& out, const check_finding& f) {
    // The finding for the blocks past "Blocks" has no use for these three members as places, so
    // they carry counts instead. Printing its {from_block} or {path_block} would give a count and
    // not a block's number.
    const std::pair<std::uint32_t, const char*> kinds_held[] = {
        {f.from_block, " as data blocks with entries"},
        {f.from_word, " as tree blocks"},
        {f.path_block, " as neither"}};
    // Counts of 0 are left out: with 2, 0 and 1 this gives "are not all 0: 2 read as data blocks
    // with entries, 1 read as neither". At least one count should be above 0, or the sentence ends
    // at the colon.
    out += "are not all 0: ";
    bool first = true;
    for (const auto& [n, as] : kinds_held) {
        if (n == 0) continue;
        if (!first) out += ", ";
        first = false;
        append_number(out, n);
        out += " read";
        out += as;
    }
}

// Appends the value of one field to out and leaves what is already there. Each case returns by
// itself and there is no default, so a compiler that warns about unhandled enumerators points at a
// field that was added without a case.
void fill_field(std::string& out, field name, const check_finding& f, const tree_file& file) {
    switch (name) {
        case field::word: return append_number(out, f.word);
        case field::target: return append_number(out, f.target);
        case field::id: return append_number(out, f.id);
        case field::value: return append_number(out, f.value);
        case field::count: return append_number(out, f.count);
        case field::slot: return append_number(out, f.slot);
        case field::from_block: return append_number(out, f.from_block);
        case field::from_word: return append_number(out, f.from_word);
        case field::path_block: return append_number(out, f.path_block);
        case field::role: return append_number(out, f.role);
        // The level kept in a finding is that of the block that holds the word, so the block that
        // the word names lies one level below, at the next higher number.
        case field::level_below: return append_number(out, f.level + 1u);
        case field::role_name: out += describe_role(f.role); return;
        case field::ids: return append_ids(out, f.level, f.id);
        // The number alone is not enough to name the failure here: the text comes from the source
        // that the file is read through.
        case field::error: out += file.source->error_text(f.error); return;
        // The magic read from the file travels in value; the one that a mend would write is in
        // mend_value and has a field of its own, so one text can show both.
        case field::magic: return append_hex_word(out, f.value);
        case field::known_types: return append_known_types(out);
        case field::trouble: out += reference_trouble(f.trouble); return;
        case field::whole_blocks:
            out += count_of(file.whole_blocks, "whole block", "whole blocks");
            return;
        case field::blocks: return append_number(out, file.blocks);
        // file.entries is followed without a test, so the layout of the entries has to be known
        // before a finding whose text names {per_block} is described.
        case field::per_block: return append_number(out, file.entries->per_block);
        // The lists may name blocks from first_free_block on, while the range for a data block's
        // head starts at 0, because a link of 0 is valid there and says that there is no
        // neighbour.
        case field::list_range: return append_range(out, first_free_block, file.blocks);
        case field::block_range: return append_range(out, 0, file.blocks);
        case field::slots_holding:
            // The verb has to agree with the noun: 1 gives "1 slot holds", while 0 and 4 give "0
            // slots hold" and "4 slots hold". For the head's findings, count is the number of
            // slots found in use and value is what the head claims.
            out += count_of(f.count, "slot", "slots");
            out += f.count == 1 ? " holds" : " hold";
            return;
        case field::free_slots: out += count_of(f.count, "free slot", "free slots"); return;
        case field::they_are: out += f.count == 1 ? "it is" : "they are"; return;
        // The range includes its first block, so 3 blocks from 10 end at 12. Widening the target
        // first keeps the sum from wrapping before the 1 is taken off.
        case field::last_block: return append_number(out, std::uint64_t{f.target} + f.count - 1);
        case field::entries_value: out += count_of(f.value, "entry", "entries"); return;
        case field::version_hint: out += version_hint; return;
        case field::counted_blocks: out += count_of(f.count, "block", "blocks"); return;
        case field::size: return append_number(out, file.size);
        case field::recorded_size: return append_number(out, f.recorded_size);
        case field::block: return append_number(out, f.block);
        case field::last_word: return append_number(out, last_word_of(f));
        // The finding's id is that of the run's first word. The words of a run follow each other
        // in one block, so their ids join without a gap and the first id with a length describes
        // them all.
        case field::run_ids: {
            if (f.level >= tree_depth - 1) {
                // At the deepest level one word is one id, so id 5 with 3 words gives "ids 5 to
                // 7".
                out += "ids ";
                append_number(out, f.id);
                out += " to ";
                append_number(out, std::uint64_t{f.id} + f.words - 1);
                return;
            }
            // Higher up each word covers a whole span: with a tree depth of 4, two words at level
            // 2 from id 768 reach 768 + 2 * 256 - 1 = 1279. The 64-bit span keeps the product and
            // the sum from wrapping.
            const std::uint64_t span = std::uint64_t{1} << (8 * (tree_depth - 1 - f.level));
            out += "any id from ";
            append_number(out, f.id);
            out += " to ";
            append_number(out, f.id + span * f.words - 1);
            return;
        }
        case field::mend_magic: return append_hex_word(out, f.mend_value);
        // In the findings about the version, role holds a version number and not a level, so
        // {role_name} and {role} would make no sense in their texts.
        case field::entry_version: return append_number(out, f.role);
        case field::past_kinds: return append_past_kinds(out, f);
        case field::count_entries:
            append_number(out, f.count);
            out += f.count == 1 ? " entry" : " entries";
            return;
        case field::id_span:
            // A span of one id is recognised by equal ends, so whoever makes the finding must set
            // last_id even for a single id, as check_absent_targets does with word.id + word.words
            // - 1.
            if (f.id == f.last_id) {
                out += "id ";
                append_number(out, f.id);
                return;
            }
            out += "ids ";
            append_number(out, f.id);
            out += " to ";
            append_number(out, f.last_id);
            return;
        case field::named_words: out += count_of(f.count, "word", "words"); return;
        case field::count_ids: out += count_of(f.count, "id", "ids"); return;
        // A torn block's finding has no slot to tell, and check_absent_targets puts the half
        // there: 0 for the first, 1 for the second.
        case field::half: out += f.slot == 0 ? "first" : "second"; return;
        case field::named_role:
            // The word's own level decides what it takes its target for, whatever that block
            // really is. With a tree depth of 4, a word at level 3 names a data block and one at
            // level 1 a level 2 tree block.
            if (f.level + 1u >= tree_depth) {
                out += "a data block";
                return;
            }
            out += "a level ";
            append_number(out, f.level + 1u);
            out += " tree block";
            return;
        // Block 0 is the header: no word there reaches anything, so a block that no word
        // reaches in its role is known by its own bytes.
        case field::reached_as_tree:
        case field::reached_as_data:
            if (f.from_block == 0) {
                out += name == field::reached_as_tree ? "by its words" : "by its own bytes";
                return;
            }
            // from_block and from_word belong together: they are the word through which the walk
            // came to the block first, and from_word has a meaning only when from_block is not 0.
            out += name == field::reached_as_tree ? "already reached from block " : "reached from block ";
            append_number(out, f.from_block);
            out += " word ";
            append_number(out, f.from_word);
            return;
    }
}

// The pattern with each "{name}" replaced by that field's value.
// A pattern cut into its pieces once: the text before each field, and the field.
struct pattern_piece {
    // A view into the pattern and not a copy, so the pattern must outlive the cache below; the
    // string literals of the two tables do.
    std::string_view text;
    std::optional<field> which;  // none after the last text
};
// The reference points into the static vector, and a call that cuts a new pattern may move its
// elements. It must not be held across such a call, so fill_field, which runs while fill_pattern
// walks the pieces, must not fill a pattern itself. The cache is shared by all callers and takes
// no lock, so calls must not overlap between threads.
const std::vector<pattern_piece>& pieces_of(std::string_view pattern) {
    // The patterns are the tables' own, so their first byte's place names each; a flood of
    // findings cuts each pattern once.
    static std::vector<std::pair<const char*, std::vector<pattern_piece>>> cut;
    // Compares addresses and not characters, which is quick but asks that no pattern be built in a
    // temporary buffer: another text placed later at the same address would be given the old
    // pieces.
    for (const auto& [at, pieces] : cut)
        if (at == pattern.data()) return pieces;
    std::vector<pattern_piece> pieces;
    // "Blocks {value} is less" is cut into the text "Blocks " with the field value, then the text
    // " is less" with no field. The loop ends with that last piece, which is empty when the
    // pattern closes with a field.
    for (std::string_view rest = pattern;;) {
        const std::size_t open = rest.find('{');
        if (open == std::string_view::npos) {
            pieces.push_back({rest, std::nullopt});
            break;
        }
        // Both positions count from the start of rest, not of the whole pattern, and rest is then
        // cut just past the closing brace for the next round.
        const std::size_t close = rest.find('}', open);
        // Every name is known, and every brace closed (above).
        pieces.push_back(
            {rest.substr(0, open), field_named(rest.substr(open + 1, close - open - 1))->which});
        rest.remove_prefix(close + 1);
    }
    cut.emplace_back(pattern.data(), std::move(pieces));
    return cut.back().second;
}

// Goes over the pattern once and does not look at the values it puts in, so a brace inside an
// error's text, say, is printed as it is and not taken for a field.
void fill_pattern(std::string& out, std::string_view pattern, const check_finding& f,
                  const tree_file& file) {
    for (const pattern_piece& piece : pieces_of(pattern)) {
        out += piece.text;
        if (piece.which) fill_field(out, *piece.which, f, file);
    }
}

}  // namespace

// The span views the constant table, so it needs no owner, and a row's position in it is the
// number of its code.
std::span<const finding_kind> finding_kinds() { return kinds; }

// Indexes without a bounds check. The assertions on the table make this right for each enumerator,
// but not for a number cast to finding_code from elsewhere.
const finding_kind& kind_of(finding_code code) { return kinds[static_cast<std::size_t>(code)]; }

namespace {

// The codes that are about one field of block 0 or of a data block's head, and its name.
constexpr std::pair<finding_code, std::string_view> fields_of_codes[] = {
    {unknown_magic, "magic"},
    {magic_not_the_type, "magic"},
    {unknown_version, "version"},
    {unknown_version_not_given, "version"},
    {version_contradicted, "version"},
    {version_evidence_split, "version"},
    {version_not_the_given_one, "version"},
    {blocks_past_file, "blocks"},
    {blocks_below_2, "blocks"},
    {blocks_below_use, "blocks"},
    {blocks_past_recorded_size, "blocks"},
    {first_free_block_out_of_range, "free_block"},
    {first_free_entry_out_of_range, "free_entry"},
    {next_out_of_range, "next_block"},
    {previous_out_of_range, "prev_block"},
    {entries_past_slots, "entries"},
    {entries_above_used, "entries"},
    {entries_below_used, "entries"},
};

// Callers pass the name with its braces, which makes the match exact: "{word}" is not found inside
// "{from_word}" or "{last_word}".
bool text_names(const finding_kind& kind, std::string_view field) {
    return kind.text.find(field) != std::string_view::npos;
}

}  // namespace

// Decides from the row's own text which members of the finding mean something, so that a target or
// level left at its default is not reported as real. Rewording a text in kinds so that it gains or
// loses {target} or {word} therefore changes this result too; the effect is not looked at.
finding_subject subject_of(const check_finding& finding) {
    const finding_kind& kind = kind_of(finding.code);
    finding_subject subject;
    if (text_names(kind, "{target}")) subject.target = finding.target;
    if (text_names(kind, "{word}") || text_names(kind, "{last_word}")) subject.level = finding.level;
    // A code without a row in fields_of_codes leaves the field at its default. For
    // next_out_of_range, whose text names neither a target nor a word, the field "next_block" is
    // all that gets set.
    for (const auto& [code, field] : fields_of_codes)
        if (code == finding.code) subject.field = field;
    return subject;
}

std::string_view severity_word(severity level) {
    return level == severity::fault ? "Fault" : "Warning";
}

// Gives the text and, after a colon, the effect, without the place and without the clauses on
// reach, fold and mend, which finding_line adds.
std::string describe_finding(const check_finding& finding, const tree_file& file) {
    const finding_kind& kind = kind_of(finding.code);
    // A run text is used from two words on, and a code that has none keeps its ordinary text even
    // then.
    const run_kind* run = finding.words > 1 ? run_kind_of(finding.code) : nullptr;
    // A target of 0 is the mark that continues_run leaves when the words name different blocks.
    // Codes that do not compare targets keep the first word's, which is not 0, as a word of 0
    // names no block.
    const std::string_view text = run == nullptr         ? kind.text
                                  : finding.target == 0 ? run->text_of_several
                                                        : run->text;
    const std::string_view effect = run != nullptr ? run->effect : kind.effect;
    std::string out;
    fill_pattern(out, text, finding, file);
    // Some rows have no effect to tell, and then the colon must go as well.
    if (!effect.empty()) {
        out += ": ";
        fill_pattern(out, effect, finding, file);
    }
    return out;
}

bool continues_run(check_finding& run, const check_finding& next) {
    const run_kind* kind = run_kind_of(run.code);
    // The words must be neighbours in one block, with the same code and level. A finding with a
    // mend or a fold stands alone, because a line shows one mend and one cause, and joining would
    // drop the other's.
    if (kind == nullptr || next.code != run.code || next.block != run.block ||
        next.level != run.level || next.word != last_word_of(run) + 1 ||
        run.mend_width != 0 || next.mend_width != 0 || run.folded || next.folded)
        return false;
    if (!kind->same_target) return true;
    // The role and the word that first reached the target are printed in the run texts too, so
    // they must agree as well as the target; otherwise the line would be true of the first word
    // and wrong for the rest.
    if (next.target == run.target && next.role == run.role && next.from_block == run.from_block &&
        next.from_word == run.from_word)
        return true;
    // Words that name several blocks, where the code has words for that: the run names none.
    if (kind->text_of_several.empty()) return false;
    // Once 0, it stays so: words naming blocks 9, 12 and 12 lose the target at the second word,
    // and the third differs from 0 and comes through here again. The text of several blocks must
    // therefore not name {target}.
    run.target = 0;
    return true;
}

// Builds the clause on what lies out of reach because of the finding, and returns an empty string
// when there is nothing to add. With 6 blocks hidden from 4 to 9, 12 ids lost and 3 of them
// limited it gives "; hides blocks 4 to 9: 12 ids out of the kernel's reach, 3 of them with
// limits".
std::string describe_reach(const check_finding& f) {
    std::string out;
    if (f.hides != 0) {
        out += "; hides ";
        if (f.hides == 1) {
            out += "block ";
            append_number(out, f.hides_first);
        } else {
            // The blocks are named as a plain range when they fill it: 4 to 9 is 6 blocks. If just
            // 3 of those are hidden, the number is put first, "3 blocks from 4 to 9", so that
            // nobody takes the ones between for hidden.
            if (std::uint64_t{f.hides_last} - f.hides_first + 1 != f.hides) {
                append_number(out, f.hides);
                out += " blocks from ";
            } else {
                out += "blocks ";
            }
            append_number(out, f.hides_first);
            out += " to ";
            append_number(out, f.hides_last);
        }
    }
    // The codes whose own text counts the entries out of reach say no more of them.
    switch (f.code) {
        // They return out and not an empty string, so a clause on hidden blocks written above is
        // kept. For the three data_block codes, unreachable equals the count that {count_ids} has
        // already printed.
        case entries_hidden:
        case empty_tree_block_loses:
        case tree_word_missing:
        case data_block_all_zero:
        case data_block_random:
        case data_block_torn:
        case entry_shadowed:
        case entry_path_missing:
        case entry_path_ends:
        case entry_path_misses:
        case entry_path_stops: return out;
        default: break;
    }
    if (f.unreachable == 0) return out;
    // A colon ties the ids to the hidden blocks just named; without those, the clause opens with a
    // semicolon of its own.
    out += f.hides != 0 ? ": " : "; ";
    out += count_of(f.unreachable, "id", "ids");
    // Below a block that can't be read, the kernel's lookups fail with an I/O error.
    const bool unreadable = f.code == root_unreadable || f.code == word_unreadable;
    out += unreadable ? " below it unreadable" : " out of the kernel's reach";
    if (f.limited == 0) {
        out += ", none with limits";
    } else {
        out += ", ";
        append_number(out, f.limited);
        out += " of them with limits";
    }
    return out;
}

// A folded finding stays in the report but points to the one that explains it, by the block and
// byte with which that finding's own line begins. check_absent_targets marks the words that name a
// damaged block this way.
std::string describe_fold(const check_finding& f) {
    if (!f.folded) return {};
    std::string out = "; folded into the fault at block ";
    append_number(out, f.cause_block);
    out += " byte ";
    append_number(out, f.cause_byte);
    return out;
}

// A width of 0 means that the finding has no mend and gives an empty string. Width 2 selects "ww"
// and any other width "wl", followed by block, byte and value in decimal: block 3, byte 8 and
// value 12 give "wl 3 8 12". The command comes without any prefix, so it can be used by itself.
std::string mend_command(const check_finding& finding) {
    if (finding.mend_width == 0) return {};
    std::string out = finding.mend_width == 2 ? "ww " : "wl ";
    append_number(out, finding.mend_block);
    out += ' ';
    append_number(out, finding.mend_byte);
    out += ' ';
    append_number(out, finding.mend_value);
    return out;
}

std::string describe_mend(const check_finding& finding) {
    if (finding.mend_width == 0) return {};
    return "; mend: " + mend_command(finding);
}

// The clauses after the description each bring their own leading "; " or are empty, so they are
// joined with no separator here, and one that is added must keep to that. A word folded into a
// zeroed block 12, for example, ends in "; folded into the fault at block 12 byte 0".
std::string finding_line(const check_finding& finding, const tree_file& file) {
    // The severity belongs to the code and comes from its row, so two findings of one code cannot
    // differ in it.
    std::string line(severity_word(kind_of(finding.code).level));
    line += " at block " + std::to_string(finding.block) + " byte " + std::to_string(finding.byte) +
            ": ";
    line += describe_finding(finding, file);
    line += describe_reach(finding);
    line += describe_fold(finding);
    line += describe_mend(finding);
    return line;
}

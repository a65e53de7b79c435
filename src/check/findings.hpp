// What `check` can find, as data: one code per kind of finding, one record per finding with
// named members, and one table row per code with its severity, its text and what the kernel
// does about it. The rules fill records; a printer reads the row and fills the text's named
// fields from the record, so a new output format needs no rule to change.
//
// A new rule is a code here, its row in findings.cpp (the build fails on a row out of
// place or a field that the printer does not know), and the check in the rule file for the
// part of the file that it reads (check/rules.hpp lists them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quota_tree.hpp"

enum class severity : std::uint8_t { fault, warning };

enum class finding_code : std::uint8_t {
    // The file as its source holds it: blocks mapped past its size (at block 0 byte 0).
    blocks_mapped_past_size,
    blocks_past_recorded_size,
    // Block 0: the header and the base information.
    unknown_magic,
    unknown_version,
    unknown_version_not_given,
    blocks_past_file,
    blocks_below_2,
    first_free_block_out_of_range,
    first_free_entry_out_of_range,
    // Block 0 against what the rest of the file shows.
    magic_not_the_type,
    version_contradicted,
    version_evidence_split,
    version_not_the_given_one,
    blocks_below_use,
    free_entry_head_full,
    // Tree words, the root's reference included.
    root_unreadable,
    word_outside,
    word_past_blocks,
    word_loop,
    word_unreadable,
    word_shares_tree_block,
    word_names_data_as_tree,
    word_names_tree_as_data,
    empty_tree_block,
    empty_tree_block_loses,
    id_not_present,
    word_missing,
    tree_word_missing,
    // Data blocks: the head, and each entry's place.
    next_out_of_range,
    previous_out_of_range,
    entries_past_slots,
    entries_above_used,
    entries_below_used,
    entry_shadowed,
    entry_path_missing,
    entry_path_ends,
    entry_path_misses,
    entry_path_stops,
    // The free-block list.
    free_block_past_file,
    free_block_in_tree,
    free_block_loop,
    free_block_unreadable,
    free_block_previous,
    free_block_entries,
    next_free_block_past_blocks,
    next_free_block_is_root,
    // The free-entry list, and the data blocks that belong on it.
    free_entry_past_file,
    free_entry_in_tree,
    free_entry_free_block,
    free_entry_unreached,
    free_entry_loop,
    free_entry_unreadable,
    free_entry_head_links_back,
    free_entry_previous,
    free_entry_full,
    free_entry_empty,
    free_slots_off_list,
    // Blocks that nothing uses, and those of them that hold live entries.
    block_leaked,
    blocks_leaked,
    entries_hidden,
    // What a fault above hides: a tree block below a bad word, listed with that word's fault.
    tree_block_hidden,
    // A block that words name as a data block, whose bytes show what became of it.
    data_block_all_zero,
    data_block_random,
    data_block_torn,
    // An entry whose id field is damaged, as the words around its block show.
    entry_id_damaged,
    // A block that can't be read and that nothing readable names.
    block_unreadable,
    // Blocks at or past "Blocks" that hold anything but zeros.
    blocks_past_blocks_hold_bytes,
};

// One thing wrong with the file, at byte `byte` (0 to 1023) of block `block`: the word,
// header field or entry to mend. Each code's text names the members it uses; the others
// stay 0. Kept small, since a damaged file may hold many.
struct check_finding {
    finding_code code;
    std::uint8_t level = 0;  // the level of the tree block that holds `word`
    std::uint8_t role = 0;   // what `target` already is: a tree level, or data_level
    reference_verdict trouble = reference_verdict::good;  // why an entry's path stops there
    std::uint16_t byte = 0;
    std::uint16_t slot = 0;  // a slot of data block `target`
    std::uint32_t block = 0;
    std::uint32_t word = 0;        // the tree word at the place, or where an entry's path stops
    std::uint32_t target = 0;      // the block that the word, link or list names, or that the
                                   // finding is about
    std::uint32_t id = 0;          // an entry's id, or the id bits that a tree word's path spells
    std::uint32_t value = 0;       // the field as the file holds it: magic, Blocks, a count
    std::uint32_t count = 0;       // what the block holds instead, or how many blocks
    std::uint32_t from_block = 0;  // where the tree or a list reached `target` first (for a
    std::uint32_t from_word = 0;   // list, the block before it on the list)
    std::uint32_t path_block = 0;  // the tree block where an entry's path stops
    int error = 0;                 // the errno of a read that failed
    std::uint32_t words = 1;       // tree words from `word` on that the finding covers, one
                                   // after another, `id` the first's id bits
    std::uint32_t last_id = 0;     // the highest of the `count` entries a finding counts, `id`
                                   // the lowest
    // What to write to mend it, when the file determines it: `ww` (2) or `wl` (4) of
    // `mend_value` at byte `mend_byte` of block `mend_block` (the finding's place, but for a
    // list's lost head); 0 when nothing is proposed.
    std::uint8_t mend_width = 0;
    std::uint16_t mend_byte = 0;
    std::uint32_t mend_block = 0, mend_value = 0;
    // For a fault that puts ids out of the kernel's reach: how many (`unreachable`, of them
    // `limited` with a limit set), and the blocks that nothing but its word would reach:
    // `hides` of them, from `hides_first` to `hides_last`.
    std::uint32_t unreachable = 0, limited = 0;
    std::uint32_t hides = 0, hides_first = 0, hides_last = 0;
    // A finding that a fault elsewhere explains (a block that a bad word hides): the place of
    // that fault. `check` lists it only when asked for everything, and under -j.
    bool folded = false;
    std::uint16_t cause_byte = 0;
    std::uint32_t cause_block = 0;
    // The size that the file's owner records, where it ends before the bytes that the file
    // holds (the quota inode's size field).
    std::uint64_t recorded_size = 0;

    bool operator==(const check_finding&) const = default;
};

// The place of the last tree word that a finding covers.
constexpr std::uint32_t last_word_of(const check_finding& f) { return f.word + f.words - 1; }

// A code's row. `text` and `effect` hold named fields in braces ("word {word} names block
// {target}"); the effect, what the kernel does with the fault, follows the text after ": "
// when there is one.
struct finding_kind {
    finding_code code;
    std::string_view name;  // the code as a word, for formats that name it
    severity level;
    std::string_view text, effect;
};

// Every code's row, in the order of the codes.
std::span<const finding_kind> finding_kinds();
const finding_kind& kind_of(finding_code code);

// What a finding is about, as values of their own for the formats that name them: the block
// that its word, link or list names (where its text names one), the level of the tree block
// that holds its word (where it is about a tree word), and the field of the header, the base
// information or a data block's head that it is at ("" for none), by the names that ph, pi
// and pdq give them under -j.
struct finding_subject {
    std::optional<std::uint32_t> target;
    std::optional<std::uint8_t> level;
    std::string_view field;
};
finding_subject subject_of(const check_finding& finding);

// "Fault" or "Warning".
std::string_view severity_word(severity level);

// The finding's text and effect with their fields filled: the values of the record, and of
// the file that `file` describes (its size, "Blocks", the slots of a block). A finding that
// covers several words reads as one about words A to B of its block.
std::string describe_finding(const check_finding& finding, const tree_file& file);

// Whether `next` says of the word after `run`'s last what `run` says of its words, so that
// one line holds both (for a code with words for it, of several blocks: `run` then names
// none, its target 0).
bool continues_run(check_finding& run, const check_finding& next);

// "; hides blocks 2 to 929: 18600 ids out of the kernel's reach, 3720 of them with limits",
// or "" when the finding counts none that its own text does not.
std::string describe_reach(const check_finding& finding);

// "; folded into the fault at block 1 byte 0", or "" for a finding that stands on its own.
std::string describe_fold(const check_finding& finding);

// "; mend: wl 3 4 6", or "" when the finding proposes none.
std::string describe_mend(const check_finding& finding);

// The finding's line as check prints it, without its line end: "Fault at block B byte Y: "
// then its text, the ids out of reach, what it folds in, and its mend.
std::string finding_line(const check_finding& finding, const tree_file& file);
// The mend alone, "wl 3 4 6", or "".
std::string mend_command(const check_finding& finding);

// What a block already is, by a finding's `role`: "a level 2 tree block", or "a data block of
// the tree" (data_level).
std::string describe_role(std::uint8_t role);

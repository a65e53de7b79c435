// check's rules at the level of the library: each damage planted in a clean file of each
// version gives exactly the findings listed, as records (code, place and every named
// member), with no text involved, and check reads nothing outside the file; reads that fail
// come from a file in memory. The texts are check_tests.cpp's; the few codes that no
// transcript can show have their text here.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "memory_file.hpp"
#include "quota_check.hpp"
#include "quota_source.hpp"
#include "quota_writer.hpp"

// What a failing row prints: the code's name and every member that is not 0.
static void PrintTo(const check_finding& f, std::ostream* os) {
    *os << kind_of(f.code).name << " at " << f.block << ":" << f.byte;
    const auto member = [&](const char* name, long long v) {
        if (v != 0) *os << " " << name << "=" << v;
    };
    member("level", f.level);
    member("role", f.role);
    member("trouble", static_cast<int>(f.trouble));
    member("slot", f.slot);
    member("word", f.word);
    member("target", f.target);
    member("id", f.id);
    member("value", f.value);
    member("count", f.count);
    member("from_block", f.from_block);
    member("from_word", f.from_word);
    member("path_block", f.path_block);
    member("error", f.error);
    if (f.words != 1) member("words", f.words);
    member("last_id", f.last_id);
    member("unreachable", f.unreachable);
    member("limited", f.limited);
    member("hides", f.hides);
    member("hides_first", f.hides_first);
    member("hides_last", f.hides_last);
    if (f.folded) *os << " folded into " << f.cause_block << ":" << f.cause_byte;
    if (f.mend_width != 0)
        *os << " mend=" << (f.mend_width == 2 ? "ww " : "wl ") << f.mend_block << " "
            << f.mend_byte << " " << f.mend_value;
}

namespace {

using enum finding_code;

// The finding `f` with the mend `wl`/`ww` (`width` 4 or 2) of `value` at `block` byte `byte`.
check_finding mended(check_finding f, std::uint8_t width, std::uint32_t block, std::uint16_t byte,
                     std::uint32_t value) {
    f.mend_width = width;
    f.mend_block = block;
    f.mend_byte = byte;
    f.mend_value = value;
    return f;
}
// The finding `f` counting `ids` out of the kernel's reach, `limited` of them with limits.
check_finding out_of_reach(check_finding f, std::uint32_t ids, std::uint32_t limited) {
    f.unreachable = ids;
    f.limited = limited;
    return f;
}
// The finding `f` hiding `count` blocks from `first` to `last`.
check_finding hiding(check_finding f, std::uint32_t count, std::uint32_t first, std::uint32_t last) {
    f.hides = count;
    f.hides_first = first;
    f.hides_last = last;
    return f;
}
// The finding `f` folded into the fault at `block` byte `byte`.
check_finding folded_into(check_finding f, std::uint32_t block, std::uint16_t byte) {
    f.folded = true;
    f.cause_block = block;
    f.cause_byte = byte;
    return f;
}
using quota_writer::load;
using quota_writer::store;

// The file as the check command hands it over, block 0 read at the positions spelled out
// here; the entries' version as typed, whatever the header says.
check_input input_of(memory_quota_file& file, int version) {
    const std::string& bytes = file.bytes;
    return {{bytes.size() / 1024, static_cast<std::uint32_t>(load(bytes, 20, 4)),
             &entry_layouts[version], 0, &file},
            {load(bytes, 0, 4), load(bytes, 4, 4)},
            {load(bytes, 8, 4), load(bytes, 12, 4), load(bytes, 16, 4), load(bytes, 20, 4),
             load(bytes, 24, 4), load(bytes, 28, 4)},
            static_cast<std::int64_t>(bytes.size())};
}

std::vector<check_finding> findings_of(memory_quota_file& file, int version) {
    file.length = file.bytes.size();
    const check_report report = check_quota_file(input_of(file, version));
    return report.findings;
}

// Each version's entries as the tests spell them: 48-byte entries, 21 a block (version 0),
// or 72-byte entries, 14 a block (version 1), after the 16-byte head of a data block.
std::uint32_t slots(int version) { return version == 0 ? 21 : 14; }

// `n` more blocks of zeros, and "Blocks" to match.
void add_blocks(std::string& bytes, std::size_t n) {
    bytes.resize(bytes.size() + n * 1024, '\0');
    store(bytes, 20, 4, bytes.size() / 1024);
}

// One damage, planted in a fresh file of each version. Unless a row says otherwise, the file
// holds the four ids of fixtures.hpp's four-id tree, 1, 2, 300 and 70000, all in data
// block 5, with "Blocks" 9:
//   root 1 [0] -> 2 [0] -> 3 [0] -> 4 [1], [2] -> 5 (ids 1, 2: slots 0, 1)
//                          3 [1] -> 6 [44] -> 5 (id 300: slot 2)
//                 2 [1] -> 7 [17] -> 8 [112] -> 5 (id 70000: slot 3)
// and block 5 heads the free-entry list (byte 28 of block 0).
struct damage {
    std::string name;
    std::function<void(memory_quota_file& file, int version)> plant;
    std::function<std::vector<check_finding>(int version)> expected;
    std::function<std::string(int version)> clean = [](int version) {
        return written(four_ids, version).bytes;
    };
    // The entries read as the header's version, as check reads them when none is given,
    // instead of the row's.
    bool as_the_header_says = false;
};

std::string four_id_file(int version) { return written(four_ids, version).bytes; }

// Block 9, a data block of the other version than the file's holding id 5 alone, named by
// word 5 of block 4, with "Blocks" 10: its entry reads as that version only (version 1's
// padding is 0 and its space in use lies past the first 48 bytes; version 0's inode hard
// limit lies where version 1 pads).
void add_block_of_the_other_version(std::string& bytes, int version) {
    add_blocks(bytes, 1);
    put_word(bytes, 4, 5 * 4, 9);
    store(bytes, 9 * 1024 + 8, 2, 1);
    store(bytes, 9 * 1024 + 16, 4, 5);
    if (version == 0)
        store(bytes, 9 * 1024 + 16 + 48, 8, 4096);  // version 1's space in use
    else
        store(bytes, 9 * 1024 + 16 + 4, 4, 7);  // version 0's inode hard limit
}

const std::vector<damage> damages = {
    // What the source maps past the file's size comes first, at block 0 byte 0.
    {"blocks_mapped_past_the_size",
     [](memory_quota_file& f, int) {
         f.mapped_past_size = 3;
         f.mapped_block_size = 1024;
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = blocks_mapped_past_size,
                  .value = 1024,
                  .count = 3,
                  .recorded_size = 9 * 1024}};
     }},
    // A size field cut inside "Blocks" (9): the blocks past it still hold the tree, which
    // check reads, and the kernel refuses the file.
    {"blocks_past_the_recorded_size",
     [](memory_quota_file& f, int) {
         f.mapped_past_size = 5;
         f.mapped_block_size = 1024;
         f.recorded_size = 4 * 1024;
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = blocks_mapped_past_size,
                  .value = 1024,
                  .count = 5,
                  .recorded_size = 4 * 1024},
                 {.code = blocks_past_recorded_size, .value = 9, .recorded_size = 4 * 1024}};
     }},
    // Block 0.
    {"header",
     [](memory_quota_file& f, int) {
         store(f.bytes, 0, 4, 0x12345678);
         store(f.bytes, 4, 4, 7);
     },
     [](int v) -> std::vector<check_finding> {
         // The entries show their version.
         return {{.code = unknown_magic, .value = 0x12345678},
                 mended({.code = unknown_version, .byte = 4, .value = 7}, 4, 0, 4, v)};
     }},
    // The header's version against the entries: the fault at byte 4, and the entries read
    // as they show themselves.
    {"version_of_the_other_entries",
     [](memory_quota_file& f, int v) { store(f.bytes, 4, 4, 1 - v); },
     [](int v) -> std::vector<check_finding> {
         return {mended({.code = version_contradicted,
                         .role = static_cast<std::uint8_t>(v),
                         .byte = 4,
                         .value = static_cast<std::uint32_t>(1 - v),
                         .count = 1},
                        4, 0, 4, v)};
     },
     four_id_file, true},
    {"version_given_otherwise",  // the row's version is the one given, and the right one
     [](memory_quota_file& f, int v) { store(f.bytes, 4, 4, 1 - v); },
     [](int v) -> std::vector<check_finding> {
         return {mended({.code = version_not_the_given_one,
                         .role = static_cast<std::uint8_t>(v),
                         .byte = 4,
                         .value = static_cast<std::uint32_t>(1 - v)},
                        4, 0, 4, v)};
     }},
    // As many data blocks read as each version: said, and the header's read.
    {"version_evidence_split",
     [](memory_quota_file& f, int v) { add_block_of_the_other_version(f.bytes, v); },
     [](int v) -> std::vector<check_finding> {
         const check_finding split{.code = version_evidence_split,
                                   .byte = 4,
                                   .value = static_cast<std::uint32_t>(v),
                                   .count = 1};
         const check_finding off_list{
             .code = free_slots_off_list, .block = 9, .target = 9, .count = slots(v) - 1};
         if (v == 1) return {split, off_list};
         // Read as version 0, block 9's entry spills into a second slot, whose id (its space
         // in use) no word names.
         return {split,
                 out_of_reach({.code = tree_word_missing, .level = 2, .byte = 64, .block = 3,
                               .word = 16, .id = 4096, .count = 1, .last_id = 4096},
                              1, 0),
                 off_list,
                 // No mend: the second slot may be stray bytes.
                 {.code = entries_below_used, .byte = 8, .block = 9, .value = 1, .count = 2}};
     },
     four_id_file, true},
    // Under -t, the magic is the type's.
    {"magic_of_another_type_than_t_names",
     [](memory_quota_file& f, int) { f.type = &group_quota; },
     [](int) -> std::vector<check_finding> {
         return {mended({.code = magic_not_the_type, .value = user_quota.magic}, 4, 0, 0,
                        group_quota.magic)};
     }},
    {"magic_unknown_under_t",
     [](memory_quota_file& f, int) {
         store(f.bytes, 0, 4, 0x12345678);
         f.type = &user_quota;
     },
     [](int) -> std::vector<check_finding> {
         return {mended({.code = unknown_magic, .value = 0x12345678}, 4, 0, 0, user_quota.magic)};
     }},
    {"blocks_past_the_file_and_lists_past_it",
     [](memory_quota_file& f, int) {
         store(f.bytes, 20, 4, 12);
         store(f.bytes, 24, 4, 10);
         store(f.bytes, 28, 4, 11);
     },
     [](int v) -> std::vector<check_finding> {
         return {{.code = blocks_past_file, .byte = 20, .value = 12},
                 {.code = free_block_past_file, .byte = 24, .target = 10},
                 mended({.code = free_entry_past_file, .byte = 28, .target = 11}, 4, 0, 28, 5),
                 {.code = free_slots_off_list, .block = 5, .target = 5, .count = slots(v) - 4}};
     }},
    // The tree uses blocks up to 8, each holding what its words name: "Blocks" is the one
    // fault, and the rest is read as if it were mended (below 2, the kernel's own fault).
    {"blocks_below_2", [](memory_quota_file& f, int) { store(f.bytes, 20, 4, 1); },
     [](int) -> std::vector<check_finding> {
         return {mended({.code = blocks_below_2, .byte = 20, .value = 1}, 4, 0, 20, 9)};
     }},
    {"blocks_halved", [](memory_quota_file& f, int) { store(f.bytes, 20, 4, 4); },
     [](int) -> std::vector<check_finding> {
         return {mended({.code = blocks_below_use, .byte = 20, .target = 8, .value = 4}, 4, 0,
                        20, 9)};
     }},
    {"blocks_below_2_over_an_empty_tree",  // nothing shows what "Blocks" should be
     [](memory_quota_file& f, int) { store(f.bytes, 20, 4, 1); },
     [](int) -> std::vector<check_finding> {
         return {{.code = blocks_below_2, .byte = 20, .value = 1}};
     },
     [](int v) { return written({}, v).bytes; }},
    // A word at or past "Blocks" whose block holds nothing of what it names is the word's
    // fault, not "Blocks"'.
    {"one_word_past_blocks_naming_zeros",
     [](memory_quota_file& f, int) {
         f.bytes.resize(10 * 1024);
         put_word(f.bytes, 4, 8 * 4, 9);
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = word_past_blocks,
                  .level = 3,
                  .byte = 32,
                  .block = 4,
                  .word = 8,
                  .target = 9,
                  .id = 8}};
     }},
    // Blocks past "Blocks" that are not all 0: one warning, with what they look like.
    {"blocks_past_blocks_hold_bytes",
     [](memory_quota_file& f, int) {
         const std::string data = f.bytes.substr(5 * 1024, 1024), tree = f.bytes.substr(2 * 1024, 1024);
         f.bytes += std::string(1024, '\0') + data + tree + std::string(1024, '\xff');
     },
     [](int) -> std::vector<check_finding> {
         // The copy of data block 5 holds entries that no word reaches, as salvage sees it.
         return {{.code = entries_hidden, .block = 10, .target = 10, .id = 1, .count = 4,
                  .last_id = 70000},
                 {.code = blocks_past_blocks_hold_bytes,
                  .block = 10,
                  .target = 10,
                  .value = 12,
                  .count = 3,
                  .from_block = 1,
                  .from_word = 1,
                  .path_block = 1}};
     }},
    {"first_free_entry_past_blocks", [](memory_quota_file& f, int) { store(f.bytes, 28, 4, 9); },
     [](int v) -> std::vector<check_finding> {
         return {mended({.code = first_free_entry_out_of_range, .byte = 28, .value = 9}, 4, 0, 28, 5),
                 {.code = free_slots_off_list, .block = 5, .target = 5, .count = slots(v) - 4}};
     }},
    {"first_free_block_past_blocks", [](memory_quota_file& f, int) { store(f.bytes, 24, 4, 9); },
     [](int) -> std::vector<check_finding> {
         return {{.code = first_free_block_out_of_range, .byte = 24, .value = 9}};
     }},
    // The root and the tree's words.
    // Nothing is reached: what lies below the root is listed with it, unreadable, and
    // nothing is leaked.
    {"root_unreadable",
     [](memory_quota_file& f, int) { f.failing_block = 1; },
     [](int) -> std::vector<check_finding> {
         std::vector<check_finding> expected = {hiding(
             out_of_reach({.code = root_unreadable, .block = 1, .target = 1, .error = EIO}, 4, 4),
             7, 2, 8)};
         const struct {
             std::uint32_t block;
             std::uint8_t level;
             std::uint32_t first, last;
         } trees[] = {{2, 1, 0, 16777215}, {3, 2, 0, 65535}, {4, 3, 0, 255},
                      {6, 3, 256, 511},    {7, 2, 65536, 131071}, {8, 3, 69888, 70143}};
         for (const auto& t : trees) {
             if (t.block == 6)
                 expected.push_back(folded_into({.code = entries_hidden,
                                                 .block = 5,
                                                 .target = 5,
                                                 .id = 1,
                                                 .count = 4,
                                                 .last_id = 70000},
                                                1, 0));
             expected.push_back(folded_into({.code = tree_block_hidden,
                                             .role = t.level,
                                             .block = t.block,
                                             .target = t.block,
                                             .id = t.first,
                                             .last_id = t.last},
                                            1, 0));
         }
         return expected;
     }},
    // A tree block that fails from its second read on: the walk reads it whole once and meets
    // the level 3 word of every entry's id, which shows each entry in its place, so no lookup
    // reads it again and nothing fails.
    {"root_readable_once",
     [](memory_quota_file& f, int) {
         f.failing_block = 1;
         f.fails_from_read = 2;
     },
     [](int) -> std::vector<check_finding> { return {}; }},
    // When the walk does not meet an entry's own word (id 70000's is 0 here), the entry is
    // looked up after the walk, and that lookup cannot start.
    {"root_readable_once_entry_word_lost",
     [](memory_quota_file& f, int) {
         f.failing_block = 1;
         f.fails_from_read = 2;
         put_word(f.bytes, 8, 448, 0);
     },
     [](int v) -> std::vector<check_finding> {
         return {out_of_reach(
                     {.code = entry_path_missing, .byte = slot_byte(v, 3), .block = 5, .id = 70000},
                     1, 1),
                 {.code = empty_tree_block,
                  .level = 2,
                  .byte = 68,
                  .block = 7,
                  .word = 17,
                  .target = 8,
                  .id = 69888}};
     }},
    {"level_2_block_readable_once",
     [](memory_quota_file& f, int) {
         f.failing_block = 3;
         f.fails_from_read = 2;
     },
     [](int) -> std::vector<check_finding> { return {}; }},
    {"level_2_block_readable_once_entry_word_lost",  // the lookup of id 300 cannot pass it
     [](memory_quota_file& f, int) {
         f.failing_block = 3;
         f.fails_from_read = 2;
         const auto level_3 = static_cast<std::uint32_t>(load(f.bytes, 3 * 1024 + 4, 4));
         put_word(f.bytes, level_3, 300 % 256 * 4, 0);
     },
     [](int v) -> std::vector<check_finding> {
         return {{.code = empty_tree_block,
                  .level = 2,
                  .byte = 4,
                  .block = 3,
                  .word = 1,
                  .target = 6,
                  .id = 256},
                 out_of_reach({.code = entry_path_stops,
                               .trouble = reference_verdict::unreadable,
                               .byte = slot_byte(v, 2),
                               .block = 5,
                               .word = 0,
                               .target = 3,
                               .id = 300,
                               .path_block = 2},
                              1, 1)};
     }},
    {"word_past_the_end_of_the_file",
     [](memory_quota_file& f, int) { put_word(f.bytes, 8, 448, 0x12345678); },
     [](int) -> std::vector<check_finding> {
         // Id 70000's entry is blamed on the word, whose mend is the block that holds it.
         return {mended(out_of_reach({.code = word_outside,
                                      .level = 3,
                                      .byte = 448,
                                      .block = 8,
                                      .word = 112,
                                      .target = 0x12345678,
                                      .id = 70000},
                                     1, 1),
                        4, 8, 448, 5)};
     }},
    {"word_past_blocks",  // block 9 lies in the file, but "Blocks" is 9; the word hides block 6
     [](memory_quota_file& f, int) {
         f.bytes.resize(10 * 1024);
         put_word(f.bytes, 3, 4, 9);
     },
     [](int) -> std::vector<check_finding> {
         // Block 6, the one tree block that nothing names whose ids lie in the word's range.
         return {mended(hiding(out_of_reach({.code = word_past_blocks,
                                             .level = 2,
                                             .byte = 4,
                                             .block = 3,
                                             .word = 1,
                                             .target = 9,
                                             .id = 256},
                                            1, 1),
                               1, 6, 6),
                        4, 3, 4, 6),
                 folded_into({.code = tree_block_hidden,
                              .role = 3,
                              .block = 6,
                              .target = 6,
                              .id = 256,
                              .last_id = 511},
                             3, 4)};
     }},
    {"loop_back_to_level_2", [](memory_quota_file& f, int) { put_word(f.bytes, 4, 8, 3); },
     [](int) -> std::vector<check_finding> {
         return {mended(out_of_reach({.code = word_loop,
                                      .level = 3,
                                      .role = 2,
                                      .byte = 8,
                                      .block = 4,
                                      .word = 2,
                                      .target = 3,
                                      .id = 2},
                                     1, 1),
                        4, 4, 8, 5)};
     }},
    {"level_3_block_unreadable",  // id 300's way is cut; block 6 is unreadable, not leaked
     [](memory_quota_file& f, int) { f.failing_block = 6; },
     [](int) -> std::vector<check_finding> {
         return {out_of_reach({.code = word_unreadable,
                               .level = 2,
                               .byte = 4,
                               .block = 3,
                               .word = 1,
                               .target = 6,
                               .id = 256,
                               .error = EIO},
                              1, 1)};
     }},
    {"tree_block_from_two_places", [](memory_quota_file& f, int) { put_word(f.bytes, 3, 20, 6); },
     [](int) -> std::vector<check_finding> {
         return {{.code = word_shares_tree_block,
                  .level = 2,
                  .role = 3,
                  .byte = 20,
                  .block = 3,
                  .word = 5,
                  .target = 6,
                  .id = 1280,
                  .from_block = 3,
                  .from_word = 1}};
     }},
    {"tree_block_as_a_data_block", [](memory_quota_file& f, int) { put_word(f.bytes, 8, 452, 3); },
     [](int) -> std::vector<check_finding> {
         return {{.code = word_names_tree_as_data,
                  .level = 3,
                  .role = 2,
                  .byte = 452,
                  .block = 8,
                  .word = 113,
                  .target = 3,
                  .id = 70001,
                  .from_block = 2,
                  .from_word = 0}};
     }},
    // Id 0's level 3 word naming block 7, the level 2 block that id 70000's lookup alone
    // passes: the slot whose id bytes are 0 there holds tree words, never id 0's entry, and
    // the word is mended to block 5, which holds it.
    {"id_0_word_names_a_lone_tree_block",
     [](memory_quota_file& f, int) { put_word(f.bytes, 4, 0, 7); },
     [](int) -> std::vector<check_finding> {
         return {mended({.code = word_names_tree_as_data,
                         .level = 3,
                         .role = 2,
                         .block = 4,
                         .target = 7,
                         .from_block = 2,
                         .from_word = 1},
                        4, 4, 0, 5)};
     },
     [](int v) { return written({0, 1, 2, 300, 70000}, v).bytes; }},
    {"data_block_as_a_tree_block", [](memory_quota_file& f, int) { put_word(f.bytes, 7, 72, 5); },
     [](int) -> std::vector<check_finding> {
         return {{.code = word_names_data_as_tree,
                  .level = 2,
                  .role = data_level,
                  .byte = 72,
                  .block = 7,
                  .word = 18,
                  .target = 5,
                  .id = 70144,
                  .from_block = 4,
                  .from_word = 1}};
     }},
    {"empty_tree_block",
     [](memory_quota_file& f, int) {
         add_blocks(f.bytes, 1);
         put_word(f.bytes, 3, 8, 9);
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = empty_tree_block,
                  .level = 2,
                  .byte = 8,
                  .block = 3,
                  .word = 2,
                  .target = 9,
                  .id = 512}};
     }},
    {"referenced_but_not_present", [](memory_quota_file& f, int) { put_word(f.bytes, 4, 12, 5); },
     [](int) -> std::vector<check_finding> {
         return {{.code = id_not_present,
                  .level = 3,
                  .byte = 12,
                  .block = 4,
                  .word = 3,
                  .target = 5,
                  .id = 3}};
     }},
    // A data block's head.
    {"links_past_blocks",
     [](memory_quota_file& f, int) {
         put_word(f.bytes, 5, 0, 9);
         put_word(f.bytes, 5, 4, 100);
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = next_out_of_range, .block = 5, .value = 9},
                 {.code = previous_out_of_range, .byte = 4, .block = 5, .value = 100}};
     }},
    {"entries_past_the_slots",
     [](memory_quota_file& f, int v) { store(f.bytes, 5 * 1024 + 8, 2, slots(v) + 1); },
     [](int v) -> std::vector<check_finding> {
         return {mended(
             {.code = entries_past_slots, .byte = 8, .block = 5, .value = slots(v) + 1, .count = 4},
             2, 5, 8, 4)};
     }},
    {"entries_above_the_slots_in_use",
     [](memory_quota_file& f, int) { store(f.bytes, 5 * 1024 + 8, 2, 5); },
     [](int) -> std::vector<check_finding> {
         return {mended({.code = entries_above_used, .byte = 8, .block = 5, .value = 5, .count = 4},
                        2, 5, 8, 4)};
     }},
    {"entries_below_the_slots_in_use",
     [](memory_quota_file& f, int) { store(f.bytes, 5 * 1024 + 8, 2, 3); },
     [](int) -> std::vector<check_finding> {
         return {mended({.code = entries_below_used, .byte = 8, .block = 5, .value = 3, .count = 4},
                        2, 5, 8, 4)};
     }},
    {"empty_block_on_the_free_entry_list",
     [](memory_quota_file& f, int) { store(f.bytes, 5 * 1024 + 8, 2, 0); },
     [](int) -> std::vector<check_finding> {
         return {mended({.code = entries_below_used, .byte = 8, .block = 5, .value = 0, .count = 4},
                        2, 5, 8, 4),
                 {.code = free_entry_empty, .byte = 8, .block = 5, .target = 5}};
     }},
    // Entries out of their place.
    {"two_entries_of_one_id",
     [](memory_quota_file& f, int v) { store(f.bytes, 5 * 1024 + slot_byte(v, 3), 4, 2); },
     [](int v) -> std::vector<check_finding> {
         return {{.code = entry_shadowed,
                  .byte = slot_byte(v, 3),
                  .slot = 1,
                  .block = 5,
                  .target = 5,
                  .id = 2},
                 {.code = id_not_present,
                  .level = 3,
                  .byte = 448,
                  .block = 8,
                  .word = 112,
                  .target = 5,
                  .id = 70000}};
     }},
    // Id 300's entry made 301: the word of 300 names block 5, which lacks it, and 301's word
    // is 0. Neither word's mend would give back the file; the entry's id does.
    {"entry_whose_id_is_damaged",
     [](memory_quota_file& f, int v) { store(f.bytes, 5 * 1024 + slot_byte(v, 2), 4, 301); },
     [](int v) -> std::vector<check_finding> {
         return {mended(out_of_reach({.code = entry_id_damaged,
                                      .byte = slot_byte(v, 2),
                                      .slot = 2,
                                      .block = 5,
                                      .word = 44,
                                      .target = 5,
                                      .id = 301,
                                      .value = 300,
                                      .from_block = 6},
                                     1, 1),
                        4, 5, slot_byte(v, 2), 300),
                 folded_into({.code = id_not_present,
                              .level = 3,
                              .byte = 176,
                              .block = 6,
                              .word = 44,
                              .target = 5,
                              .id = 300},
                             5, slot_byte(v, 2)),
                 folded_into({.code = word_missing,
                              .level = 3,
                              .byte = 180,
                              .block = 6,
                              .word = 45,
                              .target = 5,
                              .id = 301,
                              .count = 1},
                             5, slot_byte(v, 2))};
     }},
    // Block 3 word 1, the level 2 word of ids 256 to 511, zeroed: id 300's entry, still in
    // block 5, shows that it named block 6, whose words lead there and which nothing reaches.
    {"tree_word_of_0_with_an_entry_below", [](memory_quota_file& f, int) { put_word(f.bytes, 3, 4, 0); },
     [](int) -> std::vector<check_finding> {
         return {mended(hiding(out_of_reach({.code = tree_word_missing,
                                             .level = 2,
                                             .byte = 4,
                                             .block = 3,
                                             .word = 1,
                                             .id = 300,
                                             .count = 1,
                                             .last_id = 300},
                                            1, 1),
                               1, 6, 6),
                        4, 3, 4, 6),
                 folded_into({.code = tree_block_hidden,
                              .role = 3,
                              .block = 6,
                              .target = 6,
                              .id = 256,
                              .last_id = 511},
                             3, 4)};
     }},
    {"level_3_word_of_0",  // id 1's word: the block that holds its entry mends it
     [](memory_quota_file& f, int) { put_word(f.bytes, 4, 4, 0); },
     [](int) -> std::vector<check_finding> {
         return {mended(out_of_reach({.code = word_missing,
                                      .level = 3,
                                      .byte = 4,
                                      .block = 4,
                                      .word = 1,
                                      .target = 5,
                                      .id = 1,
                                      .count = 1},
                                     1, 1),
                        4, 4, 4, 5)};
     }},
    // Bytes in a free slot of block 5 that read as a second entry of id 2: the count of 4
    // may be right, so it gets no mend raised to cover them.
    {"stray_bytes_in_a_free_slot",
     [](memory_quota_file& f, int v) { store(f.bytes, 5 * 1024 + slot_byte(v, 5), 4, 2); },
     [](int v) -> std::vector<check_finding> {
         return {{.code = entries_below_used, .byte = 8, .block = 5, .value = 4, .count = 5},
                 {.code = entry_shadowed,
                  .byte = slot_byte(v, 5),
                  .slot = 1,
                  .block = 5,
                  .target = 5,
                  .id = 2}};
     }},
    // One 32-bit write over the count and the reserved bytes after it: the mend writes both.
    {"count_and_reserved_bytes_in_one_word",
     [](memory_quota_file& f, int) { store(f.bytes, 5 * 1024 + 8, 4, 0x12340005); },
     [](int) -> std::vector<check_finding> {
         return {mended({.code = entries_above_used, .byte = 8, .block = 5, .value = 5, .count = 4},
                        4, 5, 8, 4)};
     }},
    {"entry_whose_path_leads_elsewhere",  // ids 1 .. s + 1: block 5 full, s + 1 in block 6
     [](memory_quota_file& f, int v) {          // id 1 becomes s + 2, whose word names block 6
         store(f.bytes, 5 * 1024 + slot_byte(v, 0), 4, slots(v) + 2);
         put_word(f.bytes, 4, (slots(v) + 2) * 4, 6);
     },
     [](int v) -> std::vector<check_finding> {
         return {{.code = id_not_present,
                  .level = 3,
                  .byte = 4,
                  .block = 4,
                  .word = 1,
                  .target = 5,
                  .id = 1},
                 // The entry is blamed on the word, which the block that holds it mends.
                 mended(out_of_reach({.code = id_not_present,
                                      .level = 3,
                                      .byte = static_cast<std::uint16_t>((slots(v) + 2) * 4),
                                      .block = 4,
                                      .word = slots(v) + 2,
                                      .target = 6,
                                      .id = slots(v) + 2},
                                     1, 1),
                        4, 4, static_cast<std::uint16_t>((slots(v) + 2) * 4), 5)};
     },
     [](int v) { return written(count_up(1, slots(v) + 1), v).bytes; }},
    // The free-block list: blocks 9 (and 10) added after the tree.
    {"free_block_in_the_tree", [](memory_quota_file& f, int) { store(f.bytes, 24, 4, 6); },
     [](int) -> std::vector<check_finding> {
         // No block is free: the head is 0.
         return {mended({.code = free_block_in_tree, .role = 3, .byte = 24, .target = 6}, 4, 0, 24, 0)};
     }},
    {"free_blocks_loop",
     [](memory_quota_file& f, int) {
         add_blocks(f.bytes, 2);
         store(f.bytes, 24, 4, 9);
         put_word(f.bytes, 9, 0, 10);
         put_word(f.bytes, 10, 0, 9);
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = free_block_loop, .block = 10, .target = 9}};
     }},
    {"free_block_unreadable",
     [](memory_quota_file& f, int) {
         add_blocks(f.bytes, 1);
         store(f.bytes, 24, 4, 9);
         f.failing_block = 9;
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = free_block_unreadable, .byte = 24, .target = 9, .error = EIO}};
     }},
    // A block that can't be read and that nothing names is named as such, not as leaked.
    {"unreadable_block_that_nothing_names",
     [](memory_quota_file& f, int) {
         add_blocks(f.bytes, 1);
         f.failing_block = 9;
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = block_unreadable, .block = 9, .target = 9}};
     }},
    {"free_block_head_not_empty",
     [](memory_quota_file& f, int) {
         add_blocks(f.bytes, 1);
         store(f.bytes, 24, 4, 9);
         put_word(f.bytes, 9, 4, 5);
         store(f.bytes, 9 * 1024 + 8, 2, 2);
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = free_block_previous, .byte = 4, .block = 9, .target = 9, .value = 5},
                 {.code = free_block_entries, .byte = 8, .block = 9, .target = 9, .value = 2}};
     }},
    {"next_free_block_past_blocks",
     [](memory_quota_file& f, int) {
         add_blocks(f.bytes, 1);
         store(f.bytes, 24, 4, 9);
         put_word(f.bytes, 9, 0, 10);
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = next_free_block_past_blocks, .block = 9, .value = 10}};
     }},
    {"next_free_block_is_the_root",
     [](memory_quota_file& f, int) {
         add_blocks(f.bytes, 1);
         store(f.bytes, 24, 4, 9);
         put_word(f.bytes, 9, 0, 1);
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = next_free_block_is_root, .block = 9, .value = 1}};
     }},
    // The free-entry list.
    {"free_entry_list_names_a_tree_block", [](memory_quota_file& f, int) { store(f.bytes, 28, 4, 3); },
     [](int) -> std::vector<check_finding> {
         // The list is read from the head that the mend gives it.
         return {mended({.code = free_entry_in_tree, .role = 2, .byte = 28, .target = 3}, 4, 0, 28,
                        5)};
     }},
    {"free_entry_list_names_a_free_block",
     [](memory_quota_file& f, int) {
         add_blocks(f.bytes, 1);
         store(f.bytes, 24, 4, 9);
         store(f.bytes, 28, 4, 9);
     },
     [](int v) -> std::vector<check_finding> {
         return {mended({.code = free_entry_free_block, .byte = 28, .target = 9}, 4, 0, 28, 5),
                 {.code = free_slots_off_list, .block = 5, .target = 5, .count = slots(v) - 4}};
     }},
    {"free_entry_list_names_a_leaked_block",  // which is then not reported leaked too
     [](memory_quota_file& f, int) {
         add_blocks(f.bytes, 1);
         store(f.bytes, 28, 4, 9);
     },
     [](int v) -> std::vector<check_finding> {
         return {mended({.code = free_entry_unreached, .byte = 28, .target = 9}, 4, 0, 28, 5),
                 {.code = free_slots_off_list, .block = 5, .target = 5, .count = slots(v) - 4}};
     }},
    {"free_entry_list_loops", [](memory_quota_file& f, int) { put_word(f.bytes, 5, 0, 5); },
     [](int) -> std::vector<check_finding> {
         return {{.code = free_entry_loop, .block = 5, .target = 5}};
     }},
    {"free_entry_block_readable_once",  // by the walk; the list's read fails
     [](memory_quota_file& f, int) {
         f.failing_block = 5;
         f.fails_from_read = 2;
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = free_entry_unreadable, .byte = 28, .target = 5, .error = EIO}};
     }},
    {"free_entry_list_head_links_back", [](memory_quota_file& f, int) { put_word(f.bytes, 5, 4, 4); },
     [](int) -> std::vector<check_finding> {
         return {
             {.code = free_entry_head_links_back, .byte = 4, .block = 5, .target = 5, .value = 4}};
     }},
    {"free_entry_back_link_lost",  // ids 1 .. s + 2, 3 deleted: the list is 5 -> 6
     [](memory_quota_file& f, int) { put_word(f.bytes, 6, 4, 0); },
     [](int) -> std::vector<check_finding> {
         return {{.code = free_entry_previous,
                  .byte = 4,
                  .block = 6,
                  .target = 6,
                  .value = 0,
                  .from_block = 5}};
     },
     [](int v) {
         quota_writer::file w = written(count_up(1, slots(v) + 2), v);
         quota_writer::remove(w, 3);
         return w.bytes;
     }},
    {"full_block_on_the_free_entry_list",  // ids 1 .. s, and the writer left the list empty
     [](memory_quota_file& f, int) { store(f.bytes, 28, 4, 5); },
     [](int v) -> std::vector<check_finding> {
         // At the head: no data block has a free slot, so the head is 0.
         return {mended({.code = free_entry_head_full, .byte = 28, .target = 5, .value = slots(v)},
                        4, 0, 28, 0)};
     },
     [](int v) { return written(count_up(1, slots(v)), v).bytes; }},
    {"full_block_further_on_the_free_entry_list",  // the one with a free slot heads it
     [](memory_quota_file& f, int) {
         const auto head = static_cast<std::uint32_t>(load(f.bytes, 28, 4));
         put_word(f.bytes, head, 0, 5);
         put_word(f.bytes, 5, 4, head);
     },
     [](int v) -> std::vector<check_finding> {
         return {{.code = free_entry_full, .byte = 8, .block = 5, .target = 5, .value = slots(v)}};
     },
     [](int v) { return written(count_up(1, slots(v) + 1), v).bytes; }},
    {"block_with_free_slots_off_the_list", [](memory_quota_file& f, int) { store(f.bytes, 28, 4, 0); },
     [](int v) -> std::vector<check_finding> {
         // Block 5, the one data block with a free slot whose previous block is 0, heads it.
         return {mended({.code = free_slots_off_list, .block = 5, .target = 5, .count = slots(v) - 4},
                        4, 0, 28, 5)};
     }},
    // Block 6, the level 3 block of id 300, zeroed: the entry's way passes through it.
    {"empty_tree_block_with_an_entry_below",
     [](memory_quota_file& f, int) { std::fill_n(f.bytes.begin() + 6 * 1024, 1024, '\0'); },
     [](int) -> std::vector<check_finding> {
         return {out_of_reach({.code = empty_tree_block_loses,
                               .level = 2,
                               .byte = 4,
                               .block = 3,
                               .word = 1,
                               .target = 6,
                               .id = 300,
                               .count = 1,
                               .last_id = 300},
                              1, 1)};
     }},
    // Blocks that nothing uses.
    {"one_block_leaked", [](memory_quota_file& f, int) { add_blocks(f.bytes, 1); },
     [](int) -> std::vector<check_finding> {
         return {{.code = block_leaked, .block = 9, .target = 9, .count = 1}};
     }},
    {"two_blocks_leaked", [](memory_quota_file& f, int) { add_blocks(f.bytes, 2); },
     [](int) -> std::vector<check_finding> {
         return {{.code = blocks_leaked, .block = 9, .target = 9, .count = 2}};
     }},
    // A partial last block that holds bytes but no entry: no word can name it, so it is never
    // read as a block of its own (a whole block there would reach past the end).
    {"partial_last_block_of_other_bytes",
     [](memory_quota_file& f, int) { f.bytes.append(100, '\x5a'); },
     [](int) -> std::vector<check_finding> { return {}; }},
    // Words that name a data block whose bytes show what became of it: one fault at the block,
    // the words folded into it.
    {"data_block_random_bytes",
     [](memory_quota_file& f, int) {
         std::uint32_t x = 0x2545f491;
         for (std::size_t i = 0; i < 1024; ++i) {
             x ^= x << 13;
             x ^= x >> 17;
             x ^= x << 5;
             f.bytes[5 * 1024 + i] = static_cast<char>(x >> 24);
         }
     },
     [](int) -> std::vector<check_finding> {
         // Block 5 heads the free-entry list, and is no data block now.
         return {{.code = free_entry_unreached, .byte = 28, .target = 5},
                 folded_into({.code = id_not_present,
                              .level = 3,
                              .byte = 4,
                              .block = 4,
                              .word = 1,
                              .target = 5,
                              .id = 1,
                              .words = 2},
                             5, 0),
                 out_of_reach({.code = data_block_random,
                               .block = 5,
                               .target = 5,
                               .id = 1,
                               .count = 4,
                               .from_block = 4,
                               .from_word = 1,
                               .last_id = 70000},
                              4, 0),
                 folded_into({.code = id_not_present,
                              .level = 3,
                              .byte = 176,
                              .block = 6,
                              .word = 44,
                              .target = 5,
                              .id = 300},
                             5, 0),
                 folded_into({.code = id_not_present,
                              .level = 3,
                              .byte = 448,
                              .block = 8,
                              .word = 112,
                              .target = 5,
                              .id = 70000},
                             5, 0)};
     }},
    // Block 6's second half overwritten by block 5's, as a write that stopped halfway leaves
    // it: its ids there are block 5's, whose entries come first.
    {"data_block_torn",
     [](memory_quota_file& f, int) {
         std::copy_n(f.bytes.begin() + 5 * 1024 + 512, 512, f.bytes.begin() + 6 * 1024 + 512);
     },
     [](int v) -> std::vector<check_finding> {
         // The slots that lie wholly in the second half: their ids' words find none.
         const std::uint32_t size = v == 0 ? 48 : 72, first = (512 - 16 + size - 1) / size;
         const std::uint32_t torn_ids = slots(v) - first, first_id = slots(v) + 1 + first;
         std::vector<check_finding> expected = {
             folded_into({.code = id_not_present,
                          .level = 3,
                          .byte = static_cast<std::uint16_t>(4 * first_id),
                          .block = 4,
                          .word = first_id,
                          .target = 6,
                          .id = first_id,
                          .words = torn_ids},
                         6, 0),
             out_of_reach({.code = data_block_torn,
                           .slot = 1,
                           .block = 6,
                           .target = 6,
                           .id = first_id,
                           .value = 5,
                           .count = torn_ids,
                           .from_block = 4,
                           .from_word = first_id,
                           .last_id = first_id + torn_ids - 1},
                          torn_ids, 0)};
         for (std::uint32_t slot = first; slot < slots(v); ++slot)
             expected.push_back(folded_into({.code = entry_shadowed,
                                             .byte = slot_byte(v, static_cast<int>(slot)),
                                             .slot = static_cast<std::uint16_t>(slot),
                                             .block = 6,
                                             .target = 5,
                                             .id = slot + 1},
                                            6, 0));
         return expected;
     },
     [](int v) { return written(count_up(1, 2 * slots(v)), v).bytes; }},
    // Block 5's entries moved to a partial last block: the words that led to them are not
    // mended to it, since a word there would name a block past the end; block 5, all zero
    // now, is the fault that the words fold into.
    {"entries_only_in_a_partial_last_block",
     [](memory_quota_file& f, int) {
         const std::string block5 = f.bytes.substr(5 * 1024, 1024);
         std::fill_n(f.bytes.begin() + 5 * 1024, 1024, '\0');
         f.bytes += block5.substr(0, 1000);
     },
     [](int) -> std::vector<check_finding> {
         return {{.code = free_entry_unreached, .byte = 28, .target = 5},
                 folded_into({.code = id_not_present,
                              .level = 3,
                              .byte = 4,
                              .block = 4,
                              .word = 1,
                              .target = 5,
                              .id = 1,
                              .words = 2},
                             5, 0),
                 out_of_reach({.code = data_block_all_zero,
                               .block = 5,
                               .target = 5,
                               .id = 1,
                               .count = 4,
                               .from_block = 4,
                               .from_word = 1,
                               .last_id = 70000},
                              4, 4),
                 folded_into({.code = id_not_present,
                              .level = 3,
                              .byte = 176,
                              .block = 6,
                              .word = 44,
                              .target = 5,
                              .id = 300},
                             5, 0),
                 folded_into({.code = id_not_present,
                              .level = 3,
                              .byte = 448,
                              .block = 8,
                              .word = 112,
                              .target = 5,
                              .id = 70000},
                             5, 0),
                 {.code = entries_hidden,
                  .block = 9,
                  .target = 9,
                  .id = 1,
                  .count = 4,
                  .last_id = 70000}};
     }},
};

struct planted_case {
    const damage* row;
    int version;
};
std::ostream& operator<<(std::ostream& os, const planted_case& c) {
    return os << c.row->name << "_version_" << c.version;
}
std::vector<planted_case> planted_cases() {
    std::vector<planted_case> cases;
    for (const damage& d : damages)
        for (int version : {0, 1}) cases.push_back({&d, version});
    return cases;
}

class check_rules : public testing::TestWithParam<planted_case> {};

TEST_P(check_rules, finds_exactly_the_planted_damage) {
    const planted_case& c = GetParam();
    // The files differ only where the row plants: clean, each checks clean.
    memory_quota_file file;
    file.bytes = c.row->clean(c.version);
    ASSERT_EQ(findings_of(file, c.version), std::vector<check_finding>{});
    file.reads.clear();
    c.row->plant(file, c.version);
    const int header_version = static_cast<int>(load(file.bytes, 4, 4));
    EXPECT_EQ(findings_of(file, c.row->as_the_header_says ? header_version : c.version),
              c.row->expected(c.version));
    EXPECT_FALSE(file.read_outside) << "check read outside the file";
}

// The rows of one wrong word, count or id whose mends, applied, give back the clean file byte
// for byte: the file determines each of them, and no other value would do.
const std::set<std::string> mended_whole = {
    "word_past_the_end_of_the_file",
    "loop_back_to_level_2",
    "tree_word_of_0_with_an_entry_below",
    "level_3_word_of_0",
    "entry_whose_id_is_damaged",
    "entries_past_the_slots",
    "entries_above_the_slots_in_use",
    "entries_below_the_slots_in_use",
    "count_and_reserved_bytes_in_one_word",
    "block_with_free_slots_off_the_list",
};

TEST_P(check_rules, mends_give_back_the_clean_file) {
    const planted_case& c = GetParam();
    if (mended_whole.count(c.row->name) == 0) return;
    memory_quota_file file;
    file.bytes = c.row->clean(c.version);
    const std::string clean = file.bytes;
    c.row->plant(file, c.version);
    std::string mended = file.bytes;
    std::size_t mends = 0;
    for (const check_finding& f : findings_of(file, c.version)) {
        if (f.mend_width == 0) continue;
        EXPECT_FALSE(f.folded) << "a folded finding's mend is never shown";
        store(mended, std::size_t{f.mend_block} * 1024 + f.mend_byte, f.mend_width, f.mend_value);
        ++mends;
    }
    EXPECT_NE(mends, 0u);
    EXPECT_TRUE(mended == clean) << "the mends do not give back the clean file";
}

INSTANTIATE_TEST_SUITE_P(planted, check_rules, testing::ValuesIn(planted_cases()),
                         [](const testing::TestParamInfo<planted_case>& row) {
                             return row.param.row->name + "_version_" +
                                    std::to_string(row.param.version);
                         });

// A header whose version is unknown, with none given: the header's findings, and nothing
// past them.
const struct {
    quota_header header;
    std::vector<check_finding> expected;
} headers_alone[] = {
    {{0xd9c01f11, 2}, {{.code = unknown_version_not_given, .byte = 4, .value = 2}}},
    {{0x746f6f72, 0x303a783a},  // "root:x:0", the start of a password file
     {{.code = unknown_magic, .value = 0x746f6f72},
      {.code = unknown_version_not_given, .byte = 4, .value = 0x303a783a}}},
};

TEST(check_rules_header_alone, finds_the_header_faults_only) {
    for (const auto& row : headers_alone) {
        const check_report report = check_header_alone(row.header, nullptr);
        EXPECT_EQ(report.findings, row.expected);
        EXPECT_EQ(report.seen.entries + report.seen.data_blocks + report.seen.tree_blocks[0], 0u);
    }
}

// A code that no row above finds has no test of its rule.
TEST(check_rules_table, every_code_is_found_by_some_row) {
    std::set<finding_code> found;
    for (const damage& d : damages)
        for (int version : {0, 1})
            for (const check_finding& f : d.expected(version)) found.insert(f.code);
    for (const auto& row : headers_alone)
        for (const check_finding& f : row.expected) found.insert(f.code);
    // An entry whose way ends at a word of 0, or at a data block without it, is blamed on that
    // word (word_missing, id_not_present) when the walk saw the same; only a file that
    // changes between the walk and the lookup could give these.
    const std::set<finding_code> only_if_the_file_changes = {entry_path_ends, entry_path_misses};
    for (const finding_kind& kind : finding_kinds()) {
        if (only_if_the_file_changes.count(kind.code) != 0) continue;
        EXPECT_EQ(found.count(kind.code), 1u) << kind.name << " is found by no row";
    }
}

// The texts of the findings that a transcript cannot bring about (a read that fails), and
// of the rest that no transcript shows, at the values given here.
TEST(check_rules_table, texts_of_findings_that_no_transcript_shows) {
    memory_source file;  // names the failures as a descriptor does
    const tree_file one_block{1, 2, &entry_layouts[1], 0, &file};
    const tree_file nine{9, 9, &entry_layouts[1], 0, &file};
    const struct {
        check_finding finding;
        const tree_file& file;
        std::string text;
    } cases[] = {
        {{.code = root_unreadable, .block = 1, .target = 1, .error = EIO},
         nine,
         "the root block 1 can't be read (Input/output error): looking up any id fails with an "
         "I/O error"},
        {{.code = word_unreadable,
          .level = 2,
          .byte = 4,
          .block = 3,
          .word = 1,
          .target = 6,
          .id = 256,
          .error = EIO},
         nine,
         "word 1 names block 6 as a level 3 tree block, which can't be read (Input/output error): "
         "looking up any id from 256 to 511 fails with an I/O error"},
        {{.code = entry_path_missing, .byte = 160, .block = 5, .id = 300},
         nine,
         "entry of id 300 is unreachable (its path cannot start at the root): the kernel never "
         "sees its limits"},
        {{.code = entry_path_misses, .byte = 160, .block = 5, .target = 6, .id = 4},
         nine,
         "entry of id 4 is unreachable (its path leads to block 6, which holds no entry of it): "
         "the kernel never sees its limits"},
        {{.code = free_block_unreadable, .byte = 24, .target = 9, .error = EIO},
         nine,
         "free block 9 can't be read (Input/output error)"},
        {{.code = next_free_block_is_root, .block = 9, .value = 1},
         nine,
         "next free block 1 is outside 2 .. 8 (Blocks 9): adding a block fails once the list "
         "reaches the root, whose words fail the kernel's check of a free block's head (when they "
         "pass, the kernel hands out the root and overwrites it)"},
        {{.code = free_entry_free_block, .byte = 28, .target = 9},
         nine,
         "block 9 on the free-entry list is a free block, not a data block of the tree: adding "
         "an entry writes into it"},
        {{.code = free_entry_unreached, .byte = 28, .target = 9},
         nine,
         "block 9 on the free-entry list is a block that the tree does not reach, not a data "
         "block of the tree: adding an entry writes into it"},
        {{.code = free_entry_unreadable, .byte = 28, .target = 5, .error = EIO},
         nine,
         "block with a free entry 5 can't be read (Input/output error)"},
        // One whole block, not "1 whole blocks".
        {{.code = blocks_past_file, .byte = 20, .value = 2},
         one_block,
         "Blocks 2 is more than the file's 1 whole block: quota on refuses the file"},
        {{.code = free_entry_past_file, .byte = 28, .target = 5},
         one_block,
         "block 5 on the free-entry list lies past the end of the file (1 whole block)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_finding(c.finding, c.file), c.text);
        EXPECT_EQ(kind_of(c.finding.code).level, severity::fault) << c.text;
    }
}

}  // namespace

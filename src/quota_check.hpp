// The rules that `check` applies to a quota file, as data: every structural fault and
// warning, each at the block and byte that `ww`/`wl` would mend, with nothing printed. The
// kernel's own rules come first (header, base information, tree words, level 3 words, data
// block heads); then the ones that nothing checks today (shared blocks, entry counts, entries
// out of their place, the free-block and free-entry lists, blocks that nothing uses).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quota_layout.hpp"
#include "quota_tree.hpp"

enum class check_finding_kind : std::uint8_t { fault, warning };

// What a finding says; the values it names, in check_finding::values, follow each.
enum class check_message : std::uint8_t {
    root_unreadable,                // error
    word_outside,                   // word, block named, level, id bits of the path
    word_past_blocks,               // word, block named, level, id bits
    word_loop,                      // word, block named, level, id bits, its level on the path
    word_unreadable,                // word, block named, error
    word_shares_tree_block,         // word, block named, level, id bits, its level, from block,
                                    // from word (where the walk first reached it)
    word_names_data_as_tree,        // word, block named, level, id bits, from block, from word
    word_names_tree_as_data,        // word, block named, level, id, its level, from block,
                                    // from word
    empty_tree_block,               // word, block named, its level
    id_not_present,                 // word, block named, id
    unknown_magic,                  // magic
    unknown_version,                // version
    blocks_past_file,               // Blocks
    blocks_below_2,                 // Blocks
    first_free_block_out_of_range,  // block
    first_free_entry_out_of_range,  // block
    next_out_of_range,              // block
    previous_out_of_range,          // block
    entries_past_slots,             // entries in use
    entries_above_used,             // entries in use, slots in use
    entries_below_used,             // entries in use, slots in use
    entry_shadowed,                 // id, block, slot of the entry that its lookup finds
    entry_path_missing,             // id
    entry_path_ends,                // id, block, word (of 0)
    entry_path_misses,              // id, the data block its path leads to
    entry_path_stops,               // id, block, word, block named, reference_verdict
    free_block_past_file,           // block
    free_block_in_tree,             // block, its level (4: a data block)
    free_block_loop,                // block
    free_block_unreadable,          // block, error
    free_block_previous,            // block, previous block
    free_block_entries,             // block, entries in use
    next_free_block_out_of_range,   // block
    free_entry_past_file,           // block
    free_entry_in_tree,             // block, its level (0 to 3)
    free_entry_free_block,          // block
    free_entry_unreached,           // block
    free_entry_loop,                // block
    free_entry_unreadable,          // block, error
    free_entry_previous,            // previous block, the block before it (0 for the head)
    free_entry_full,                // block, entries in use
    free_entry_empty,               // block
    free_slots_off_list,            // block, free slots
    blocks_leaked,                  // first block, last block
};

// One thing wrong with the file, at byte `byte` (0 to 1023) of block `block`: the word,
// header field or entry concerned. Kept small, since a damaged file may hold many.
struct check_finding {
    check_finding_kind kind;
    check_message message;
    std::uint16_t byte;
    std::uint32_t block;
    std::array<std::uint32_t, 7> values;
};

// What the checks reached.
struct check_counts {
    std::array<std::uint64_t, tree_depth> tree_blocks{};  // by level
    std::uint64_t data_blocks = 0, free_blocks = 0, entries = 0;
};

struct check_report {
    std::vector<check_finding> findings;  // in the order of blocks, and of bytes within a block
    check_counts seen;
};

// The file as the checks need it: the walk's view (size, "Blocks", the version of the
// entries the checks read), the header and the base information as they lie in block 0.
struct check_input {
    tree_file file;
    quota_header header;
    base_info info;
};

// The text of a finding: the values involved and, for a fault, what the kernel does with it.
std::string describe_finding(const check_finding& finding, const check_input& input);

// Reads the file's blocks through read_file_block, each block at most a few times, never
// outside the file; memory follows the blocks reached, whatever "Blocks" says.
check_report check_quota_file(const check_input& input);

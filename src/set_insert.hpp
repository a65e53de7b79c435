// A new entry for an id that the tree has none for, placed as the kernel places it: every
// tree block that the id's path lacks, then (when no block has a free entry) a data block,
// each taken from the head of the free-block list or else appended at "Blocks"; the entry
// into the first free slot of the block at the head of the free-entry list, which leaves the
// list when it fills. Planned whole, with every block it reads checked, before anything is
// written. Id 4294967295, which the kernel keeps for itself and never looks up, gets none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quota_layout.hpp"
#include "quota_tree.hpp"

// What the insertion writes: whole blocks, in the order to write them (the data block, the
// new tree blocks from the lowest level up, the free-entry list's neighbours, the tree block
// that gains the word), then the base information's "Blocks" and list heads.
struct entry_insertion {
    struct block_write {
        std::uint32_t block;
        block_bytes bytes;
    };
    std::vector<block_write> blocks;
    base_info info;  // the base information afterwards

    std::uint32_t data_block;
    std::size_t slot;
    bool keeps_entry;     // the inode time became 1 so that the entry does not read as free
    std::string refusal;  // why it can't be added ("" when it can): nothing is written then
};

// Plans the entry of `id` whose field `field` holds `value` (every other field 0), where
// `found` (find_entry's lookup of the id) stopped at a word of 0 on a sound path.
entry_insertion plan_entry_insertion(const tree_file& file, const base_info& info,
                                     const lookup& found, std::uint32_t id,
                                     const layout_field<quota_entry>& field, std::uint64_t value);

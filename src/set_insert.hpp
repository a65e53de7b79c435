// A new entry for an id that the tree has none for, placed as the kernel places it: every
// tree block that the id's path lacks, then (when no block has a free entry) a data block,
// each taken from the head of the free-block list or else appended at "Blocks"; the entry
// into the first free slot of the block at the head of the free-entry list, which leaves the
// list when it fills. Planned whole, with every block it reads checked and every list link it
// follows judged by check, before anything is written. Id 4294967295, which the kernel keeps
// for itself and never looks up, gets none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quota_check.hpp"
#include "quota_layout.hpp"
#include "quota_lookup.hpp"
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

    // A list link that the insertion follows, at byte `byte` of block `block` (block 0 for a
    // list's head), and the block it names, which the insertion writes.
    enum class link_kind : std::uint8_t {
        free_block_head,  // the block taken is a new tree or data block
        free_block_next,
        free_entry_head,  // the block that gets the entry
        free_entry_next,  // the neighbours of the block, when it fills and leaves the list
        free_entry_prev,
    };
    struct list_link {
        link_kind kind;
        std::uint32_t block;
        std::uint16_t byte;
        std::uint32_t target;
    };
    std::vector<list_link> links;
};

struct opened_tree;
// The file as check reads it for a plan: the header, read now when the opener did not need it.
check_input check_input_of(const opened_tree& opened);

// Plans the entry of `id` whose field `field` holds `value` (every other field 0), where
// `found` (find_entry's lookup of the id) stopped at a word of 0 on a sound path, in the file
// that `input` describes. Every insertion goes through here: a plan that takes a block from
// the free-block list, or a slot from the free-entry list, is refused unless check, run on the
// file as it is, finds that each list link it follows names a free block (the free-block
// list) or a data block of the tree with a free slot (the free-entry list), and that the full
// block's previous link is sound; the kernel would follow such a link into a live tree
// block, a repair tool must not.
entry_insertion plan_entry_insertion(const check_input& input, const lookup& found,
                                     std::uint32_t id, const layout_field<quota_entry>& field,
                                     std::uint64_t value);
// The same for an entry whose fields are those of `entry` (its id field aside).
entry_insertion plan_entry_insertion(const check_input& input, const lookup& found,
                                     std::uint32_t id, const quota_entry& entry);

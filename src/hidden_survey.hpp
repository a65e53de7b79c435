// The survey of the blocks that the walk of the tree does not reach: the free-block list
// followed from its head, and every other block read once, in ascending order, for what it
// holds. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quota_layout.hpp"
#include "tree_reference.hpp"

// The slots of a block whose first `length` bytes lie in the file that hold an entry, when the
// block is plainly a live data block: its head counts from 1 to the slots of a block entries
// in use, exactly as many as its slots hold (for a partial last block, as many as its whole
// slots hold or more, up to what the slots cut off could hold). Empty otherwise.
std::vector<std::uint8_t> live_slots(const block_bytes& block, std::size_t length,
                                     const entry_layout& layout);

// What the blocks that the walk does not reach are: every block from 2 on that is neither
// reached nor on the free-block list (followed from the first free block inside 2 .. "Blocks"
// - 1 and the file, never twice through a block), and a partial last block, read once each in
// ascending order, skipping the holes of a sparse file (which hold nothing).
class hidden_visitor {
public:
    virtual ~hidden_visitor() = default;
    // A plainly live data block and the slots that hold its entries; `length` is block_size
    // but for a partial last block.
    virtual void on_live_data(std::uint32_t /*block*/, const block_bytes&, std::size_t /*length*/,
                              const std::vector<std::uint8_t>& /*slots*/) {}
    // Any other block that holds a byte that is not 0.
    virtual void on_other(std::uint32_t /*block*/, const block_bytes&) {}
    virtual void on_unreadable(std::uint32_t /*block*/, int /*error*/) {}
};
struct hidden_counts {
    std::uint64_t blocks = 0;      // blocks that the walk does not reach, the free ones too
    std::uint64_t free_blocks = 0;  // of them, on the free-block list
};
hidden_counts survey_hidden_blocks(const tree_file& file, std::int64_t size,
                                   std::uint64_t free_block_head,
                                   const std::vector<std::uint32_t>& reached_blocks,
                                   hidden_visitor& visitor);

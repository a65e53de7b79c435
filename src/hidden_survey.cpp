/*
 * Goes through the blocks of a quota file that the tree does not reach, counts them and hands
 * those that still hold something to a visitor. The free-block list is followed first, so that one
 * ascending pass can then tell listed blocks from the rest. Holes are counted by arithmetic
 * instead of being read, and a partial block at the end of the file is looked at last. A block
 * counts as live data only when its head's entry count agrees with its slots.
 */
#include "hidden_survey.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "block_cache.hpp"
#include "block_containers.hpp"
#include "quota_source.hpp"
#include "quota_slots.hpp"

// Returns the slots in use, in ascending order, or nothing when the block does not pass for a data
// block. Only the first `length` bytes count as present, so a slot that crosses that end is not
// looked at.
std::vector<std::uint8_t> live_slots(const block_bytes& bytes, std::size_t length,
                                     const entry_layout& layout) {
    std::vector<std::uint8_t> slots;
    if (length < quota_block_head_size) return slots;
    const std::uint64_t entries = decode_quota_block_head(bytes).entries;
    if (entries == 0 || entries > layout.per_block) return slots;
    std::size_t whole_slots = 0;
    for (std::size_t slot = 0; slot < layout.per_block; ++slot) {
        if (entry_offset(layout, slot) + layout.size > length) break;
        ++whole_slots;
        if (!is_free_slot(bytes, layout, slot)) slots.push_back(static_cast<std::uint8_t>(slot));
    }
    // Slots cut off by the end of the file may hold the rest of the count.
    const std::size_t cut_off = layout.per_block - whole_slots;
    // In a whole block cut_off is 0 and the two counts must be equal. In a cut one the missing
    // slots give leeway: with 14 slots a block, 10 of them whole, a head count of 6 is accepted
    // when 2 to 6 whole slots are in use.
    if (slots.size() > entries || slots.size() + cut_off < entries) slots.clear();
    return slots;
}

namespace {

// The blocks of the free-block list, followed from `first` while each is inside 2 ..
// "Blocks" - 1 and the file, and met for the first time.
block_set free_block_list(const tree_file& file, std::uint64_t first, block_cache& cache,
                          hidden_visitor& visitor) {
    block_set listed;
    for (std::uint64_t next = first; next >= first_free_block && next < file.blocks &&
                                     next < file.whole_blocks;) {
        const auto b = static_cast<std::uint32_t>(next);
        // Stops a list that loops back on itself. The block is inserted before it is read, so an
        // unreadable one is still in the set, and the main pass does not read and report it a
        // second time.
        if (!listed.insert(b)) break;
        int error = 0;
        const block_bytes* bytes = cache.read(b, error);
        if (bytes == nullptr) {
            visitor.on_unreadable(b, error);
            break;
        }
        next = decode_quota_block_head(*bytes).next_block;
    }
    return listed;
}

bool is_all_zero(const block_bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

}  // namespace

// `file.entries` must be set, and `reached_blocks` must be in ascending order without duplicates:
// it is searched by halves for holes and stepped through alongside `b` elsewhere.
hidden_counts survey_hidden_blocks(const tree_file& file, std::int64_t size,
                                   std::uint64_t free_block_head,
                                   const std::vector<std::uint32_t>& reached_blocks,
                                   hidden_visitor& visitor) {
    hidden_counts counts;
    const entry_layout& layout = *file.entries;
    const auto cache = std::make_unique<block_cache>(file);
    const block_set free_blocks = free_block_list(file, free_block_head, *cache, visitor);
    // Live data is tried first; a block of zeros is counted by the caller but not reported.
    const auto look_at = [&](std::uint32_t b, const block_bytes& bytes, std::size_t length) {
        const std::vector<std::uint8_t> slots = live_slots(bytes, length, layout);
        if (!slots.empty())
            visitor.on_live_data(b, bytes, length, slots);
        else if (!is_all_zero(bytes))
            visitor.on_other(b, bytes);
    };
    // Every block from 2 on is counted; a hole's blocks are not read, nor looked at one by one.
    const std::vector<std::uint32_t> free_sorted = free_blocks.sorted();
    const auto count_in = [](const std::vector<std::uint32_t>& blocks, std::uint64_t from,
                             std::uint64_t to) {  // members in from .. to - 1
        return static_cast<std::uint64_t>(std::lower_bound(blocks.begin(), blocks.end(), to) -
                                          std::lower_bound(blocks.begin(), blocks.end(), from));
    };
    // An empty stretch, so the first block already asks the source where data lies.
    data_stretch data{0, 0};
    auto reached = reached_blocks.begin();
    for (std::uint64_t b = first_free_block; b < file.whole_blocks; ++b) {
        const std::int64_t at = file_block_position(static_cast<std::uint32_t>(b));
        if (at >= data.end) data = file.source->next_data(at);
        // Taken only when the whole block lies in a hole. The division rounds down, so the block
        // in which data begins is still read: at b = 4, with data starting halfway through block
        // 10, `to` is 10 and blocks 4 to 9 are counted here.
        if (data.start >= at + static_cast<std::int64_t>(block_size)) {
            const std::uint64_t to = std::min<std::uint64_t>(
                file.whole_blocks, static_cast<std::uint64_t>(data.start) / block_size);
            const std::uint64_t free_here = count_in(free_sorted, b, to);
            counts.blocks += to - b - count_in(reached_blocks, b, to);
            counts.free_blocks += free_here;
            // The loop's own increment then lands on `to`.
            b = to - 1;
            continue;
        }
        while (reached != reached_blocks.end() && *reached < b) ++reached;
        if (reached != reached_blocks.end() && *reached == b) continue;
        const auto block = static_cast<std::uint32_t>(b);
        ++counts.blocks;
        // Blocks on the free list count in both totals, but their content is not looked at.
        if (free_blocks.contains(block)) {
            ++counts.free_blocks;
            continue;
        }
        int error = 0;
        const block_bytes* bytes = cache->read(block, error);
        if (bytes == nullptr)
            visitor.on_unreadable(block, error);
        else
            look_at(block, *bytes, block_size);
    }
    // A partial last block, which no word can name.
    const auto tail = static_cast<std::size_t>(static_cast<std::uint64_t>(size) % block_size);
    if (tail != 0 && file.whole_blocks >= first_free_block &&
        file.whole_blocks <= std::numeric_limits<std::uint32_t>::max()) {
        const auto block = static_cast<std::uint32_t>(file.whole_blocks);
        ++counts.blocks;
        // Zeroed, so that the bytes past the tail cannot make the block look non-zero.
        block_bytes bytes{};
        const io_result r = read_at(*file.source, bytes.data(), tail, file_block_position(block));
        if (r.error != 0 || r.done != tail)
            visitor.on_unreadable(block, r.error != 0 ? r.error : ENODATA);
        else
            look_at(block, bytes, tail);
    }
    return counts;
}

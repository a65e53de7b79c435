/*
 * Keeps block numbers in two forms. block_set is a hash table with linear probing, where a zero
 * cell means free and ends a probe; block_bitmap splits a number into a chunk index and a 16-bit
 * remainder, held in a sorted list or a bitmap. Neither form removes members, so probes need no
 * marks for deleted cells and a bitmap never turns back into a list.
 */
#include "block_containers.hpp"

#include <algorithm>

std::size_t block_set::cell_of(std::uint32_t block) const {
    // Fibonacci hashing: the top bits of the product, as many as the table needs.
    return static_cast<std::size_t>((std::uint64_t{block} * 0x9e3779b97f4a7c15u) >> shift_);
}

void block_set::grow() {
    std::vector<std::uint32_t> old = std::move(cells_);
    const std::size_t cells = old.empty() ? 64 : 2 * old.size();
    cells_.assign(cells, 0);
    // The cell count stays a power of two: 64 cells give a shift of 58, so the top 6 bits pick
    // cells 0 to 63.
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cells));
    // The reinsertions count the members again; they fill at most a quarter of the new table, so
    // they cannot grow it again.
    count_ = 0;
    for (const std::uint32_t b : old)
        if (b != 0) insert(b);
}

bool block_set::insert(std::uint32_t block) {
    // At most half the cells are used, so every probe meets a free one. The first insert makes 64
    // cells, and with 32 members the next call doubles them. This must come before cell_of, which
    // uses shift_.
    if (2 * (count_ + 1) > cells_.size()) grow();
    std::size_t i = cell_of(block);
    for (; cells_[i] != 0; i = (i + 1) & (cells_.size() - 1))
        if (cells_[i] == block) return false;
    cells_[i] = block;
    ++count_;
    return true;
}

bool block_set::contains(std::uint32_t block) const {
    if (cells_.empty()) return false;
    for (std::size_t i = cell_of(block); cells_[i] != 0; i = (i + 1) & (cells_.size() - 1))
        if (cells_[i] == block) return true;
    return false;
}

std::vector<std::uint32_t> block_set::sorted() const {
    std::vector<std::uint32_t> members;
    members.reserve(count_);
    for (const std::uint32_t b : cells_)
        if (b != 0) members.push_back(b);
    std::sort(members.begin(), members.end());
    return members;
}

void block_bitmap::make_bitmap(chunk& c) {
    c.bits = std::make_unique<std::uint64_t[]>(chunk_words);  // zeroed
    for (const std::uint16_t low : c.listed) c.bits[low / 64] |= std::uint64_t{1} << (low % 64);
    // Emptied because for_each visits both the list and the bitmap, and would report these members
    // twice.
    c.listed = {};
}

bool block_bitmap::insert(std::uint32_t block) {
    const std::size_t at = block >> chunk_shift;
    // Block 70,000 falls in chunk 1 with low half 4,464.
    const auto low = static_cast<std::uint16_t>(block);
    if (at >= chunks_.size()) chunks_.resize(at + 1);
    if (!chunks_[at]) chunks_[at] = std::make_unique<chunk>();
    chunk& c = *chunks_[at];
    if (!c.bits) {
        // Blocks come mostly in ascending order: the end of the list is where most go.
        if (c.listed.empty() || c.listed.back() < low) {
            c.listed.push_back(low);
        } else {
            // The last element is at least `low` here, so the search always finds an element to
            // compare.
            const auto it = std::lower_bound(c.listed.begin(), c.listed.end(), low);
            if (*it == low) return false;
            c.listed.insert(it, low);
        }
        // The 4,097th member converts the chunk: 4,096 two-byte entries already equal the bitmap's
        // 8,192 bytes.
        if (c.listed.size() > most_listed) make_bitmap(c);
        return true;
    }
    std::uint64_t& word = c.bits[low / 64];
    const std::uint64_t bit = std::uint64_t{1} << (low % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
}

bool block_bitmap::contains(std::uint32_t block) const {
    const std::size_t at = block >> chunk_shift;
    if (at >= chunks_.size() || !chunks_[at]) return false;
    const chunk& c = *chunks_[at];
    const auto low = static_cast<std::uint16_t>(block);
    if (c.bits) return (c.bits[low / 64] >> (low % 64) & 1) != 0;
    return std::binary_search(c.listed.begin(), c.listed.end(), low);
}

// Sets and maps keyed by block number, whose memory follows the blocks added and never the
// file's size: the walk, the roles, the survey of hidden blocks and check keep what they learn
// of blocks in them. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A set of block numbers in open addressing (0 is never a member), so that memory follows
// the blocks added.
class block_set {
public:
    // True when `block` was not in the set before.
    bool insert(std::uint32_t block);
    bool contains(std::uint32_t block) const;
    std::size_t size() const { return count_; }
    // The members in ascending order.
    std::vector<std::uint32_t> sorted() const;

private:
    std::size_t cell_of(std::uint32_t block) const;
    void grow();
    std::vector<std::uint32_t> cells_;
    std::size_t count_ = 0;
    unsigned shift_ = 64;
};

// Block numbers to values, in open addressing as block_set, each value beside its block so
// that a lookup touches one place.
template <class value>
class block_map {
public:
    const value* find(std::uint32_t block) const {
        const std::size_t i = index_of(block);
        return i != npos ? &cells_[i].v : nullptr;
    }
    value* find(std::uint32_t block) {
        const std::size_t i = index_of(block);
        return i != npos ? &cells_[i].v : nullptr;
    }
    // Calls f(block, value) for every block, in no order.
    template <class function>
    void for_each(function&& f) const {
        for (const cell& c : cells_)
            if (c.block != 0) f(c.block, c.v);
    }
    // The block's value, made when it has none.
    value& at(std::uint32_t block) {
        if (2 * (count_ + 1) > cells_.size()) grow();
        std::size_t i = cell_of(block);
        for (; cells_[i].block != 0; i = next(i))
            if (cells_[i].block == block) return cells_[i].v;
        cells_[i].block = block;
        ++count_;
        return cells_[i].v;
    }

private:
    struct cell {
        std::uint32_t block = 0;  // 0: free
        value v{};
    };
    std::size_t cell_of(std::uint32_t block) const {
        // Fibonacci hashing: the top bits of the product, as many as the table needs.
        return static_cast<std::size_t>((std::uint64_t{block} * 0x9e3779b97f4a7c15u) >> shift_);
    }
    std::size_t next(std::size_t i) const { return (i + 1) & (cells_.size() - 1); }
    static constexpr std::size_t npos = ~std::size_t{0};
    std::size_t index_of(std::uint32_t block) const {
        if (cells_.empty()) return npos;
        for (std::size_t i = cell_of(block); cells_[i].block != 0; i = next(i))
            if (cells_[i].block == block) return i;
        return npos;
    }
    void grow() {
        std::vector<cell> old = std::move(cells_);
        const std::size_t cells = old.empty() ? 64 : 2 * old.size();
        cells_.assign(cells, cell{});
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cells));
        count_ = 0;
        for (const cell& c : old)
            if (c.block != 0) at(c.block) = c.v;
    }
    std::vector<cell> cells_;
    std::size_t count_ = 0;
    unsigned shift_ = 64;
};

// A set of block numbers that costs a bit a block where its members crowd, and a few bytes a
// member where they are scattered, so that memory follows the blocks added and never the
// file's size: the blocks fall in chunks of 65,536, and a chunk keeps the low halves of its
// members as a sorted list until that list would take more than a bitmap of the chunk.
class block_bitmap {
public:
    // True when `block` was not in the set before.
    bool insert(std::uint32_t block);
    bool contains(std::uint32_t block) const;
    // Calls f(block) for every member, in ascending order.
    template <class function>
    void for_each(function&& f) const {
        for (std::size_t at = 0; at < chunks_.size(); ++at) {
            if (!chunks_[at]) continue;
            const chunk& c = *chunks_[at];
            const auto high = static_cast<std::uint32_t>(at << chunk_shift);
            for (const std::uint16_t low : c.listed) f(high | low);
            if (!c.bits) continue;
            for (std::size_t w = 0; w < chunk_words; ++w)
                for (std::uint64_t bits = c.bits[w]; bits != 0; bits &= bits - 1)
                    f(high | static_cast<std::uint32_t>(64 * w) |
                      static_cast<std::uint32_t>(__builtin_ctzll(bits)));
        }
    }

private:
    static constexpr unsigned chunk_shift = 16;
    static constexpr std::size_t chunk_words = (std::size_t{1} << chunk_shift) / 64;
    static constexpr std::size_t most_listed = chunk_words * 4;  // the bitmap's bytes, halved
    struct chunk {
        std::vector<std::uint16_t> listed;           // until it holds most_listed
        std::unique_ptr<std::uint64_t[]> bits;       // from then on
    };
    static void make_bitmap(chunk& c);
    std::vector<std::unique_ptr<chunk>> chunks_;  // by block >> chunk_shift, up to the highest
};

// The role of each block of a quota file's tree (a tree block of a level, a data block, or
// neither), decided from every reference and from the blocks' own contents before the walk
// follows any of them, so that the order of the walk never decides which of two references
// that name one block is the wrong one. Nothing here prints; reads go through a small cache
// of recent blocks, so that words alternating between a few blocks read each of them once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quota_layout.hpp"

struct tree_file;
class quota_source;
struct tree_step;
struct lookup_cache;

// The last blocks read, in two runs of consecutive blocks: a block that is not among them is
// read with the blocks that follow it, up to a run's length and never past the file's whole
// blocks, so that a walk through a file laid out in order makes few reads, and words that
// alternate between two places read each once.
class block_cache {
public:
    // The blocks of `file`, read from its source.
    explicit block_cache(const tree_file& file);
    // The block's bytes, valid until the next call; nullptr, with `error` set, when the block
    // cannot be read whole (ENODATA for a short read).
    const block_bytes* read(std::uint32_t block, int& error);

private:
    // A run is 16 blocks; runs that follow each other, as a file written in id order is
    // walked, double up to 64, so that a long stretch costs fewer reads.
    static constexpr std::size_t least_run_blocks = 16, most_run_blocks = 64;
    struct run {
        std::uint32_t first = 0, count = 0;
        std::uint64_t last_use = 0;
        std::array<block_bytes, most_run_blocks> bytes;
    };
    std::size_t next_run_length(std::uint32_t block);
    quota_source& source_;
    std::uint64_t whole_blocks_;
    std::array<run, 2> runs_;
    std::uint64_t clock_ = 0;
    std::uint64_t after_last_run_ = 0;  // the block after the last run read
    std::size_t run_length_ = least_run_blocks;
};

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

// A plain live data block by its own bytes: its head counts from 1 to the slots of a block
// entries in use, and exactly that many slots hold an entry. A tree block almost never
// passes (its third word would have to be that count), nor does a freed data block (the
// kernel leaves its count at 0) or a block of zeros.
bool looks_like_data_block(const block_bytes& block, const entry_layout& layout);
// The same rule, for a block whose head counts `entries` and whose slots hold `used`.
constexpr bool counts_as_live_data(std::uint64_t entries, std::size_t used,
                                   const entry_layout& layout) {
    return entries != 0 && entries <= layout.per_block && used == entries;
}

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

// How one reference that the walk could follow is judged against the roles.
enum class role_verdict : std::uint8_t {
    sound,       // its target plays the role that the reference gives it
    names_data,  // a tree word names a data block
    names_tree,  // a word names a tree block of another level, or of another range of ids
};
struct role_judgement {
    role_verdict verdict = role_verdict::sound;
    // For names_data and names_tree: the level of the role the target plays (data_level for
    // a data block), the id bits of its range (a tree block), and a word that names it in
    // that role on the way of a lookup that ends at an entry (from_block 0: none; a data
    // block that no lookup ends at, known by its head and entries).
    std::uint8_t level = 0;
    std::uint32_t first_id = 0;
    std::uint32_t from_block = 0;
    std::uint16_t from_word = 0;
};
constexpr std::uint8_t data_level = 4;

// What the lookups of the file's own entries say of every block they pass. The kernel finds
// an entry by following its id's words down from the root; a lookup that ends at the entry
// shows that each block on its way plays the role the way gives it: a tree block of that
// level whose range holds the id, and a data block at the end.
//
// The rule, where two references give one block different roles: the role that more of
// these lookups show wins, and a reference that gives another role is the fault. A
// reference that no lookup passes (nothing below it is found) is sound when no lookup shows
// its target in another role, unless it names as a tree block what is plainly a live data
// block by its own head and entries. A block that any lookup passes as a tree block holds
// no entries (its words would only read as some), unless its own head and entries plainly
// make it a live data block, where the counts decide. A file with no such conflict is the
// plain tree that its words lay out; one with a conflict is judged by these lookups alone,
// whatever the order in which a walk meets its words.
class tree_heights;

class tree_roles {
public:
    tree_roles();
    ~tree_roles();
    tree_roles(const tree_roles&) = delete;
    tree_roles& operator=(const tree_roles&) = delete;

    // Gathers every block that lies four words below the root by any way (where the kernel's
    // lookups end), and looks up the id of each entry in them. Each block is read at most
    // once for each level it is named at, and once more for its entries.
    void gather(const tree_file& file, block_cache& cache);

    // A word of a tree block of level 0 to 2 (`step`), whose target's bytes are `target`.
    role_judgement judge_tree_word(const tree_step& step, const block_bytes& target,
                                   const entry_layout& layout, tree_heights& heights) const;
    // Whether lookups end at entries in `block`.
    bool shown_as_data(std::uint32_t block) const;
    // A level 3 word, before its data block is read.
    role_judgement judge_data_word(const tree_step& step) const;

private:
    struct table;
    std::unique_ptr<table> claims_;
};

// The id bits of the range of ids that a block serves as a tree block of a level, by the
// entries below it whose ids its words spell: every word must allow it (a level 3 block's
// data block holds an entry whose id completes the range with the word's index; above, the
// block named serves a range under the word). Each block is read once, through the cache.
class tree_ranges {
public:
    tree_ranges(const tree_file& file, block_cache& cache);
    ~tree_ranges();
    tree_ranges(const tree_ranges&) = delete;
    tree_ranges& operator=(const tree_ranges&) = delete;

    // The range of `block` as a tree block of `level` (1 to 3); nullopt unless its words
    // agree on exactly one.
    std::optional<std::uint32_t> of(std::uint32_t block, int level);

private:
    std::optional<std::uint32_t> compute(std::uint32_t block, int level);
    struct table;
    const tree_file& file_;
    block_cache& cache_;
    std::unique_ptr<table> known_;
    std::unique_ptr<lookup_cache> lookups_;
};

// How many words below a block the data blocks lie, by the blocks' own contents: 0 for a data
// block (one that lookups end at, or plainly one by its head and entries), and for a tree
// block one more than most of the blocks its words name, counting only the blocks whose ids
// lie under the words that name them (a word that skips a level names a block whose range
// says so, and its vote would blame the sound word above it). A level 3 tree block has height 1,
// the root 4. This is what a reference that no lookup passes is judged by: a tree block it
// names must lead to data blocks in as many words as its level leaves.
class tree_heights {
public:
    tree_heights(const tree_file& file, block_cache& cache, const tree_roles* roles);
    ~tree_heights();
    tree_heights(const tree_heights&) = delete;
    tree_heights& operator=(const tree_heights&) = delete;

    // The height of the block whose bytes are `bytes`; nullopt when its words say nothing
    // clear (none names a block, the blocks they name disagree evenly, or they go deeper
    // than a tree can). Each block below is read once, through the cache.
    std::optional<int> of(std::uint32_t block, const block_bytes& bytes);
    // What a walk learnt of a block's height from its words as it followed them.
    void note(std::uint32_t block, int height);

private:
    std::optional<int> of_block(std::uint32_t block, int depth);
    std::optional<int> from_words(const block_bytes& bytes, int depth);
    // Whether the ids below `block`, of `height`, lie under one of the `count` words that
    // name it, as they do where a word names a block of the level below its own.
    bool lies_under_its_words(std::uint32_t block, int height, const std::uint32_t* words,
                              std::size_t count);
    struct table;
    const tree_file& file_;
    block_cache& cache_;
    const tree_roles* roles_;
    std::unique_ptr<table> known_;
    tree_ranges ranges_;
};

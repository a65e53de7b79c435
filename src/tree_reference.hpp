// What the walk and the lookups speak of: the file as the tree sees it, a reference (a tree
// word, or the root), the step that follows one, and the one rule that judges a reference
// before anything is read. No I/O.
#pragma once

#include <array>
#include <cstdint>

#include "quota_layout.hpp"

class quota_source;

// What the walk needs to know of the file, and the source that it reads.
struct tree_file {
    std::uint64_t whole_blocks;   // blocks that lie wholly inside the file
    std::uint32_t blocks;         // "Blocks" of the base information
    const entry_layout* entries;  // the version of the entries
    std::uint64_t size = 0;       // bytes
    quota_source* source = nullptr;  // what every block is read from
};

// The walk's view of the file of `size` bytes in `source`, with base information `info`.
constexpr tree_file tree_file_of(quota_source& source, std::int64_t size, const base_info& info,
                                 const entry_layout* entries) {
    return {static_cast<std::uint64_t>(size) / block_size, static_cast<std::uint32_t>(info.blocks),
            entries, static_cast<std::uint64_t>(size), &source};
}

// The level of a data block, one below the tree's deepest: tree blocks are of levels 0 to 3.
constexpr std::uint8_t data_level = tree_depth;

// What a reference (a tree word, or the root) leads to.
enum class reference_verdict : std::uint8_t {
    good,         // a block to read, and it was read
    none,         // a word of 0: nothing below
    outside,      // the block does not lie wholly inside the file
    past_blocks,  // the block is at or past "Blocks"
    loop,         // the block is already on the way down (earlier.level says where)
    shared,       // walk only: the block was reached before, from `earlier`, as a tree block,
                  // or as a data block where this word wants a tree block (or the reverse),
                  // and the lookups of the file's entries show it in both roles alike
    unreadable,   // reading the block failed (`error`)
    absent,       // the data block holds no entry of the id
    names_data,   // walk only: a tree word names a data block (`earlier` names it as one, or,
                  // with from_block 0, its own head and entries say so)
    names_tree,   // walk only: the block is a tree block of level `earlier.level` (or
                  // data_level 4 never), for the ids from `other_id` on, that `earlier` names
};

// How a block was first reached: from word `from_word` of block `from_block` (0 and 0 for the
// root), as a tree block of `level` 0 to 3 or as a data block (data_level).
struct block_use {
    std::uint32_t from_block;
    std::uint16_t from_word;
    std::uint8_t level;
};

// One step of the walk: word `word` of the tree block `block` at `level`, which names
// `target`. The root is the step of level -1, block 0 and word 0: the format names it, no
// word does. `id` holds the id bits that the path spells, in their places (at level 3, the
// whole id; below, the lowest bits are 0).
struct tree_step {
    int level;
    std::uint32_t block, word, target, id;
    reference_verdict verdict;
    int error;          // for unreadable: the errno of the read
    block_use earlier;  // for loop, shared, and a data block reached again: its first use;
                        // for names_data and names_tree: a word that names it in its role
    std::uint32_t other_id = 0;  // for names_tree: the id bits of the range of its role
    // For absent: the words from `word` on, one id after another, that name the same data
    // block and find none of their ids in it, reported as one step.
    std::uint32_t words = 1;
};

// The rule for the block that a reference names, against the file and "Blocks": nothing
// below, outside the file, past "Blocks", or a block to read (good).
constexpr reference_verdict judge_target(const tree_file& file, std::uint32_t target) {
    if (target == 0) return reference_verdict::none;
    if (target >= file.whole_blocks) return reference_verdict::outside;
    if (target >= file.blocks) return reference_verdict::past_blocks;
    return reference_verdict::good;
}

// A word names a block that could be read and that is not the root, which no word may name
// (on any way down, the root is where the way began).
constexpr bool names_readable_block(const tree_file& file, std::uint32_t target) {
    return target != tree_root_block && judge_target(file, target) == reference_verdict::good;
}

// The tree blocks on the way down from the root to the block being read, with how each was
// reached.
struct way_down {
    std::array<std::uint32_t, tree_depth> block{};
    std::array<block_use, tree_depth> use{};
    int length = 0;

    void push(std::uint32_t b, block_use u) {
        block[static_cast<std::size_t>(length)] = b;
        use[static_cast<std::size_t>(length)] = u;
        ++length;
    }
    void cut_to(int levels) { length = levels; }
    const block_use* find(std::uint32_t b) const {
        for (int i = 0; i < length; ++i)
            if (block[static_cast<std::size_t>(i)] == b) return &use[static_cast<std::size_t>(i)];
        return nullptr;
    }
};

// The root's use: the format names it, no word does.
constexpr block_use root_use{0, 0, 0};

// The step of the root, which is read whatever "Blocks" says.
inline tree_step root_step(const tree_file& file) {
    return {
        -1,
        0,
        0,
        tree_root_block,
        0,
        file.whole_blocks > tree_root_block ? reference_verdict::good : reference_verdict::outside,
        0,
        {},
        0,
        1};
}

// The one rule for a reference, before anything is read: the target against the file and
// "Blocks", then against the way down (a loop, whose first use goes to `earlier`).
inline reference_verdict judge_reference(const tree_file& file, const way_down& way,
                                         std::uint32_t target, block_use& earlier) {
    const reference_verdict verdict = judge_target(file, target);
    if (verdict != reference_verdict::good) return verdict;
    if (const block_use* on_way = way.find(target)) {
        earlier = *on_way;
        return reference_verdict::loop;
    }
    return reference_verdict::good;
}

// The step for word `word` of the block at `level` on `way`, whose path spells `prefix` (the
// id's bytes above this level), judged by the rule above.
inline tree_step word_step(const tree_file& file, const way_down& way, int level,
                           std::uint32_t word, std::uint32_t target, std::uint32_t prefix) {
    tree_step step{level,
                   way.block[static_cast<std::size_t>(level)],
                   word,
                   target,
                   ((prefix << 8) | word) << (8 * (tree_depth - 1 - level)),
                   reference_verdict::good,
                   0,
                   {},
                   0,
                   1};
    step.verdict = judge_reference(file, way, target, step.earlier);
    return step;
}

// The role of each block of a quota file's tree (a tree block of a level, a data block, or
// neither), decided from every reference and from the blocks' own contents before the walk
// follows any of them, so that the order of the walk never decides which of two references
// that name one block is the wrong one. Nothing here prints; reads go through the cache of
// recent blocks, so that words alternating between a few blocks read each of them once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "block_cache.hpp"
#include "quota_layout.hpp"
#include "tree_reference.hpp"

struct lookup_cache;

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

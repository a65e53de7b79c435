// The walk of a quota file's tree over positioned block reads, with no printing: the one walk
// that the commands which follow the tree share. It checks every reference against the file
// and "Blocks" before it reads, never follows a block twice, and keeps memory proportional to
// the blocks that it visits, whatever the file holds.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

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
                  // data_block_level 4 never), for the ids from `other_id` on, that
                  // `earlier` names
};

// How a block was first reached: from word `from_word` of block `from_block` (0 and 0 for the
// root), as a tree block of `level` 0 to 3 or as a data block (data_block_level).
struct block_use {
    std::uint32_t from_block;
    std::uint16_t from_word;
    std::uint8_t level;
};
constexpr std::uint8_t data_block_level = tree_depth;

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

// Every slot of a data block: whether it is in use (some byte of it is not 0) and its id.
struct block_slots {
    static constexpr std::size_t most_slots = std::max(entries_per_block_r0, entries_per_block_r1);
    std::size_t per_block = 0, used = 0;
    std::array<bool, most_slots> in_use{};
    std::array<std::uint32_t, most_slots> id{};
};

// Reads block `block` of the file in `source` whole: 0, or the errno of the failure (ENODATA
// for a short read).
int read_file_block(quota_source& source, std::uint32_t block, block_bytes& bytes);

// What the walk reports. Every step that names a block comes to on_reference, in the order
// of the tree (words of 0 do not), before anything below it; a good one is followed by
// on_tree_block or on_data_block with the block's bytes (and a data block's slots, decoded).
class tree_visitor {
public:
    virtual ~tree_visitor() = default;
    virtual void on_reference(const tree_step&) {}
    // A tree block, reached for the first and only time.
    virtual void on_tree_block(const tree_step& /*via*/, const block_bytes&) {}
    // A data block, for every level 3 word that names it and whose id it holds; `first` the
    // first time.
    virtual void on_data_block(const tree_step& /*via*/, const block_bytes&, const block_slots&,
                               bool /*first*/) {}
    // A visitor that can forget everything it was told, when on_restart comes, lets the walk
    // start with the plain tree and judge the roles of blocks only on a file that needs it.
    virtual bool restartable() const { return false; }
    virtual void on_restart() {}
    // A visitor that cannot forget is told of the tree only after a first walk has shown that
    // the plain tree is all there is to follow. The visitor that rehearsal returns (nullptr:
    // none) is told everything that first walk meets, and on_restart when it ends in a
    // conflict, as the walk that follows then is another one.
    virtual tree_visitor* rehearsal() { return nullptr; }
    // A visitor that wants of the good level 3 words only the data blocks that they reach
    // first (on_data_block with first true; no on_reference) spares the walk the steps of
    // the others, which in a file written in id order are most words.
    virtual bool wants_data_words() const { return true; }
};

// Walks the tree depth first, words in order, so that a file written in id order is met in
// ascending ids, and follows only the references whose targets play the role they give them
// (see tree_roles): a wrong word never hides what a sound one reaches. A tree block is
// reached once; a data block once by each word whose id it holds. Blocks are read a few
// times at most: the walk of the plain tree, the gathering of roles where two words conflict,
// and the walk that follows them, through a cache of recent blocks.
void walk_tree(const tree_file& file, tree_visitor& visitor);

// The last block read at each level, and the last data block, so that lookups of ids near
// each other read almost nothing twice. The file must not change while a cache is in use.
struct lookup_cache {
    std::array<std::uint32_t, tree_depth + 1> block{};  // 0: nothing cached
    std::array<block_bytes, tree_depth + 1> bytes;
};

struct entry_place {
    std::uint32_t block;
    std::size_t slot;
};

// The way from the root to one id's entry: the root's step when the root cannot be read,
// then one step per level reached. The last step's verdict says why the walk stopped when it
// found no entry.
struct lookup {
    std::array<tree_step, tree_depth + 1> steps;
    std::size_t step_count = 0;
    std::optional<entry_place> entry;
    const block_bytes* data = nullptr;  // the entry's data block, inside the cache
};

// Follows the id's words from the root, as the kernel does, never past a bad reference.
lookup find_entry(const tree_file& file, std::uint32_t id, lookup_cache& cache);

// The data block that the id's words lead to, when every reference on the way is good,
// without looking into it: a data block that holds an entry of the id is where find_entry
// finds it.
std::optional<std::uint32_t> find_data_block(const tree_file& file, std::uint32_t id,
                                             lookup_cache& cache);

// One entry that the tree reaches: a used slot of a data block, met when the walk first
// reaches the block by the level 3 word `via`.
struct listed_entry {
    const tree_step& via;
    const block_bytes& block;  // the data block's bytes
    std::size_t slot;
    std::uint32_t id;  // the entry's own id field
    bool placed;       // the id's own words lead to this block; misplaced otherwise (false,
                       // unlooked at, for a visitor that does not want placement)
};

// What walk_entries reports, in the order of the walk.
class entry_visitor {
public:
    virtual ~entry_visitor() = default;
    // A reference that the walk does not follow: anything but a good one, or an absent one.
    virtual void on_bad_reference(const tree_step&) {}
    // Every used slot of each data block, in slot order, the first time the block is reached.
    virtual void on_entry(const listed_entry&) {}
    // The same at once, for a visitor that does not want placement: the block `via` reached,
    // its bytes and its slots. Unless overridden, each used slot goes to on_entry.
    virtual void on_block_entries(const tree_step& via, const block_bytes& block,
                                  const block_slots& slots) {
        for (std::size_t slot = 0; slot < slots.per_block; ++slot)
            if (slots.in_use[slot]) on_entry({via, block, slot, slots.id[slot], false});
    }
    // A level 3 word whose data block holds no entry of the id that its path spells.
    virtual void on_absent(const tree_step& /*via*/) {}
    // Each block reached, tree and data, once.
    virtual void on_block_reached(std::uint32_t /*block*/) {}
    // As tree_visitor's: a visitor that can forget what it was told spares the walk a pass.
    virtual bool restartable() const { return false; }
    virtual void on_restart() {}
    // A visitor that never reads listed_entry::placed spares the walk the lookups behind it.
    virtual bool wants_placement() const { return true; }
};

// The blocks that walk_entries reached: tree blocks (the root included) and data blocks,
// each counted once, and the blocks that could not be read, each counted once.
struct entry_walk_counts {
    std::uint64_t tree_blocks = 0, data_blocks = 0, unreadable = 0;
};

// Walks the tree and reports every entry that it reaches, each once, with whether it sits
// where its id leads; the entries that `dump` lists and `rebuild` keeps.
entry_walk_counts walk_entries(const tree_file& file, entry_visitor& visitor);

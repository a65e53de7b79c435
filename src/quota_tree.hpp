// The walk of a quota file's tree over positioned block reads, with no printing: the one walk
// that the commands which follow the tree share. It checks every reference against the file
// and "Blocks" before it reads, never follows a block twice, and keeps memory proportional to
// the blocks that it visits, whatever the file holds.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "quota_layout.hpp"
#include "quota_slots.hpp"
#include "tree_reference.hpp"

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
    // A visitor that wants of the good level 3 words only the data blocks that they reach
    // first (on_data_block with first true; no on_reference) spares the walk the steps of
    // the others, which in a file written in id order are most words.
    virtual bool wants_data_words() const { return true; }
};

// The two runs that a walk may make. The plain run follows the tree as its words lay it out,
// and stops at the first sign that the roles of blocks must be judged: a block named in two
// places where only data blocks may be, or a tree word below which no entry is found and
// whose target is plainly not a tree block of its level. The judging run follows only the
// references whose targets play the role that they give them (see tree_roles), and always
// goes to the end. Most files need the plain run alone.
enum class walk_run : std::uint8_t { plain, judging };

// The visitor of the next run of a walk, a new one at each call: what a run that stops was
// told goes with its visitor. The caller owns it.
template <class visitor>
using fresh_visitor = std::function<visitor&(walk_run)>;

// Walks the tree depth first, words in order, so that a file written in id order is met in
// ascending ids: each reference is judged once, then the level below it is walked. A wrong
// word never hides what a sound one reaches. A tree block is reached once; a data block once
// by each word whose id it holds. Blocks are read a few times at most: the plain run, the
// gathering of roles where two words conflict, and the judging run, through a cache of
// recent blocks.
void walk_tree(const tree_file& file, const fresh_visitor<tree_visitor>& fresh);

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
    // A visitor that never reads listed_entry::placed spares the walk the lookups behind it.
    virtual bool wants_placement() const { return true; }
};

// The blocks that walk_entries reached: tree blocks (the root included) and data blocks,
// each counted once, and the blocks that could not be read, each counted once.
struct entry_walk_counts {
    std::uint64_t tree_blocks = 0, data_blocks = 0, unreadable = 0;
};

// Walks the tree and reports every entry that it reaches, each once, with whether it sits
// where its id leads; the entries that `dump` lists and `rebuild` keeps. `visitor` hears only
// a run that goes to the end, after a quiet plain run has shown which one that is.
entry_walk_counts walk_entries(const tree_file& file, entry_visitor& visitor);
// The same, for visitors that may hear a run that stops (see walk_tree), which spares the walk
// that first quiet run; the counts are the last run's.
entry_walk_counts walk_entries(const tree_file& file, const fresh_visitor<entry_visitor>& fresh);

// What check's rules share while they run: the file, the findings so far, and what the walk
// of the tree learnt about each block, which the lists' rules and the leaked blocks' rule
// read afterwards. Each rule file reads one part of the file:
//   size_rules.cpp    the blocks that the file's source maps past its size
//   header_rules.cpp  block 0, the header and the base information
//   tree_rules.cpp    the tree's words, as the walk meets them
//   data_rules.cpp    the data blocks: their heads, and whether each entry is where its id leads
//   list_rules.cpp    the free-block list and the free-entry list
//   leak_rules.cpp    the blocks that neither the tree nor a list reaches
//   block_uses.cpp    what each block is, from all of the above, for a picture of the file
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "block_cache.hpp"
#include "block_containers.hpp"
#include "check/report.hpp"
#include "quota_lookup.hpp"
#include "quota_slots.hpp"

// Where each field that the rules name lies: in block 0, and in a data block's head.
constexpr std::uint16_t magic_byte = static_cast<std::uint16_t>(
    quota_header_position + byte_of(quota_header_fields, &quota_header::magic));
constexpr std::uint16_t version_byte = static_cast<std::uint16_t>(
    quota_header_position + byte_of(quota_header_fields, &quota_header::version));
constexpr std::uint16_t blocks_byte =
    static_cast<std::uint16_t>(base_info_position + byte_of(base_info_fields, &base_info::blocks));
constexpr std::uint16_t free_block_byte = static_cast<std::uint16_t>(
    base_info_position + byte_of(base_info_fields, &base_info::free_block));
constexpr std::uint16_t free_entry_byte = static_cast<std::uint16_t>(
    base_info_position + byte_of(base_info_fields, &base_info::free_entry));
constexpr std::uint16_t next_byte = byte_of(quota_block_head_fields, &quota_block_head::next_block);
constexpr std::uint16_t prev_byte = byte_of(quota_block_head_fields, &quota_block_head::prev_block);
constexpr std::uint16_t entries_byte = byte_of(quota_block_head_fields, &quota_block_head::entries);

inline std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// The slots of the data block met last: which are in use, and the id of each. A data
// block is named by up to one level 3 word per entry, so each is read once, not per word.
struct slot_table : block_slots {
    std::uint32_t block = 0;  // 0: none yet
    // True for a slot in use that is the first to hold its id: the one a lookup finds.
    std::array<bool, most_slots> first_of_its_id{};

    void fill(std::uint32_t number, const block_bytes& bytes, const entry_layout& layout);
    // The same, from the slots that the walk decoded.
    void fill(std::uint32_t number, const block_slots& slots);
    // The first slot in use that holds `wanted`, as find_slot finds it.
    std::optional<std::size_t> first_slot_of(std::uint32_t wanted) const;
};

// How a block is used, as the walk first reached it.
struct block_role {
    std::uint32_t block;
    std::uint8_t level;     // 0 to 3 for a tree block, data_level for a data block
    std::uint16_t entries;  // a data block's "entries in use", as its head says
};

// An entry that its id's lookup does not find where it lies, with what it is blamed for when
// no word on its way is (a finding of code entry_path_...; none for a hidden block's).
struct lost_entry {
    std::uint32_t id, block;
    std::uint8_t slot;
    bool limited;  // a limit of the entry is set
    std::optional<check_finding> own;
};

// Whether a finding names, as its target, a block that could not be read.
inline bool names_unreadable_block(finding_code code) {
    switch (code) {
        case finding_code::root_unreadable:
        case finding_code::word_unreadable:
        case finding_code::free_block_unreadable:
        case finding_code::free_entry_unreadable: return true;
        default: return false;
    }
}

// Whether the entry in `slot` sets a limit: a hard or soft limit of space or of inodes.
inline bool has_limits(const block_bytes& bytes, const entry_layout& layout, std::size_t slot) {
    const quota_entry e = decode_entry(bytes, layout, slot);
    return e.block_hard_limit != 0 || e.block_soft_limit != 0 || e.inode_hard_limit != 0 ||
           e.inode_soft_limit != 0;
}

// The entries that the plain walk has yet to show in their place: an entry of another level 3
// block than the one that reached its data block first is where its lookup ends when the
// walk, which takes the lookups' words through the plain tree, meets its id's own level 3
// word naming the block; those that it never meets are looked up after the walk, in the order
// in which they were met.
struct deferred_places {
    struct waiting {
        std::uint32_t order = 0;  // of the block among those with entries waiting
        std::uint32_t slots = 0;  // a bit for each slot still waiting
    };
    static_assert(block_slots::most_slots <= 32);
    bool walk_shows = true;  // false once the walk judges roles: its words are not the lookups'
    block_map<waiting> by_block;
    std::uint32_t blocks = 0;
};

struct check_state {
    explicit check_state(const check_input& input)
        : in(input), layout(*input.file.entries), cache(std::make_unique<lookup_cache>()) {}

    // A finding that says of the next word what the last one says of its words joins it, so
    // that a flood of words costs one record.
    void add(const check_finding& finding) {
        if (!report.findings.empty() && continues_run(report.findings.back(), finding)) {
            report.findings.back().words += finding.words;
            return;
        }
        report.findings.push_back(finding);
    }
    // A block that a list may name: from 2 to "Blocks" - 1.
    bool is_list_block(std::uint64_t v) const {
        return v >= first_free_block && v < in.file.blocks;
    }
    // The role that the walk gave `block`, once data_roles are sorted; nullopt for none.
    std::optional<block_role> role_of(std::uint32_t block) const;
    // Every block that the walk reached, tree and data, in ascending order.
    std::vector<std::uint32_t> reached_blocks() const;
    void note_tree_block(std::uint32_t block, int level) {
        tree_blocks.insert(block);
        tree_levels[static_cast<std::size_t>(level)].insert(block);
    }

    const check_input& in;
    const entry_layout& layout;
    std::unique_ptr<lookup_cache> cache;
    check_report report;
    // How the walk reached each block: the data blocks with their heads' counts (sorted by
    // block once the walk is done), and the tree blocks, a bit a block for each level.
    std::vector<block_role> data_roles;
    block_bitmap tree_blocks;
    std::array<block_bitmap, tree_depth> tree_levels;
    std::unordered_set<std::uint32_t> free_blocks, free_entry_blocks;
    std::vector<std::uint32_t> listed_elsewhere;  // named by a list, reached by nothing else
    slot_table slots;
    level_3_view level_3;  // the level 3 block whose words the walk follows
    std::vector<lost_entry> lost;  // in the order met
    block_set unreadable_named;    // a block that can't be read is named at its first word
    deferred_places deferred;
    // What the survey of the blocks that the tree does not reach met, each in ascending
    // order: the plainly live data blocks, whose entries damage hides, and the other blocks
    // that hold a byte that is not 0; and every block that could not be read, reached or not.
    std::vector<std::uint32_t> hidden_blocks, unreached_with_bytes;
    block_set unreadable;
    std::vector<std::uint32_t> explained_blocks;  // unreached blocks that a fault explains
};

// Before block 0: what the source maps past the size, at block 0 byte 0.
void check_blocks_past_size(check_state& s);

// Block 0.
void check_header(check_state& s);
void check_base_info(check_state& s);
// Block 0 against the rest of the file: the findings at the fields that the file contradicts
// (or that contradict -t or the version given), with `judged` set to the file as the evidence
// reads it.
std::vector<check_finding> weigh_header_fields(const check_input& input, check_input& judged);

// What the walk reports: each reference, each tree block, and each level 3 word whose data
// block holds its id, with the block's bytes (`first`: the first time the block is reached).
void check_reference(check_state& s, const tree_step& step);
void check_tree_block(check_state& s, const tree_step& via, const block_bytes& bytes);
void check_data_word(check_state& s, const tree_step& via, const block_bytes& bytes,
                     const block_slots& slots, bool first);
// After the walk: the entries whose place the walk did not show.
void check_deferred_places(check_state& s);
// The blocks that level 3 words name as data blocks and that hold none of their ids, when
// their bytes show what became of them (all zero, random bytes, half of another block):
// one fault at the block, the words' findings folded into it.
void check_absent_targets(check_state& s);

// After the walk, with the roles sorted.
void check_free_block_list(check_state& s);
void check_free_entry_list(check_state& s);
void check_data_blocks_off_the_list(check_state& s);
// The blocks that the tree does not reach, the live entries in them and the entries that
// their lookups do not find: each is blamed on the first word on its id's way that is at
// fault, and the words whose right value the file shows get their mends.
void check_hidden_entries(check_state& s);
void check_unused_blocks(check_state& s);
// The blocks at or past "Blocks" that lie in the file and are not all 0.
void check_blocks_past_blocks(check_state& s);

// Last: what each block is, as the rules above decided it.
void report_block_uses(const check_state& s, block_use_visitor& uses);

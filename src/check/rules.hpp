// What check's rules share while they run: the file, the findings so far, and what the walk
// of the tree learnt about each block, which the lists' rules and the leaked blocks' rule
// read afterwards. Each rule file reads one part of the file:
//   size_rules.cpp    the blocks that the file's backend maps past its size
//   header_rules.cpp  block 0, the header and the base information
//   tree_rules.cpp    the tree's words, as the walk meets them
//   data_rules.cpp    the data blocks: their heads, and whether each entry is where its id leads
//   list_rules.cpp    the free-block list and the free-entry list
//   leak_rules.cpp    the blocks that neither the tree nor a list reaches
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "quota_check.hpp"
#include "quota_slots.hpp"

// Where each field that the rules name lies: in block 0, and in a data block's head.
template <class record, std::size_t n>
constexpr std::uint16_t byte_of(const layout_field<record> (&fields)[n],
                                std::uint64_t record::*slot) {
    for (const auto& f : fields)
        if (f.slot == slot) return static_cast<std::uint16_t>(f.offset);
    return 0;
}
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
    // The first slot in use that holds `wanted`, as find_slot finds it.
    std::optional<std::size_t> first_slot_of(std::uint32_t wanted) const;
    // Whether some slot in use holds `wanted`. The words that name a block come in id order,
    // and so do the entries of a block that the kernel or e2fsprogs filled: the search starts
    // after the slot found last.
    bool holds(std::uint32_t wanted);
    std::size_t after_last = 0;
};

// How a block is used, as the walk first reached it.
struct block_role {
    std::uint32_t block;
    std::uint8_t level;     // 0 to 3 for a tree block, data_block_level for a data block
    std::uint16_t entries;  // a data block's "entries in use", as its head says
};

struct check_state {
    explicit check_state(const check_input& input)
        : in(input), layout(*input.file.entries), cache(std::make_unique<lookup_cache>()) {}

    void add(const check_finding& finding) { report.findings.push_back(finding); }
    // A block that a list may name: from 2 to "Blocks" - 1.
    bool is_list_block(std::uint64_t v) const {
        return v >= first_free_block && v < in.file.blocks;
    }
    // The role that the walk gave `block`, once roles are sorted; nullptr for none.
    const block_role* role_of(std::uint32_t block) const;

    const check_input& in;
    const entry_layout& layout;
    std::unique_ptr<lookup_cache> cache;
    check_report report;
    std::vector<block_role> roles;  // sorted by block once the walk is done
    std::unordered_set<std::uint32_t> free_blocks, free_entry_blocks;
    std::vector<std::uint32_t> listed_elsewhere;  // named by a list, reached by nothing else
    slot_table slots;
    level_3_view level_3;  // the level 3 block whose words the walk follows
};

// Before block 0: what the backend maps past the size, at block 0 byte 0.
void check_blocks_past_size(check_state& s);

// Block 0.
void check_header(check_state& s);
void check_base_info(check_state& s);

// What the walk reports: each reference, each tree block, and each good level 3 word with
// its data block's bytes (`first`: the first time the block is reached).
void check_reference(check_state& s, const tree_step& step);
void check_tree_block(check_state& s, const tree_step& via, const block_bytes& bytes);
void check_data_word(check_state& s, const tree_step& via, const block_bytes& bytes, bool first);

// After the walk, with the roles sorted.
void check_free_block_list(check_state& s);
void check_free_entry_list(check_state& s);
void check_data_blocks_off_the_list(check_state& s);
void check_unused_blocks(check_state& s);

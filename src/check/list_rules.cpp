// The free-block list and the free-entry list, followed from their heads in block 0 through
// each block's next: never past the end of the file, never twice through a block. A fault
// about a link stands at the link (byte 24 or 28 of block 0, or byte 0 of the block before).
#include "check/rules.hpp"

namespace {

// The faults of a link that only one of the lists may have.
struct list_codes {
    finding_code past_file, loop, unreadable;
};

// Where the list stands: the link being followed, and the block whose next it is (0 for
// the head in block 0).
struct list_link {
    std::uint32_t block = 0;
    std::uint16_t byte = 0;
};

check_finding at_link(finding_code code, const list_link& link, std::uint32_t target) {
    return {.code = code, .byte = link.byte, .block = link.block, .target = target};
}

// Follows a list from `first` (named at byte `first_byte` of block 0). Each block is first
// put to `may_hold` (a fault at the link that names it, and the end, when false), then read
// and put to `check_member`, which returns the next block to follow (0: the end).
template <class may_hold_rule, class member_rule>
void follow_list(check_state& s, std::uint64_t first, std::uint16_t first_byte,
                 const list_codes& codes, std::unordered_set<std::uint32_t>& members,
                 may_hold_rule&& may_hold, member_rule&& check_member) {
    if (!s.is_list_block(first)) return;  // 0, or a base information fault
    const auto bytes = std::make_unique<block_bytes>();
    list_link link{0, first_byte};
    std::uint32_t before = 0;
    for (std::uint64_t next = first; next != 0;) {
        const std::uint32_t b = u32(next);
        if (b >= s.in.file.whole_blocks) return s.add(at_link(codes.past_file, link, b));
        if (!may_hold(b, link)) return;
        if (!members.insert(b).second) return s.add(at_link(codes.loop, link, b));
        if (const int error = read_file_block(b, *bytes); error != 0) {
            check_finding f = at_link(codes.unreadable, link, b);
            f.error = error;
            return s.add(f);
        }
        next = check_member(b, decode_quota_block_head(*bytes), before);
        before = link.block = b;
        link.byte = next_byte;
    }
}

// A free block's next: 0 ends the list; anything else must be a block that a list may name.
std::uint64_t follow_free_block(check_state& s, std::uint32_t b, const quota_block_head& head) {
    if (head.next_block == 0 || s.is_list_block(head.next_block)) return head.next_block;
    const finding_code code = head.next_block >= s.in.file.blocks
                                  ? finding_code::next_free_block_past_blocks
                                  : finding_code::next_free_block_is_root;
    s.add({.code = code, .byte = next_byte, .block = b, .value = u32(head.next_block)});
    return 0;
}

// A block on the free-entry list that is not a data block of the tree.
check_finding not_a_data_block(const check_state& s, std::uint32_t b, const list_link& link,
                               const std::optional<block_role>& role) {
    if (role) {
        check_finding f = at_link(finding_code::free_entry_in_tree, link, b);
        f.role = role->level;
        return f;
    }
    if (s.free_blocks.count(b) != 0) return at_link(finding_code::free_entry_free_block, link, b);
    return at_link(finding_code::free_entry_unreached, link, b);
}

}  // namespace

std::optional<block_role> check_state::role_of(std::uint32_t block) const {
    if (tree_blocks.contains(block)) {
        for (std::size_t level = 0; level < tree_levels.size(); ++level)
            if (tree_levels[level].contains(block))
                return block_role{block, static_cast<std::uint8_t>(level), 0};
    }
    const auto it =
        std::lower_bound(data_roles.begin(), data_roles.end(), block,
                         [](const block_role& r, std::uint32_t b) { return r.block < b; });
    if (it != data_roles.end() && it->block == block) return *it;
    return std::nullopt;
}

std::vector<std::uint32_t> check_state::reached_blocks() const {
    std::vector<std::uint32_t> reached;
    reached.reserve(data_roles.size());
    auto data = data_roles.begin();
    tree_blocks.for_each([&](std::uint32_t b) {
        for (; data != data_roles.end() && data->block < b; ++data) reached.push_back(data->block);
        reached.push_back(b);
    });
    for (; data != data_roles.end(); ++data) reached.push_back(data->block);
    return reached;
}

// Blocks that the kernel hands out as new tree or data blocks, so none may be in use.
void check_free_block_list(check_state& s) {
    const auto unused = [&](std::uint32_t b, const list_link& link) {
        const std::optional<block_role> role = s.role_of(b);
        if (!role) return true;
        check_finding f = at_link(finding_code::free_block_in_tree, link, b);
        f.role = role->level;
        s.add(f);
        return false;
    };
    const auto check_free_block = [&](std::uint32_t b, const quota_block_head& head,
                                      std::uint32_t) -> std::uint64_t {
        ++s.report.seen.free_blocks;
        if (head.prev_block != 0)
            s.add({.code = finding_code::free_block_previous,
                   .byte = prev_byte,
                   .block = b,
                   .target = b,
                   .value = u32(head.prev_block)});
        if (head.entries != 0)
            s.add({.code = finding_code::free_block_entries,
                   .byte = entries_byte,
                   .block = b,
                   .target = b,
                   .value = u32(head.entries)});
        return follow_free_block(s, b, head);
    };
    follow_list(s, s.in.info.free_block, free_block_byte,
                {finding_code::free_block_past_file, finding_code::free_block_loop,
                 finding_code::free_block_unreadable},
                s.free_blocks, unused, check_free_block);
}

// Data blocks of the tree, each with room for one more entry, each linked back to the block
// before it.
void check_free_entry_list(check_state& s) {
    const auto data_block = [&](std::uint32_t b, const list_link& link) {
        const std::optional<block_role> role = s.role_of(b);
        if (role && role->level == data_block_level) return true;
        s.add(not_a_data_block(s, b, link, role));
        if (!role) s.listed_elsewhere.push_back(b);
        return false;
    };
    const auto check_member = [&](std::uint32_t b, const quota_block_head& head,
                                  std::uint32_t before) -> std::uint64_t {
        // A previous or next block at or past "Blocks" is a fault of the data block's head.
        if (head.prev_block != before && head.prev_block < s.in.file.blocks)
            s.add({.code = before == 0 ? finding_code::free_entry_head_links_back
                                       : finding_code::free_entry_previous,
                   .byte = prev_byte,
                   .block = b,
                   .target = b,
                   .value = u32(head.prev_block),
                   .from_block = before});
        if (head.entries == s.layout.per_block)
            s.add({.code = finding_code::free_entry_full,
                   .byte = entries_byte,
                   .block = b,
                   .target = b,
                   .value = u32(head.entries)});
        else if (head.entries == 0)
            s.add({.code = finding_code::free_entry_empty,
                   .byte = entries_byte,
                   .block = b,
                   .target = b});
        return head.next_block < s.in.file.blocks ? head.next_block : 0;
    };
    follow_list(s, s.in.info.free_entry, free_entry_byte,
                {finding_code::free_entry_past_file, finding_code::free_entry_loop,
                 finding_code::free_entry_unreadable},
                s.free_entry_blocks, data_block, check_member);
}

// A data block with a free slot that the free-entry list does not hold.
void check_data_blocks_off_the_list(check_state& s) {
    for (const block_role& role : s.data_roles) {
        if (role.entries >= s.layout.per_block) continue;
        if (s.free_entry_blocks.count(role.block) != 0) continue;
        s.add({.code = finding_code::free_slots_off_list,
               .byte = next_byte,
               .block = role.block,
               .target = role.block,
               .count = u32(s.layout.per_block - role.entries)});
    }
}

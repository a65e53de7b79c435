// The free-block list and the free-entry list, followed from their heads in block 0 through
// each block's next: never past the end of the file, never twice through a block. A fault
// about a link stands at the link (byte 24 or 28 of block 0, or byte 0 of the block before).
#include <map>
#include <set>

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
        if (const int error = read_file_block(*s.in.file.source, b, *bytes); error != 0) {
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

constexpr std::uint8_t word_width = 4;

// A head in block 0 that names a block which plainly is not what its list holds: the fault
// stands at the head, with the true head for its mend when the file shows it plainly.
void add_head_fault(check_state& s, check_finding f, std::optional<std::uint32_t> true_head) {
    if (true_head) {
        f.mend_width = word_width;
        f.mend_block = 0;
        f.mend_byte = f.byte;
        f.mend_value = *true_head;
    }
    s.add(f);
}

// The head of the free-block list as the file shows it, when it does so plainly: every block
// that the tree does not reach has the head of a free block (no previous block, no entries),
// and their next blocks chain them all from one of them (0 when there are none).
std::optional<std::uint32_t> plain_free_block_head(const check_state& s) {
    const std::uint64_t end = std::min<std::uint64_t>(s.in.file.blocks, s.in.file.whole_blocks);
    std::map<std::uint32_t, std::uint32_t> next_of;  // of each block that the tree does not reach
    const auto bytes = std::make_unique<block_bytes>();
    for (std::uint64_t b = first_free_block; b < end; ++b) {
        const std::uint32_t block = u32(b);
        if (s.role_of(block)) continue;
        if (read_file_block(*s.in.file.source, block, *bytes) != 0) return std::nullopt;
        const quota_block_head head = decode_quota_block_head(*bytes);
        if (head.entries != 0 || head.prev_block != 0) return std::nullopt;
        next_of[block] = u32(head.next_block);
    }
    if (next_of.empty()) return 0;
    std::set<std::uint32_t> named;
    for (const auto& [block, next] : next_of) named.insert(next);
    std::optional<std::uint32_t> head;
    for (const auto& [block, next] : next_of) {
        if (named.count(block) != 0) continue;
        if (head) return std::nullopt;
        head = block;
    }
    if (!head) return std::nullopt;
    std::size_t chained = 0;
    for (std::uint32_t b = *head; b != 0 && chained <= next_of.size(); ++chained) {
        const auto it = next_of.find(b);
        if (it == next_of.end()) return std::nullopt;
        b = it->second;
    }
    return chained == next_of.size() ? head : std::nullopt;
}

// The head of the free-entry list as the file shows it plainly: the one data block of the
// tree with a free slot whose previous block is 0 (0 when no data block has a free slot).
std::optional<std::uint32_t> plain_free_entry_head(const check_state& s) {
    std::optional<std::uint32_t> head;
    bool any_free_slot = false;
    const auto bytes = std::make_unique<block_bytes>();
    for (const block_role& role : s.data_roles) {
        if (role.entries >= s.layout.per_block) continue;
        any_free_slot = true;
        if (read_file_block(*s.in.file.source, role.block, *bytes) != 0) return std::nullopt;
        if (decode_quota_block_head(*bytes).prev_block != 0) continue;
        if (head) return std::nullopt;
        head = role.block;
    }
    if (!any_free_slot) return 0;
    return head;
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

// Blocks that the kernel hands out as new tree or data blocks, so none may be in use. A head
// that names a tree or data block is the fault, and the list is followed from the true head
// when the file shows it.
void check_free_block_list(check_state& s) {
    std::uint64_t first = s.in.info.free_block;
    if (s.is_list_block(first)) {
        if (const std::optional<block_role> role = s.role_of(u32(first))) {
            const std::optional<std::uint32_t> true_head = plain_free_block_head(s);
            add_head_fault(s,
                           {.code = finding_code::free_block_in_tree,
                            .role = role->level,
                            .byte = free_block_byte,
                            .target = u32(first)},
                           true_head);
            first = true_head.value_or(0);
        }
    }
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
    follow_list(s, first, free_block_byte,
                {finding_code::free_block_past_file, finding_code::free_block_loop,
                 finding_code::free_block_unreadable},
                s.free_blocks, unused, check_free_block);
}

// Data blocks of the tree, each with room for one more entry, each linked back to the block
// before it. A head that names a full data block or a tree block is the fault, and the list
// is followed from the true head when the file shows it.
void check_free_entry_list(check_state& s) {
    std::uint64_t first = s.in.info.free_entry;
    if (s.is_list_block(first)) {
        const std::optional<block_role> role = s.role_of(u32(first));
        const bool tree_block = role && role->level != data_level;
        const bool full = role && !tree_block && role->entries == s.layout.per_block;
        if (tree_block || full) {
            const std::optional<std::uint32_t> true_head = plain_free_entry_head(s);
            check_finding f{.code = full ? finding_code::free_entry_head_full
                                         : finding_code::free_entry_in_tree,
                            .role = role->level,
                            .byte = free_entry_byte,
                            .target = u32(first),
                            .value = role->entries};
            if (full) f.role = 0;
            if (tree_block) f.value = 0;
            add_head_fault(s, f, true_head);
            first = true_head.value_or(0);
        }
    }
    const auto data_block = [&](std::uint32_t b, const list_link& link) {
        const std::optional<block_role> role = s.role_of(b);
        if (role && role->level == data_level) return true;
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
    follow_list(s, first, free_entry_byte,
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

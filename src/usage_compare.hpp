// The entries' usage set beside what the filesystem holds, for usage and for check under -t:
// the entries that the kernel finds (those that the tree reaches where their ids' own words
// lead, each id's first), and the differences in ascending id order.
#pragma once

#include <cstdint>
#include <vector>

#include "owner_usage.hpp"
#include "quota_tree.hpp"

// How an id's entry differs from what the filesystem holds for it.
enum class usage_difference_kind {
    other_usage,   // the entry counts other inodes or space than the filesystem holds
    no_entry,      // the filesystem holds inodes of an owner that has no entry
    no_inodes,     // the entry counts usage, and the filesystem holds no inode of its owner
};
inline constexpr usage_difference_kind usage_difference_kinds[] = {
    usage_difference_kind::other_usage, usage_difference_kind::no_entry,
    usage_difference_kind::no_inodes};

struct usage_difference {
    usage_difference_kind kind;
    std::uint32_t id;
    owner_usage entry, held;  // the entry's (0 without one), the filesystem's (0 without inodes)
};

// The usage of each entry that the kernel finds, in ascending id order, and what the walk met.
usage_by_owner entries_usage(const tree_file& file, entry_walk_counts& walked);

// Both in ascending id order, side by side: every difference, in ascending id order. An entry
// of no usage whose owner holds nothing (limits kept for later) is no difference.
std::vector<usage_difference> compare_usage(const usage_by_owner& entries,
                                             const usage_by_owner& held);

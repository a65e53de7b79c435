// What a filesystem holds for each owner of one quota type, as the kernel accounts it: the
// inodes that the owner owns, and the bytes of the blocks that they hold (their data, their
// maps, and each one's extended attribute block, charged to every inode that shares it).
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct owner_usage {
    std::uint64_t inodes = 0, space = 0;  // space in bytes, as curspace counts it
};

// One element per owner that owns an inode, in ascending id order: memory grows with the
// owners, not with the inodes.
using usage_by_owner = std::map<std::uint32_t, owner_usage>;

// The start of the line that says why the count failed: "<this>: <why>". The count itself is
// the source's (quota_source::count_owner_usage): only an ext4 image's can be had.
inline constexpr const char* usage_count_failure = "Can't count the filesystem's usage";

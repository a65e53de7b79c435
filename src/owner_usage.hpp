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

// Whether the open quota file is the quota inode of an ext4 image, whose filesystem can be
// counted.
bool filesystem_at_hand();
// Why the open filesystem's usage is not counted at all, whatever its inodes hold: "" when
// it is (and when no filesystem is at hand).
std::string filesystem_usage_not_counted();
// The start of the line that says why the count failed: "<this>: <why>".
inline constexpr const char* usage_count_failure = "Can't count the filesystem's usage";
// Counts what the open filesystem holds for each owner of the open quota inode's type, in one
// scan of every inode, into `usage` (empty at the call): "" when everything was read, or why
// not.
std::string count_filesystem_usage(usage_by_owner& usage);

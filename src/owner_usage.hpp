// What a filesystem holds for each owner of one quota type, as the kernel accounts it: the
// inodes that the owner owns, and the bytes of the blocks that they hold (their data, their
// maps, and each one's extended attribute block, charged to every inode that shares it).
#pragma once

#include <cstdint>
#include <map>

struct owner_usage {
    std::uint64_t inodes = 0, space = 0;  // space in bytes, as curspace counts it
};

// One element per owner that owns an inode, in ascending id order: memory grows with the
// owners, not with the inodes.
using usage_by_owner = std::map<std::uint32_t, owner_usage>;

// The block map of a quota inode, read once at the open and checked block by block: every
// physical block that it names, the extent tree's (or indirect map's) own blocks included,
// must lie inside the filesystem, be marked in use, hold no metadata and be named once. The
// commands then reach the inode's bytes only through the runs that passed.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class run_kind {
    written,    // the blocks hold the bytes
    unwritten,  // an unwritten extent: reads as zeros, and a write would change the map
    refused,    // badly mapped: neither read nor written
};

// Consecutive logical blocks of the inode on consecutive physical blocks.
struct mapped_run {
    std::uint64_t logical, physical, count;  // filesystem blocks; physical 0 unless written
    run_kind kind;
};

// Physical blocks that passed the checks, and what of the inode they hold.
struct owned_run {
    std::uint64_t physical, count;
    std::optional<std::uint64_t> logical;  // of the first block; nullopt: blocks of the map itself
};

struct quota_inode_map {
    std::vector<mapped_run> runs;  // by logical block, none overlapping; holes are left out
    std::vector<owned_run> owned;  // by physical block, none overlapping
    std::string first_bad;         // the first bad mapping, in the walk's order; "" if none
    std::string bitmap_failure;    // why the blocks in use could not be known; "" if they were
    bool bitmap_checksum_stale = false;  // read with a block bitmap's checksum not matching
};

// Walks the map of `inode` and checks each block it names before reading it. Reads
// only blocks that passed, so a damaged map can neither loop nor send a read anywhere else.
quota_inode_map map_quota_inode(ext2_filsys fs, const ext2_inode& inode);

// The run that holds a logical block, or nullptr for a hole.
const mapped_run* find_run(const std::vector<mapped_run>& runs, std::uint64_t logical);

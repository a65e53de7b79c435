// What the rest of a filesystem holds against its quota inode, as one scan of every inode
// (ext4_scan.hpp) finds it: another inode whose map names a block of the quota inode or of
// the quota inode's own map, or a directory entry that names the quota inode, which would make
// it some user's file.
#pragma once

#include <ext2fs/ext2fs.h>

#include <string>
#include <string_view>

#include "ext4_quota_map.hpp"

struct quota_inode_claims {
    // The first claim on the quota inode, as a line's text without its end: "" when nothing
    // else claims it. A scan that could not read everything is a claim too, since it cannot
    // say.
    std::string on_the_inode;
    // The first block that another inode names and the block bitmap marks free: libext2fs
    // could hand it to the quota inode as it grows. "" when none.
    std::string on_free_blocks;
};

// `type` names the quota type ("user"); `map_name` the inode's map ("the quota inode's
// extent tree"). The filesystem's block bitmap must have been read.
quota_inode_claims find_claims_on_quota_inode(ext2_filsys fs, ext2_ino_t quota,
                                              std::string_view type, const quota_inode_map& map,
                                              std::string_view map_name);

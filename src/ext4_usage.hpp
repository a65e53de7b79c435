// The usage that a filesystem holds for each owner of one quota type, counted in one scan of
// every inode (ext4_scan.hpp) by the rules that e2fsck follows when it checks the quota files:
// the root directory and every inode past the reserved ones, but no quota inode and no inode
// that holds an extended attribute's value; each charged one inode and the bytes of every
// block that it names.
#pragma once

#include <ext2fs/ext2fs.h>

#include <string>

#include "owner_usage.hpp"
#include "quota_layout.hpp"

// Why the filesystem's usage is not counted at all (its allocation in clusters, or inodes that
// hold extended attributes' values, which the kernel charges by rules of their own): "" when
// it is.
std::string why_usage_is_not_counted(ext2_filsys fs);

// Counts into `usage` (empty at the call): "" when the whole filesystem was read, or why not.
std::string count_owner_usage(ext2_filsys fs, const quota_type& type, usage_by_owner& usage);

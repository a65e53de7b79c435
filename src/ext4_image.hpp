// The quota file inside an unmounted ext2/3/4 filesystem: one of the hidden quota inodes that
// the superblock names, read and written through e2fsprogs' own library (libext2fs) in place
// of a descriptor. Built only when the library was found.
#pragma once

#include <string_view>

// One of the quota inodes that a superblock names: user, group or project.
struct quota_inode_kind;

// The kind that -t names, exactly as typed ("user", "group" or "project"); nullptr for any
// other text.
const quota_inode_kind* find_quota_inode_kind(std::string_view type);

// Opens the filesystem in `image`, read-only when `read_only`, and makes its quota inode of
// that kind the quota file for every command. A failure ends the run through die, with the
// image untouched.
void open_image_quota_inode(const char* image, const quota_inode_kind& kind, bool read_only);

// Puts everything written on the image and lets go of the filesystem; a failure ends the run
// through die.
void close_image_quota_inode();

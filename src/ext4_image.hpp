// The quota file inside an unmounted ext2/3/4 filesystem: one of the hidden quota inodes that
// the superblock names, read and written through e2fsprogs' own library (libext2fs) in place
// of a descriptor. Built only when the library was found.
#pragma once

#include <string>
#include <string_view>

#include "owner_usage.hpp"

// One of the quota inodes that a superblock names: user, group or project.
struct quota_inode_kind;

// The kind that -t names, exactly as typed ("user", "group" or "project"); nullptr for any
// other text.
const quota_inode_kind* find_quota_inode_kind(std::string_view type);

// Opens the filesystem in `image`, read-only when `read_only`, and makes its quota inode of
// that kind the quota file for every command. A failure ends the run through die, with the
// image untouched. The inode must be the one reserved for the kind (any regular file past the
// reserved inodes for project quota), and every block that its map names must be its own:
// inside the filesystem, in use, no metadata, named once. A read-write open refuses a bad
// mapping; a read-only one warns once and never reads the blocks mapped badly. A read-write
// open holds an advisory lock on the image until the process ends.
void open_image_quota_inode(const char* image, const quota_inode_kind& kind, bool read_only);

// The same open, giving the line that die would print instead of ending the run: "" when
// the quota inode is open. For callers that must go on, as the fuzz target.
std::string try_open_image_quota_inode(const char* image, const quota_inode_kind& kind,
                                       bool read_only);

// Puts everything written on the image and lets go of the filesystem; a failure ends the run
// through die.
void close_image_quota_inode();

// The same close, giving the library's failure code (0 when all went well).
int close_image_quota_inode_or_error();

// Whether a quota inode is open (between the open and the close).
bool image_quota_inode_is_open();

// Counts what the open filesystem holds for each owner of the open quota inode's type, in one
// scan of every inode: "" when everything was read, or why not (`usage` is then partial).
std::string count_image_usage(usage_by_owner& usage);
// Why the open filesystem's usage is not counted at all (why_usage_is_not_counted): "" when it
// is.
std::string image_usage_not_counted();

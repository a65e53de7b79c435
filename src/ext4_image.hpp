// The quota file inside an unmounted ext2/3/4 filesystem: one of the hidden quota inodes that
// the superblock names, read and written through e2fsprogs' own library (libext2fs) in place
// of a descriptor. Built only when the library was found.
#pragma once

#include "quota_source.hpp"

struct quota_type;

// The version of the libext2fs that the run is linked with, as the library says it ("1.47.0").
const char* ext2fs_library_version();

// Opens the filesystem in `image`, read-only when `read_only`, and gives its quota inode of
// `type` as a source; a failure leaves the image untouched and comes back as its line. The
// inode must be the one reserved for the type (any regular file past the reserved inodes for
// project quota), and every block that its map names must be its own: inside the filesystem,
// in use, no metadata, named once. A read-write open refuses a bad mapping; a read-only one
// warns once and never reads the blocks mapped badly. A read-write open holds an advisory lock
// on the image until the source is closed. Each source holds a filesystem handle of its own,
// so that a second one, read-only, may be open beside the session's.
source_open_result open_image_source(const char* image, const quota_type& type, bool read_only);

// rebuild: a fresh, consistent copy of the open quota file, written to a new file.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "command_args.hpp"

// rebuild <path> [user|group|project] [0|1]: writes every entry that dump lists, one per id,
// into a new file at <path> with the format's own allocation; the open file is only read.
void rebuild_file(field_list fields);

// Where rebuild makes the new file: in the file system, unless a test harness put another
// place in its place (so that a fuzzed session cannot leave files behind).
struct new_file_backend {
    int (*create)(const char* path);  // as open with O_WRONLY|O_CREAT|O_EXCL: a descriptor, or -1
    int (*remove)(const char* path);  // as unlink: 0, or -1
    // as pwrite: the bytes written, or -1
    ssize_t (*write)(int descriptor, const void* bytes, std::size_t size, off_t position);
    // 0 when `path` still names the file open as `descriptor` (the same device and inode),
    // ESTALE when it names another file, or the errno of the failure to look (ENOENT when
    // nothing is there). nullptr: nothing to look at.
    int (*names_file)(int descriptor, const char* path);
};
// Replaces the file system backend (nullptr puts it back).
void use_new_file_backend(const new_file_backend* backend);

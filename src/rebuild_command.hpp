// rebuild: a fresh, consistent copy of the open quota file, written to a new file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "command_args.hpp"
#include "json_lines.hpp"
#include "quota_rebuild.hpp"
#include "quota_tree.hpp"

// rebuild <path> [user|group|project] [0|1]: writes every entry that dump lists, one per id,
// into a new file at <path> with the format's own allocation; the open file is only read.
void rebuild_file(field_list fields);

// Where rebuild makes the new file: in the file system, unless a test harness put another
// place in its place (so that a fuzzed session cannot leave files behind).
struct new_file_backend {
    int (*create)(const char* path);  // as open with O_RDWR|O_CREAT|O_EXCL: a descriptor, or -1
    int (*remove)(const char* path);  // as unlink: 0, or -1
    // as pwrite: the bytes written, or -1
    ssize_t (*write)(int descriptor, const void* bytes, std::size_t size, off_t position);
};
// Replaces the file system backend (nullptr puts it back).
void use_new_file_backend(const new_file_backend* backend);
// Where new files are made now: the file system, or the harness's place.
const new_file_backend& new_file_place();

// The pieces of rebuild that repair shares, so that both write the same file.

// The open file as rebuild reads it, and the new file's block 0.
struct rebuild_source {
    tree_file file;
    new_file_header header;
};

// Checks the fields of "<path> [user|group|project] [0|1]" and reads the open file's header
// and base information as rebuild takes them; nullopt after saying why.
std::optional<rebuild_source> open_rebuild_source(field_list fields);

// The entries that the new file holds, one per id in ascending id order; each entry left out
// gets its line as it is found.
struct rebuild_selection {
    std::vector<entry_position> entries;
    entry_walk_counts reached;
    std::uint64_t left_out;
};
rebuild_selection select_rebuild_entries(const tree_file& file);

// Where write_rebuilt_file reads the kept entries again, and how it names its failures.
struct rebuilt_file_io {
    int (*read_block)(std::uint32_t block, block_bytes& bytes);  // 0, or an error number
    const char* (*read_error_text)(int err);
    const char* write_failure;  // "Can't write the new file"
    const char* (*write_error_text)(int err);
};

// Reads each kept entry again at its place and hands it to the writer, then finishes the
// new file. Returns false after printing the start of the line that says why it stopped
// ("...: <reason>; "), for the caller to end.
bool write_rebuilt_file(const tree_file& file, const std::vector<entry_position>& entries,
                        quota_tree_writer& writer, const rebuilt_file_io& io);

// Rebuild's counts as members of its object under -j: entries, blocks, left_out and
// blocks_not_read.
json_object& add_rebuild_counts(json_object& object, const tree_file& file,
                                const rebuild_selection& kept, std::uint32_t blocks);

// Rebuild's last line, without its line end: what was written, left out and not read.
void print_rebuild_summary(const tree_file& file, const rebuild_selection& kept,
                           std::uint32_t blocks);

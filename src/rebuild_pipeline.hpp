// The rebuild pipeline: the open file as rebuild reads it, the selection of its entries with
// the salvage of the blocks that the tree does not reach, the writing of the new file, and
// the summary. rebuild, repair, convert and map stand on it; it includes no command's header.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_args.hpp"
#include "quota_rebuild.hpp"
#include "quota_tree.hpp"
#include "quota_source.hpp"

// Where rebuild makes the new file: in the file system, unless a test harness put another
// place in its place (so that a fuzzed session cannot leave files behind).
struct new_file_backend {
    int (*create)(const char* path);  // as open with O_RDWR|O_CREAT|O_EXCL: a descriptor, or -1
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
// Where new files are made now: the file system, or the harness's place.
const new_file_backend& new_file_place();

// The pieces of rebuild that repair shares, so that both write the same file.

// The open file as rebuild reads it, and the new file's block 0.
struct rebuild_source {
    tree_file file;
    new_file_header header;
    std::int64_t size;                // of the open file, for the salvage of its last block
    std::uint64_t first_free_block;   // the head of the free-block list, which salvage follows
};

// Checks the fields of "<path> [user|group|project] [0|1]" and reads the open file's header
// and base information as rebuild takes them; nullopt after saying why. What was not typed
// comes from the header, unless the rest of the file contradicts it: the version that the
// entries show, "Blocks" that covers the blocks the tree uses; under -t, the type is -t's,
// and another typed is refused. A version that finds fewer entries than the other is refused
// too, naming the arguments of `command` that keep them.
std::optional<rebuild_source> open_rebuild_source(quota_source& source, field_list fields,
                                                  std::string_view command);

// Where a new file typed as `typed` goes (rebuild's file, repair's backup): `typed`, or a
// name inside the directory that it names (given_file.hpp), for the type of `source`; `image`
// under -t.
std::string new_file_path_for(std::string_view typed, const rebuild_source& source, bool image);
// The same, with `hint` saying what to type for an unknown header.
std::optional<rebuild_source> open_rebuild_source(quota_source& source, field_list fields,
                                                  std::string_view command, std::string_view hint);

// The first look at the open file: the walk, whose entries go to `writer` while their ids
// ascend, then the salvage of the blocks that the tree does not reach.
struct first_look {
    streamed_entries streamed;
    salvage salvaged;
    // The writer got every entry that the new file holds, and nothing else.
    bool wrote_all() const {
        return streamed.ascending && salvaged.entries.empty() && streamed.missing.empty();
    }
};
first_look look_at_entries(const rebuild_source& source, quota_tree_writer& writer,
                           stream_choice choice);

// The selection of a look whose writer got every entry (wrote_all).
rebuild_selection streamed_selection(const first_look& look);

// Otherwise: the entries that the tree reaches, listed again by position, and the salvaged
// ones, one per id in ascending id order (keep_one_entry_per_id); each entry left out gets its
// line as it is found, then each id that the tree names and no entry kept gives back.
std::vector<entry_position> select_sorted_entries(const rebuild_source& source,
                                                  const first_look& look, rebuild_selection& kept);

// Hands each block of the file in `source` that could not be read to the sink, once, marks
// the command failed when there is one, and returns how many there were.
std::uint64_t report_unreadable_blocks(const quota_source& source, const rebuild_selection& kept);

// Where write_rebuilt_file reads the kept entries again, and how it names its failures.
struct rebuilt_file_io {
    // 0, or an error number; `length` the bytes read, less than a block only for the file's
    // partial last block, whose whole entries salvage keeps.
    std::function<int(std::uint32_t block, block_bytes& bytes, std::size_t& length)> read_block;
    std::function<const char*(int err)> read_error_text;
    const char* write_failure;  // "Can't write the new file"
    std::function<const char*(int err)> write_error_text;
};

// Reads each kept entry again at its place and hands it to the writer, then finishes the
// new file. Returns false after printing the start of the line that says why it stopped
// ("...: <reason>; "), for the caller to end.
bool write_rebuilt_file(const tree_file& file, const std::vector<entry_position>& entries,
                        quota_tree_writer& writer, const rebuilt_file_io& io);
// The same for the data blocks of an ascending walk (first_look::streamed.blocks), read again
// in the order listed.
bool write_listed_blocks(const tree_file& file, const std::vector<listed_block>& blocks,
                         quota_tree_writer& writer, const rebuilt_file_io& io);

// How rebuild reads the open file in `source` again, and names its failures.
rebuilt_file_io open_file_io(quota_source& source);

// Makes the new file at `path` as rebuild does: creates it (never over an existing file),
// has `write` fill it (false after printing the start of the line that says why it stopped),
// syncs it, checks that the path still names it and closes it. After any failure the partial
// file is removed and the line ends: false.
bool make_new_file(const std::string& path, const std::function<bool(int descriptor)>& write);
// The sink of a new file made so, which writes its runs of blocks at their places in the
// background while the walk goes on.
std::unique_ptr<block_sink> make_new_file_sink(int descriptor);
// Fills the new file `out` as rebuild does: from what the walk lists as it comes, when its ids
// ascend and nothing is salvaged; otherwise, from the start again, from the entries sorted by
// id, each read again at its place. `kept` and `blocks` say what it holds. False after
// printing the start of the line that says why it stopped.
bool write_new_file(const rebuild_source& source, int out, const rebuilt_file_io& io,
                    rebuild_selection& kept, std::uint32_t& blocks);

// When anything was left out, what the kernel does about it, for the summary's record; ""
// when nothing was.
std::string left_out_effect(const rebuild_selection& kept);

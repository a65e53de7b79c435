// The open quota file: the one place that reads and writes it. Every access is positioned
// at a byte that the caller names, so no command depends on where another left the file
// offset. The file is a descriptor (a plain file or device) unless a start-up option put
// another backend in its place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Positions are 64-bit on every build, 32-bit ones included.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// The open quota file's descriptor; main opens it before the loop and closes it after.
extern int fd;

// Closes the descriptor. When a write put anything into a regular file, its bytes are synced
// to disk first: 0, or the errno of the sync or close that failed. Nothing else fails (a
// device or /dev/zero is closed as it was opened, unexamined).
int close_quota_file();

// Whole blocks that a backend keeps mapped past the size that the file's owner records, as a
// filesystem may map blocks past an inode's size field. Their bytes belong to the file: its
// size (quota_file_size) reaches the end of the last of them, and reads and writes reach them.
struct blocks_past_size {
    std::uint64_t count = 0;       // 0: none
    std::uint32_t block_size = 0;  // the bytes of each: the backend's block, not a quota block
    std::uint64_t recorded_size = 0;  // the size that the owner records (the inode's size field)
};

// How the quota file is reached. Each call behaves as pread/pwrite/fstat do: a count of
// bytes, or -1 with errno set.
// A stretch of the file, [start, end) in bytes; a start at the largest position: none left.
struct data_stretch {
    std::int64_t start, end;
};

struct quota_file_backend {
    ssize_t (*read)(void* buffer, std::size_t size, std::int64_t position);
    ssize_t (*write)(const void* bytes, std::size_t size, std::int64_t position);
    // The file's size in bytes, or -1 with errno set.
    std::int64_t (*size)();
    // The text for a failure number that a call above left in errno: a backend may fail with
    // numbers of its own besides the platform's. nullptr: the platform's text (strerror).
    const char* (*error_text)(int err);
    // The blocks that the backend maps past the size. nullptr: none, as for a descriptor.
    blocks_past_size (*past_size)() = nullptr;
    // The next stretch at or after a position that is not a hole. nullptr: the backend knows
    // of no holes, and everything from the position on may hold bytes.
    data_stretch (*next_data)(std::int64_t position) = nullptr;
};

// Replaces the descriptor backend (nullptr puts it back).
void use_quota_file_backend(const quota_file_backend* backend);

struct io_result {
    std::size_t done;  // bytes read or written before the end of the file or the failure
    int error;         // 0 unless the call failed
};

// Reads until `size` bytes, the end of the file, or a failure (EINTR is retried).
io_result read_at(unsigned char* buffer, std::size_t size, std::int64_t position);

// One write call at `position`, made again only when a signal interrupted it before it
// wrote anything.
io_result write_at(const unsigned char* bytes, std::size_t size, std::int64_t position);

struct size_result {
    std::int64_t size;
    int error;  // 0 unless the size could not be had
};

// The size of the quota file: the length of a regular file, the end of a device.
size_result quota_file_size();

// The blocks that the open file's backend maps past its size (none for a plain file).
blocks_past_size quota_file_blocks_past_size();

// The text for an `error` of the calls above, as the backend that failed names it.
const char* quota_file_error_text(int error);

// The quota type that the open file must hold whatever its header says (under -t, the
// type that -t names); nullptr: the header's, whatever it is.
struct quota_type;
const quota_type* quota_file_type();
void name_quota_file_type(const quota_type* type);

// The next stretch of the file at or after `position` that may hold bytes other than 0,
// [start, end): past the holes of a sparse plain file or of the quota inode, and from
// `position` to the end of everything wherever that cannot be known (a device, a failure to
// look).
data_stretch quota_file_next_data(std::int64_t position);

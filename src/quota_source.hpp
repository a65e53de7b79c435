// The open quota file as an object: the one way that the commands read and write it. Every
// access is positioned at a byte that the caller names, so no command depends on where another
// left a file offset. Three kinds: a descriptor (a plain file or a device), the quota inode of
// an ext4 image (ext4_image.hpp), and bytes in memory (memory_source.hpp). The session owns the
// source that start-up opened and hands it to each command; a command may open another,
// read-only, beside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "owner_usage.hpp"

// Positions are 64-bit on every build, 32-bit ones included.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

struct quota_type;

// Whole blocks that a source keeps mapped past the size that the file's owner records, as a
// filesystem may map blocks past an inode's size field. Their bytes belong to the file: its
// size reaches the end of the last of them, and reads and writes reach them.
struct blocks_past_size {
    std::uint64_t count = 0;          // 0: none
    std::uint32_t block_size = 0;     // the bytes of each: the source's block, not a quota block
    std::uint64_t recorded_size = 0;  // the size that the owner records (the inode's size field)
};

// A stretch of the file, [start, end) in bytes; a start at the largest position: none left.
struct data_stretch {
    std::int64_t start, end;
};

constexpr std::int64_t end_of_everything = std::numeric_limits<std::int64_t>::max();

// What moves whenever a regular file's bytes change: its size and its change time.
struct file_stamp {
    std::int64_t size;
    std::int64_t changed_seconds;
    std::int64_t changed_nanoseconds;

    bool operator==(const file_stamp&) const = default;
};

class quota_source {
public:
    virtual ~quota_source() = default;

    // As pread and pwrite: a count of bytes, or -1 with errno set. The helpers below
    // (read_at, write_at) are what callers use.
    virtual ssize_t read(void* buffer, std::size_t size, std::int64_t position) = 0;
    virtual ssize_t write(const void* bytes, std::size_t size, std::int64_t position) = 0;
    // The file's size in bytes, or -1 with errno set.
    virtual std::int64_t size() = 0;
    // The text for a failure number that a call of this source gave: a source may fail with
    // numbers of its own besides the platform's.
    virtual const char* error_text(int error) const;
    // The blocks that the source maps past its size; none for a plain file.
    virtual blocks_past_size past_size() const { return {}; }
    // The next stretch at or after `position` that may hold bytes other than 0, [start, end):
    // past the holes of a sparse file, and from `position` to the end of everything wherever
    // that cannot be known.
    virtual data_stretch next_data(std::int64_t position) { return {position, end_of_everything}; }
    // The quota type that the file must hold whatever its header says (the quota inode's
    // type); nullptr: the header's, whatever it is.
    virtual const quota_type* required_type() const { return nullptr; }
    // The file's stamp, for a regular file that changes only by moving it; none for a device,
    // a file inside another, bytes in memory, or when it cannot be had.
    virtual std::optional<file_stamp> stamp() { return std::nullopt; }
    // A command of the session begins (session_cache.hpp): a source that keeps the file's
    // bytes across commands makes sure that they are still the file's.
    virtual void begin_command() {}

    // Rewriting the file whole (repair, restore, a set that grows the file): writes that may
    // reach past its end, then its new size, with every byte made to last. Each gives 0 or an
    // error number that error_text names. A caller holds the signals that end a session
    // (interrupts.hpp) from its first write to the end.
    // Makes sure that a file of `size` bytes will fit before anything is written (ENOSPC when
    // the room is not there). Only the stretches `written` will hold bytes (all of the file
    // when there are none), the rest being cleared.
    virtual int reserve_rewrite(std::int64_t size, std::span<const data_stretch> written) = 0;
    // Writes all of the bytes at `position`, growing the file as needed.
    virtual int rewrite_at(const unsigned char* bytes, std::size_t size, std::int64_t position) = 0;
    // Makes `size` bytes at `position` read as zeros: a hole where the file can have one,
    // zeros written otherwise.
    virtual int clear_rewrite(std::int64_t position, std::int64_t size) = 0;
    // Sets the file's size to `size`, giving back what lies past it, and makes every byte
    // written last.
    virtual int finish_rewrite(std::int64_t size) = 0;
    // After a failed write: makes what was written last as it stands, the size as the writes
    // left it.
    virtual int abandon_rewrite() = 0;

    // Whether the source lies in a filesystem whose owners' usage it can count (an ext4
    // image); why that usage is not counted at all, whatever its inodes hold ("" when it is);
    // and the count, into `usage` (empty at the call): "" when everything was read, or why
    // not (`usage` is then partial).
    virtual bool holds_filesystem() const { return false; }
    virtual std::string usage_not_counted() const { return ""; }
    virtual std::string count_owner_usage(usage_by_owner& usage);

    // Puts everything written where it lasts and lets go of the file: "" when all went well,
    // or the line that says what failed. Called once; the destructor lets go of a source that
    // was never closed.
    virtual std::string close() = 0;
};

struct io_result {
    std::size_t done;  // bytes read or written before the end of the file or the failure
    int error;         // 0 unless the call failed
};

// Reads until `size` bytes, the end of the file, or a failure (EINTR is retried).
io_result read_at(quota_source& source, unsigned char* buffer, std::size_t size,
                  std::int64_t position);

// One write call at `position`, made again only when a signal interrupted it before it
// wrote anything.
io_result write_at(quota_source& source, const unsigned char* bytes, std::size_t size,
                   std::int64_t position);

struct size_result {
    std::int64_t size;
    int error;  // 0 unless the size could not be had
};

// The size of the file: the length of a regular file, the end of a device.
size_result source_size(quota_source& source);

// A plain file or a device, through its descriptor.
class descriptor_source : public quota_source {
public:
    // Takes the descriptor over: the source closes it.
    explicit descriptor_source(int descriptor) : fd_(descriptor) {}
    ~descriptor_source() override;
    descriptor_source(const descriptor_source&) = delete;
    descriptor_source& operator=(const descriptor_source&) = delete;

    ssize_t read(void* buffer, std::size_t size, std::int64_t position) override;
    ssize_t write(const void* bytes, std::size_t size, std::int64_t position) override;
    std::int64_t size() override;
    data_stretch next_data(std::int64_t position) override;
    std::optional<file_stamp> stamp() override;
    int reserve_rewrite(std::int64_t size, std::span<const data_stretch> written) override;
    int rewrite_at(const unsigned char* bytes, std::size_t size, std::int64_t position) override;
    int clear_rewrite(std::int64_t position, std::int64_t size) override;
    int finish_rewrite(std::int64_t size) override;
    int abandon_rewrite() override;
    // When a write put anything into a regular file, its bytes are synced to disk first. A
    // device or /dev/zero is closed as it was opened, unexamined.
    std::string close() override;

protected:
    int descriptor() const { return fd_; }

private:
    int reserve_range(std::int64_t position, std::int64_t size);
    int fd_;
    bool anything_written_ = false;  // so that closing must make the bytes last
};

// What an open comes to: the source, or the line that says why there is none.
struct source_open_result {
    std::unique_ptr<quota_source> source;
    std::string failure;  // "" when `source` is open

    bool ok() const { return source != nullptr; }
};

// Never lets a file that the run opens take a standard descriptor that the caller left
// closed: prompts would be written into it, or its bytes read as commands. Returns the
// descriptor, or -1 with errno set.
int off_standard_descriptors(int opened);

// Writes zeros over `size` bytes at `position` through `write`, for a source that has no
// holes to make.
template <class write_function>
int write_zeros(write_function&& write, std::int64_t position, std::int64_t size) {
    constexpr std::int64_t piece = 64 * 1024;
    const std::string zeros(static_cast<std::size_t>(size < piece ? size : piece), '\0');
    const auto* bytes = reinterpret_cast<const unsigned char*>(zeros.data());
    for (std::int64_t done = 0; done < size;) {
        const std::int64_t n = size - done < piece ? size - done : piece;
        if (const int err = write(bytes, static_cast<std::size_t>(n), position + done)) return err;
        done += n;
    }
    return 0;
}

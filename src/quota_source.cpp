// Positioned reads and writes through a source, the descriptor's source, and the open that
// picks the kind.
#include "quota_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "output.hpp"

const char* quota_source::error_text(int error) const { return std::strerror(error); }

std::string quota_source::count_owner_usage(usage_by_owner&) { return "no filesystem"; }

io_result read_at(quota_source& source, unsigned char* buffer, std::size_t size,
                  std::int64_t position) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            source.read(buffer + got, size - got, position + static_cast<std::int64_t>(got));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return {got, err};
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return {got, 0};
}

io_result write_at(quota_source& source, const unsigned char* bytes, std::size_t size,
                   std::int64_t position) {
    for (;;) {
        const ssize_t n = source.write(bytes, size, position);
        if (n >= 0) return {static_cast<std::size_t>(n), 0};
        const int err = errno;
        if (err != EINTR) return {0, err};
    }
}

size_result source_size(quota_source& source) {
    const std::int64_t size = source.size();
    if (size < 0) {
        const int err = errno;
        return {0, err};
    }
    return {size, 0};
}

// The descriptor's source.

namespace {

bool is_regular_file(int descriptor) {
    struct stat st;
    return ::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

descriptor_source::~descriptor_source() {
    if (fd_ >= 0) ::close(fd_);
}

ssize_t descriptor_source::read(void* buffer, std::size_t size, std::int64_t position) {
    return ::pread(fd_, buffer, size, position);
}

ssize_t descriptor_source::write(const void* bytes, std::size_t size, std::int64_t position) {
    const ssize_t n = ::pwrite(fd_, bytes, size, position);
    if (n > 0) anything_written_ = true;
    return n;
}

std::int64_t descriptor_source::size() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return st.st_size;
    // A device has no length in fstat; its end is where a seek to the end lands. No
    // command depends on the file offset, so moving it is harmless.
    return ::lseek(fd_, 0, SEEK_END);
}

std::optional<file_stamp> descriptor_source::stamp() {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file_stamp{st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

data_stretch descriptor_source::next_data(std::int64_t position) {
    const off_t data = ::lseek(fd_, position, SEEK_DATA);
    if (data < 0) {
        // ENXIO: nothing but a hole from there to the end.
        return errno == ENXIO ? data_stretch{end_of_everything, end_of_everything}
                              : data_stretch{position, end_of_everything};
    }
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    return {std::max<std::int64_t>(data, position), hole > data ? hole : end_of_everything};
}

// Space for the blocks of a regular file that will grow, taken before its first byte
// changes; the size stays as it is. A file system that cannot reserve is left to fail
// the write itself.
int descriptor_source::reserve_range(std::int64_t position, std::int64_t size) {
    for (;;) {
        if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, position, size) == 0) return 0;
        const int err = errno;
        if (err == EINTR) continue;
        return err == EOPNOTSUPP || err == ENOSYS ? 0 : err;
    }
}

// Only the stretches that will hold bytes: a sparse file stays sparse.
int descriptor_source::reserve_rewrite(std::int64_t size, std::span<const data_stretch> written) {
    if (!is_regular_file(fd_) || size == 0) return 0;
    if (written.empty()) return reserve_range(0, size);
    for (const data_stretch& s : written)
        if (const int err = reserve_range(s.start, s.end - s.start)) return err;
    return 0;
}

int descriptor_source::rewrite_at(const unsigned char* bytes, std::size_t size,
                                  std::int64_t position) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n =
            ::pwrite(fd_, bytes + done, size - done, position + static_cast<std::int64_t>(done));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return err;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A hole in a regular file, where its file system makes one; zeros written elsewhere.
int descriptor_source::clear_rewrite(std::int64_t position, std::int64_t size) {
    if (size == 0) return 0;
    if (is_regular_file(fd_)) {
        for (;;) {
            if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, position, size) == 0)
                return 0;
            if (errno != EINTR) break;
        }
        if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    }
    return write_zeros([this](const unsigned char* bytes, std::size_t n,
                              std::int64_t at) { return rewrite_at(bytes, n, at); },
                       position, size);
}

// A device keeps its size; a regular file is cut to the new one (reserved blocks past it
// go too). Only a regular file must be synced: a device or /dev/zero that cannot is no
// failure.
int descriptor_source::finish_rewrite(std::int64_t size) {
    if (!is_regular_file(fd_)) {
        ::fsync(fd_);
        return 0;
    }
    if (::ftruncate(fd_, size) != 0) return errno;
    return ::fsync(fd_) == 0 ? 0 : errno;
}

int descriptor_source::abandon_rewrite() {
    return ::fsync(fd_) == 0 || !is_regular_file(fd_) ? 0 : errno;
}

std::string descriptor_source::close() {
    const bool written = anything_written_;
    anything_written_ = false;
    const bool synced = written && is_regular_file(fd_);
    int err = 0;
    if (synced && ::fsync(fd_) != 0) err = errno;
    // Linux releases the descriptor even when close fails; EINTR loses nothing once the
    // bytes are synced.
    if (::close(fd_) != 0 && synced && err == 0 && errno != EINTR) err = errno;
    fd_ = -1;
    return err == 0 ? "" : format_text("Can't write the file: %s\n", std::strerror(err));
}

// The open.

int off_standard_descriptors(int opened) {
    if (opened < 0 || opened > STDERR_FILENO) return opened;
    const int moved = ::fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(opened);
    errno = err;
    return moved;
}

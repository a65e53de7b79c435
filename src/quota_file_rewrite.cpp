// The descriptor's rewriter, and the switch to another backend's.
#include "quota_file_rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "quota_file.hpp"

namespace {

bool is_regular_file(int descriptor) {
    struct stat st;
    return ::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode);
}

// Space for the blocks of a regular file that will grow, taken before its first byte
// changes; the size stays as it is. A file system that cannot reserve is left to fail
// the write itself.
int reserve_range(std::int64_t position, std::int64_t size) {
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, position, size) == 0) return 0;
        const int err = errno;
        if (err == EINTR) continue;
        return err == EOPNOTSUPP || err == ENOSYS ? 0 : err;
    }
}

// Only the stretches that will hold bytes: a sparse file stays sparse.
int reserve_descriptor(std::int64_t size, std::span<const data_stretch> written) {
    if (!is_regular_file(fd) || size == 0) return 0;
    if (written.empty()) return reserve_range(0, size);
    for (const data_stretch& s : written)
        if (const int err = reserve_range(s.start, s.end - s.start)) return err;
    return 0;
}

int write_descriptor(const unsigned char* bytes, std::size_t size, std::int64_t position) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n =
            ::pwrite(fd, bytes + done, size - done, position + static_cast<std::int64_t>(done));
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
int clear_descriptor(std::int64_t position, std::int64_t size) {
    if (size == 0) return 0;
    if (is_regular_file(fd)) {
        for (;;) {
            if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, position, size) == 0)
                return 0;
            if (errno != EINTR) break;
        }
        if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    }
    return write_zeros(write_descriptor, position, size);
}

// A device keeps its size; a regular file is cut to the new one (reserved blocks past it
// go too). Only a regular file must be synced: a device or /dev/zero that cannot is no
// failure.
int finish_descriptor(std::int64_t size) {
    if (!is_regular_file(fd)) {
        ::fsync(fd);
        return 0;
    }
    if (::ftruncate(fd, size) != 0) return errno;
    return ::fsync(fd) == 0 ? 0 : errno;
}

int abandon_descriptor() { return ::fsync(fd) == 0 || !is_regular_file(fd) ? 0 : errno; }

constexpr quota_file_rewriter descriptor_rewriter{reserve_descriptor, write_descriptor,
                                                  clear_descriptor, finish_descriptor,
                                                  abandon_descriptor};
const quota_file_rewriter* rewriter = &descriptor_rewriter;

}  // namespace

void use_quota_file_rewriter(const quota_file_rewriter* replacement) {
    rewriter = replacement != nullptr ? replacement : &descriptor_rewriter;
}

int reserve_rewrite(std::int64_t size, std::span<const data_stretch> written) {
    return rewriter->reserve(size, written);
}

int rewrite_at(const unsigned char* bytes, std::size_t size, std::int64_t position) {
    return rewriter->write(bytes, size, position);
}

int clear_rewrite(std::int64_t position, std::int64_t size) {
    return rewriter->clear(position, size);
}

int write_zeros(int (*write)(const unsigned char*, std::size_t, std::int64_t),
                std::int64_t position, std::int64_t size) {
    constexpr std::int64_t piece = 64 * 1024;
    const std::vector<unsigned char> zeros(static_cast<std::size_t>(std::min(size, piece)));
    for (std::int64_t done = 0; done < size;) {
        const std::int64_t n = std::min(size - done, piece);
        if (const int err = write(zeros.data(), static_cast<std::size_t>(n), position + done))
            return err;
        done += n;
    }
    return 0;
}

int finish_rewrite(std::int64_t size) { return rewriter->finish(size); }

int abandon_rewrite() { return rewriter->abandon(); }


// The descriptor's rewriter, and the switch to another backend's.
#include "quota_file_rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quota_file.hpp"

namespace {

bool is_regular_file(int descriptor) {
    struct stat st;
    return ::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode);
}

// Space for the blocks of a regular file that will grow, taken before its first byte
// changes; the size stays as it is. A file system that cannot reserve is left to fail
// the write itself.
int reserve_descriptor(std::int64_t size) {
    if (!is_regular_file(fd) || size == 0) return 0;
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
        const int err = errno;
        if (err == EINTR) continue;
        return err == EOPNOTSUPP || err == ENOSYS ? 0 : err;
    }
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
                                                  finish_descriptor, abandon_descriptor};
const quota_file_rewriter* rewriter = &descriptor_rewriter;

}  // namespace

void use_quota_file_rewriter(const quota_file_rewriter* replacement) {
    rewriter = replacement != nullptr ? replacement : &descriptor_rewriter;
}

int reserve_rewrite(std::int64_t size) { return rewriter->reserve(size); }

int rewrite_at(const unsigned char* bytes, std::size_t size, std::int64_t position) {
    return rewriter->write(bytes, size, position);
}

int finish_rewrite(std::int64_t size) { return rewriter->finish(size); }

int abandon_rewrite() { return rewriter->abandon(); }


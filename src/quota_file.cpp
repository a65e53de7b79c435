// Positioned reads and writes of the quota file, through its descriptor or the backend that
// a start-up option put in its place.
#include "quota_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>


int fd = -1;

namespace {

ssize_t read_descriptor(void* buffer, std::size_t size, std::int64_t position) {
    return ::pread(fd, buffer, size, position);
}

ssize_t write_descriptor(const void* bytes, std::size_t size, std::int64_t position) {
    return ::pwrite(fd, bytes, size, position);
}

std::int64_t size_of_descriptor() {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return st.st_size;
    // A device has no length in fstat; its end is where a seek to the end lands. No
    // command depends on the file offset, so moving it is harmless.
    return ::lseek(fd, 0, SEEK_END);
}

constexpr quota_file_backend descriptor_backend{read_descriptor, write_descriptor,
                                                size_of_descriptor, nullptr};
const quota_file_backend* backend = &descriptor_backend;
// Whether a write put any byte into the file, so that closing it must make them last.
bool anything_written = false;

}  // namespace

void use_quota_file_backend(const quota_file_backend* replacement) {
    backend = replacement != nullptr ? replacement : &descriptor_backend;
}

io_result read_at(unsigned char* buffer, std::size_t size, std::int64_t position) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            backend->read(buffer + got, size - got, position + static_cast<std::int64_t>(got));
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

io_result write_at(const unsigned char* bytes, std::size_t size, std::int64_t position) {
    for (;;) {
        const ssize_t n = backend->write(bytes, size, position);
        if (n > 0) anything_written = true;
        if (n >= 0) return {static_cast<std::size_t>(n), 0};
        const int err = errno;
        if (err != EINTR) return {0, err};
    }
}

size_result quota_file_size() {
    const std::int64_t size = backend->size();
    if (size < 0) {
        const int err = errno;
        return {0, err};
    }
    return {size, 0};
}

blocks_past_size quota_file_blocks_past_size() {
    return backend->past_size != nullptr ? backend->past_size() : blocks_past_size{};
}

namespace {
const quota_type* named_type = nullptr;
}  // namespace

const quota_type* quota_file_type() { return named_type; }
void name_quota_file_type(const quota_type* type) { named_type = type; }

const char* quota_file_error_text(int error) {
    return backend->error_text != nullptr ? backend->error_text(error) : std::strerror(error);
}

int close_quota_file() {
    const bool written = anything_written;
    anything_written = false;
    struct stat st;
    const bool synced = written && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int err = 0;
    if (synced && ::fsync(fd) != 0) err = errno;
    // Linux releases the descriptor even when close fails; EINTR loses nothing once the
    // bytes are synced.
    if (::close(fd) != 0 && synced && err == 0 && errno != EINTR) err = errno;
    fd = -1;
    return err;
}

data_stretch quota_file_next_data(std::int64_t position) {
    constexpr std::int64_t everything = std::numeric_limits<std::int64_t>::max();
    if (backend != &descriptor_backend)
        return backend->next_data != nullptr ? backend->next_data(position)
                                             : data_stretch{position, everything};
    const off_t data = ::lseek(fd, position, SEEK_DATA);
    if (data < 0) {
        // ENXIO: nothing but a hole from there to the end.
        return errno == ENXIO ? data_stretch{everything, everything}
                              : data_stretch{position, everything};
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    return {std::max<std::int64_t>(data, position), hole > data ? hole : everything};
}

/*
 * Serves positioned reads and writes from one string that is the whole file. Rewrites change that
 * string at once: clear_rewrite passes its zeros through rewrite_at to write, and finish_rewrite
 * sets the final length. Reads and writes fail with -1 and errno, while the rewrite calls return
 * the error number.
 */
#include "memory_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

int memory_source::check_span(std::int64_t position, std::size_t size) {
    if (position < 0) return EINVAL;
    const std::string probe;
    // Subtracting after the first test cannot wrap, whereas position + size could.
    if (static_cast<std::uint64_t>(position) > probe.max_size() ||
        size > probe.max_size() - static_cast<std::uint64_t>(position))
        return EFBIG;
    return 0;
}

ssize_t memory_source::read(void* buffer, std::size_t size, std::int64_t position) {
    if (position < 0) {
        errno = EINVAL;
        return -1;
    }
    const auto at = static_cast<std::uint64_t>(position);
    if (at >= bytes.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(size, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, n);
    return static_cast<ssize_t>(n);
}

ssize_t memory_source::write(const void* data, std::size_t size, std::int64_t position) {
    if (!writable) {
        errno = EBADF;
        return -1;
    }
    if (const int err = check_span(position, size)) {
        errno = err;
        return -1;
    }
    const auto at = static_cast<std::size_t>(position);
    // An empty write past the end must not lengthen the file.
    if (size == 0) return 0;
    // Zeros fill a gap: 4 bytes written at 20 into 10 make 24, with 10 to 19 zero.
    if (bytes.size() < at + size) bytes.resize(at + size, '\0');
    std::memcpy(bytes.data() + at, data, size);
    return static_cast<ssize_t>(size);
}

// Only checks the length; no memory is set aside.
int memory_source::reserve_rewrite(std::int64_t size, std::span<const data_stretch>) {
    if (!writable) return EBADF;
    return size < 0 ? EINVAL : check_span(size, 0);
}

int memory_source::rewrite_at(const unsigned char* data, std::size_t size, std::int64_t position) {
    return write(data, size, position) < 0 ? errno : 0;
}

int memory_source::clear_rewrite(std::int64_t position, std::int64_t size) {
    return write_zeros([this](const unsigned char* data, std::size_t n,
                              std::int64_t at) { return rewrite_at(data, n, at); },
                       position, size);
}

int memory_source::finish_rewrite(std::int64_t size) {
    if (!writable) return EBADF;
    if (const int err = size < 0 ? EINVAL : check_span(size, 0)) return err;
    // Cuts off what lies past size, or adds zeros up to it.
    bytes.resize(static_cast<std::size_t>(size), '\0');
    return 0;
}

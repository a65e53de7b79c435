#include "memory_file.hpp"

#include <algorithm>
#include <cerrno>

ssize_t memory_quota_file::read(void* buffer, std::size_t size, std::int64_t position) {
    reads.push_back(position);
    const bool cut = cut_after_reads != 0 && reads.size() > cut_after_reads;
    if (cut) length = std::min(length, cut_size);
    // Past the end of a file cut meanwhile is where the reader had every right to read.
    if ((position < 0 || static_cast<std::uint64_t>(position) + size > length) && !cut)
        read_outside = true;
    // A read that covers the failing block is a read of it: once it fails, one that starts
    // there fails, and one that starts before it stops short of it.
    const std::int64_t failing_at = failing_block * 1024;
    if (failing_block >= 0 && position < failing_at + 1024 &&
        position + static_cast<std::int64_t>(size) > failing_at &&
        ++failing_block_reads >= fails_from_read) {
        if (position >= failing_at) {
            errno = EIO;
            return -1;
        }
        size = static_cast<std::size_t>(failing_at - position);
    }
    for (std::int64_t b = position / 1024; b * 1024 < position + static_cast<std::int64_t>(size);
         ++b)
        ++block_reads[b];
    const auto at = static_cast<std::uint64_t>(position);
    if (at >= length) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - at));
    auto* out = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0;
    return static_cast<ssize_t>(n);
}

blocks_past_size memory_quota_file::past_size() const {
    const std::uint64_t recorded =
        recorded_size < 0 ? length : static_cast<std::uint64_t>(recorded_size);
    return {mapped_past_size, mapped_block_size, recorded};
}

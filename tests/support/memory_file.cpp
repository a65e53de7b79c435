#include "memory_file.hpp"

#include <algorithm>
#include <cerrno>

#include "quota_file.hpp"

namespace {

memory_quota_file* current = nullptr;

ssize_t read_memory(void* buffer, std::size_t size, std::int64_t position) {
    current->reads.push_back(position);
    const bool cut = current->cut_after_reads != 0 && current->reads.size() > current->cut_after_reads;
    if (cut) current->size = std::min(current->size, current->cut_size);
    // Past the end of a file cut meanwhile is where the reader had every right to read.
    if ((position < 0 || static_cast<std::uint64_t>(position) + size > current->size) && !cut)
        current->read_outside = true;
    // A read that covers the failing block is a read of it: once it fails, one that starts
    // there fails, and one that starts before it stops short of it.
    const std::int64_t failing_at = current->failing_block * 1024;
    if (current->failing_block >= 0 && position < failing_at + 1024 &&
        position + static_cast<std::int64_t>(size) > failing_at &&
        ++current->failing_block_reads >= current->fails_from_read) {
        if (position >= failing_at) {
            errno = EIO;
            return -1;
        }
        size = static_cast<std::size_t>(failing_at - position);
    }
    for (std::int64_t b = position / 1024; b * 1024 < position + static_cast<std::int64_t>(size);
         ++b)
        ++current->block_reads[b];
    const auto at = static_cast<std::uint64_t>(position);
    if (at >= current->size) return 0;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, current->size - at));
    auto* out = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < n; ++i)
        out[i] =
            at + i < current->bytes.size() ? static_cast<unsigned char>(current->bytes[at + i]) : 0;
    return static_cast<ssize_t>(n);
}

ssize_t write_nothing(const void*, std::size_t, std::int64_t) {
    errno = EBADF;
    return -1;
}

std::int64_t size_of_memory() { return static_cast<std::int64_t>(current->size); }

blocks_past_size blocks_past_memory_size() {
    const std::uint64_t recorded = current->recorded_size < 0
                                       ? current->size
                                       : static_cast<std::uint64_t>(current->recorded_size);
    return {current->mapped_past_size, current->mapped_block_size, recorded};
}

constexpr quota_file_backend memory_backend{read_memory, write_nothing, size_of_memory, nullptr,
                                            blocks_past_memory_size};

}  // namespace

void use_memory_file(memory_quota_file* file) {
    current = file;
    use_quota_file_backend(file != nullptr ? &memory_backend : nullptr);
}

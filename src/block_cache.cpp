/*
 * Serves single blocks out of two buffered runs and refills the less recently used one on a miss.
 * A refill tries a long read first, sized by whether the miss continues the last long read, and
 * falls back to one block. It overwrites the run in place, so an earlier pointer may then show
 * another block.
 */
#include "block_cache.hpp"

#include <algorithm>
#include <cerrno>

#include "quota_source.hpp"

int read_file_block(quota_source& source, std::uint32_t block, block_bytes& bytes) {
    const io_result r = read_at(source, bytes.data(), bytes.size(), file_block_position(block));
    if (r.error != 0) return r.error;
    return r.done == bytes.size() ? 0 : ENODATA;
}

block_cache::block_cache(const tree_file& file)
    : source_(*file.source), whole_blocks_(file.whole_blocks) {}

const block_bytes* block_cache::read(std::uint32_t block, int& error) {
    ++clock_;
    run* oldest = &runs_[0];
    for (run& r : runs_) {
        if (block >= r.first && block - r.first < r.count) {
            r.last_use = clock_;
            return &r.bytes[block - r.first];
        }
        if (r.last_use < oldest->last_use) oldest = &r;
    }
    run& r = *oldest;
    r.first = block;
    // Emptied before its bytes are overwritten, so that after a failed read the run matches no
    // block.
    r.count = 0;
    r.last_use = clock_;
    // Kept from wrapping below zero: at or past the last whole block, the single read decides.
    const std::uint64_t left = whole_blocks_ > block ? whole_blocks_ - block : 0;
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(next_run_length(block), left));
    if (wanted > 1) {
        const io_result got =
            read_at(source_, reinterpret_cast<unsigned char*>(r.bytes.data()),
                    wanted * block_size, file_block_position(block));
        r.count = static_cast<std::uint32_t>(got.done / block_size);
        after_last_run_ = std::uint64_t{block} + r.count;
        if (r.count > 0) return &r.bytes[0];
    }
    // One block alone, so that its own failure is the one reported.
    error = read_file_block(source_, block, r.bytes[0]);
    if (error != 0) return nullptr;
    r.count = 1;
    return &r.bytes[0];
}

std::size_t block_cache::next_run_length(std::uint32_t block) {
    // After a 16-block run at 100, a miss on 116 reads 32, then one on 148 reads 64.
    run_length_ = block == after_last_run_ ? std::min(2 * run_length_, most_run_blocks)
                                           : least_run_blocks;
    return run_length_;
}

// The reads of whole blocks that the walk, the lookups, the roles and the survey of hidden
// blocks make: one block at a position of the file, and a small cache of recent blocks that
// keeps every block to a few reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quota_layout.hpp"
#include "tree_reference.hpp"

class quota_source;

// Reads block `block` of the file in `source` whole: 0, or the errno of the failure (ENODATA
// for a short read).
int read_file_block(quota_source& source, std::uint32_t block, block_bytes& bytes);

// The last blocks read, in two runs of consecutive blocks: a block that is not among them is
// read with the blocks that follow it, up to a run's length and never past the file's whole
// blocks, so that a walk through a file laid out in order makes few reads, and words that
// alternate between two places read each once.
class block_cache {
public:
    // The blocks of `file`, read from its source.
    explicit block_cache(const tree_file& file);
    // The block's bytes, valid until the next call; nullptr, with `error` set, when the block
    // cannot be read whole (ENODATA for a short read).
    const block_bytes* read(std::uint32_t block, int& error);

private:
    // A run is 16 blocks; runs that follow each other, as a file written in id order is
    // walked, double up to 64, so that a long stretch costs fewer reads.
    static constexpr std::size_t least_run_blocks = 16, most_run_blocks = 64;
    struct run {
        std::uint32_t first = 0, count = 0;
        std::uint64_t last_use = 0;
        std::array<block_bytes, most_run_blocks> bytes;
    };
    std::size_t next_run_length(std::uint32_t block);
    quota_source& source_;
    std::uint64_t whole_blocks_;
    std::array<run, 2> runs_;
    std::uint64_t clock_ = 0;
    std::uint64_t after_last_run_ = 0;  // the block after the last run read
    std::size_t run_length_ = least_run_blocks;
};

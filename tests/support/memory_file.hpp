// A quota file in memory for the tests: the in-memory source, read-only, that logs every read
// and can fail or shrink as a damaged disk does. The tests hand it to the tree walk, check and
// the commands as the source to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "memory_source.hpp"

class memory_quota_file : public memory_source {
public:
    memory_quota_file() { writable = false; }

    std::uint64_t length = 0;          // may be larger than `bytes`: the rest reads as zeros
    std::int64_t failing_block = -1;   // a read of this block fails with EIO,
    int fails_from_read = 1;           // from its fails_from_read'th read on (1: every read),
    int failing_block_reads = 0;       // as a failing disk does; a read that starts before it
                                       // stops short of it
    // After this many reads the file is cut to `cut_size` bytes, as if truncated meanwhile.
    std::size_t cut_after_reads = 0;
    std::uint64_t cut_size = 0;
    std::vector<std::int64_t> reads;   // the position of every read, in order
    std::map<std::int64_t, int> block_reads;  // how many reads covered each block
    bool read_outside = false;                // a read reached before the start or past `length`
    std::uint64_t mapped_past_size = 0;  // whole blocks of `mapped_block_size` bytes that it
    std::uint32_t mapped_block_size = 4096;  // maps past `length`, as a cut quota inode does
    std::int64_t recorded_size = -1;  // the size its owner records, as a cut size field; -1: length
    const quota_type* type = nullptr;  // the type that it must hold, as a quota inode's

    ssize_t read(void* buffer, std::size_t size, std::int64_t position) override;
    std::int64_t size() override { return static_cast<std::int64_t>(length); }
    blocks_past_size past_size() const override;
    const quota_type* required_type() const override { return type; }
};

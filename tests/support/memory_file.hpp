// A quota file in memory, put in the place of the open file through the file backend: the
// tree walk, check and the commands read its bytes, and every read is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct memory_quota_file {
    std::string bytes;
    std::uint64_t size = 0;            // may be larger than `bytes`: the rest reads as zeros
    std::int64_t failing_block = -1;   // a read of this block fails with EIO,
    int fails_from_read = 1;           // from its fails_from_read'th read on (1: every read),
    int failing_block_reads = 0;       // as a failing disk does; a read that starts before it
                                       // stops short of it
    // After this many reads the file is cut to `cut_size` bytes, as if truncated meanwhile.
    std::size_t cut_after_reads = 0;
    std::uint64_t cut_size = 0;
    std::vector<std::int64_t> reads;   // the position of every read, in order
    std::map<std::int64_t, int> block_reads;  // how many reads covered each block
    bool read_outside = false;         // a read reached before the start or past `size`
    std::uint64_t mapped_past_size = 0;  // whole blocks of `mapped_block_size` bytes that it
    std::uint32_t mapped_block_size = 4096;  // maps past `size`, as a cut quota inode does
    std::int64_t recorded_size = -1;  // the size its owner records, as a cut size field; -1: size
};

// Makes `file` the open quota file: reads come from it, writes fail with EBADF. nullptr puts
// the descriptor back.
void use_memory_file(memory_quota_file* file);

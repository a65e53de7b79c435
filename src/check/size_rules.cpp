// The file as its backend holds it: whole blocks mapped past the file's size, as an ext4
// quota inode whose size field was cut still maps the blocks after it. A plain file has none.
#include "check/rules.hpp"

#include <limits>

#include "quota_file.hpp"

void check_blocks_past_size(check_state& s) {
    const blocks_past_size past = quota_file_blocks_past_size();
    if (past.count == 0) return;
    // A file that check opens holds block 0's base information, so at least its first
    // logical block lies inside the size: fewer than 2^32 of them are past it.
    const std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    s.add({.code = finding_code::blocks_mapped_past_size,
           .value = past.block_size,
           .count = u32(std::min(past.count, most))});
}

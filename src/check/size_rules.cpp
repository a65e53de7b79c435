// The file as its source holds it: whole blocks mapped past the size that its owner records,
// as an ext4 quota inode whose size field was cut still maps the blocks after it. They belong
// to the file, and check reads them; the kernel reads nothing past the size, and refuses a
// file whose "Blocks" reaches past it. A plain file has none.
#include "check/rules.hpp"

#include <limits>

#include "quota_source.hpp"

void check_blocks_past_size(check_state& s) {
    const blocks_past_size past = s.in.file.source->past_size();
    if (past.block_size == 0) return;  // a source that maps nothing past a size
    // A file that check opens holds block 0's base information, so at least its first
    // logical block lies inside the size: fewer than 2^32 of them are past it.
    const std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    if (past.count != 0)
        s.add({.code = finding_code::blocks_mapped_past_size,
               .value = past.block_size,
               .count = u32(std::min(past.count, most)),
               .recorded_size = past.recorded_size});
    // Blocks inside the file but past the recorded size: only a cut size field does that.
    const auto blocks_end = static_cast<std::uint64_t>(file_block_position(s.in.file.blocks));
    const std::uint64_t whole_end = s.in.file.whole_blocks * block_size;
    if (past.recorded_size < whole_end && blocks_end > past.recorded_size)
        s.add({.code = finding_code::blocks_past_recorded_size,
               .value = s.in.file.blocks,
               .recorded_size = past.recorded_size});
}

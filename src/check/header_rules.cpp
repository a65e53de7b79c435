// Block 0: a header that names a quota type and a version, and base information whose
// "Blocks" and list heads lie where the kernel accepts them.
#include "check/rules.hpp"

void check_header(check_state& s) {
    const quota_header& header = s.in.header;
    if (find_quota_type(header.magic) == nullptr)
        s.add(
            {.code = finding_code::unknown_magic, .byte = magic_byte, .value = u32(header.magic)});
    if (find_entry_layout(header.version) == nullptr)
        s.add({.code = finding_code::unknown_version,
               .byte = version_byte,
               .value = u32(header.version)});
}

void check_base_info(check_state& s) {
    const std::uint32_t blocks = s.in.file.blocks;
    if (blocks > s.in.file.whole_blocks)
        s.add({.code = finding_code::blocks_past_file, .byte = blocks_byte, .value = blocks});
    else if (blocks < first_free_block)
        s.add({.code = finding_code::blocks_below_2, .byte = blocks_byte, .value = blocks});
    const base_info& info = s.in.info;
    if (info.free_block != 0 && !s.is_list_block(info.free_block))
        s.add({.code = finding_code::first_free_block_out_of_range,
               .byte = free_block_byte,
               .value = u32(info.free_block)});
    if (info.free_entry != 0 && !s.is_list_block(info.free_entry))
        s.add({.code = finding_code::first_free_entry_out_of_range,
               .byte = free_entry_byte,
               .value = u32(info.free_entry)});
}

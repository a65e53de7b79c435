// Block 0: a header that names a quota type and a version, and base information whose
// "Blocks" and list heads lie where the kernel accepts them.
#include "check/rules.hpp"

namespace {

// `unknown_version` is the code for a version that is unknown.
template <class add_finding>
void check_header_fields(const quota_header& header, finding_code unknown_version,
                         add_finding add) {
    if (find_quota_type(header.magic) == nullptr)
        add({.code = finding_code::unknown_magic, .byte = magic_byte, .value = u32(header.magic)});
    if (find_entry_layout(header.version) == nullptr)
        add({.code = unknown_version, .byte = version_byte, .value = u32(header.version)});
}

}  // namespace

void check_header(check_state& s) {
    check_header_fields(s.in.header, finding_code::unknown_version,
                        [&s](const check_finding& f) { s.add(f); });
}

check_report check_header_alone(const quota_header& header) {
    check_report report;
    check_header_fields(header, finding_code::unknown_version_not_given,
                        [&report](const check_finding& f) { report.findings.push_back(f); });
    return report;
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

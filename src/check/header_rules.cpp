// Block 0: a header that names a quota type and a version, and base information whose
// "Blocks" and list heads lie where the kernel accepts them.
#include "check/rules.hpp"
#include "header_evidence.hpp"
#include "quota_source.hpp"

namespace {

// The width in bytes of each mend proposed here. Both the magic and the version, like the base
// information fields, are mended as one 32-bit word, which the printed mend shows as `wl`.
constexpr std::uint8_t word_width = 4;

// Takes a copy of the finding and returns it with a mend at its own place, so `byte` must be set
// before the call. The block is fixed at 0, which suits only findings about the header and base
// information. The nonzero width is what marks the mend as proposed.
check_finding mended_at(check_finding f, std::uint32_t value) {
    f.mend_width = word_width;
    f.mend_block = 0;
    f.mend_byte = f.byte;
    f.mend_value = value;
    return f;
}

// Under -t, the magic is the type's (`named`): an unknown one or another type's gets the type's.
template <class add_finding>
void check_magic(const quota_header& header, const quota_type* named, add_finding add) {
    const bool known = find_quota_type(header.magic) != nullptr;
    // A required type settles what the magic should be, so either kind of mismatch carries a mend.
    // The return keeps an unknown magic from being reported a second time below, where no type is
    // named and so no mend can be offered.
    if (named != nullptr && header.magic != named->magic) {
        const check_finding f{.code = known ? finding_code::magic_not_the_type
                                            : finding_code::unknown_magic,
                              .byte = magic_byte,
                              .value = u32(header.magic)};
        add(mended_at(f, named->magic));
        return;
    }
    if (!known)
        add({.code = finding_code::unknown_magic, .byte = magic_byte, .value = u32(header.magic)});
}

// `unknown_version` is the code for a version that is unknown.
template <class add_finding>
void check_header_fields(const quota_header& header, const quota_type* named,
                         finding_code unknown_version, add_finding add) {
    // The two fields are checked independently, so a header with both damaged yields two findings.
    check_magic(header, named, add);
    if (find_entry_layout(header.version) == nullptr)
        add({.code = unknown_version, .byte = version_byte, .value = u32(header.version)});
}

}  // namespace

void check_header(check_state& s) {
    check_header_fields(s.in.header, s.in.file.source->required_type(),
                        finding_code::unknown_version, [&s](const check_finding& f) { s.add(f); });
}

// Works from the header alone, without a check_state, and so gathers its findings in a report of
// its own.
check_report check_header_alone(const quota_header& header, const quota_type* named) {
    check_report report;
    check_header_fields(header, named, finding_code::unknown_version_not_given,
                        [&report](const check_finding& f) { report.findings.push_back(f); });
    return report;
}

void check_base_info(check_state& s) {
    const std::uint32_t blocks = s.in.file.blocks;
    // "Blocks" may equal the number of whole blocks: 5 in a file of 5 passes, 6 is a fault. One
    // finding at most comes from the pair of tests.
    if (blocks > s.in.file.whole_blocks)
        s.add({.code = finding_code::blocks_past_file, .byte = blocks_byte, .value = blocks});
    else if (blocks < first_free_block)
        s.add({.code = finding_code::blocks_below_2, .byte = blocks_byte, .value = blocks});
    const base_info& info = s.in.info;
    // A head of 0 means an empty list, so it is let through before the range test; the same holds
    // for the free-entry head.
    if (info.free_block != 0 && !s.is_list_block(info.free_block))
        s.add({.code = finding_code::first_free_block_out_of_range,
               .byte = free_block_byte,
               .value = u32(info.free_block)});
    if (info.free_entry != 0 && !s.is_list_block(info.free_entry))
        s.add({.code = finding_code::first_free_entry_out_of_range,
               .byte = free_entry_byte,
               .value = u32(info.free_entry)});
}

namespace {

// The version at byte 4 against the entries, and against the version given.
void weigh_version(const check_input& input, const header_evidence& e, check_input& judged,
                   std::vector<check_finding>& found) {
    // The cases run from unknown version to split evidence and each ends the function, so at most
    // one version finding is added.
    const std::uint64_t header_version = input.header.version;
    const entry_layout* given = input.file.entries;
    const check_finding at_version{
        .code = finding_code::unknown_version, .byte = version_byte, .value = u32(header_version)};
    if (find_entry_layout(header_version) == nullptr) {
        // check_header's finding says so; the entries' version is its mend.
        if (e.version == nullptr) return;
        check_finding f = at_version;
        f.code = finding_code::unknown_version;
        found.push_back(mended_at(f, e.version->version));
        return;
    }
    // `given` is read without a null test, so the file's entry layout must be set by here.
    if (given->version != header_version) {
        check_finding f = at_version;
        f.code = finding_code::version_not_the_given_one;
        f.role = static_cast<std::uint8_t>(given->version);
        // The mend needs the entries to agree with the given version. With 1 in the header, 0
        // given and entries that show 0, it writes 0; if they show 1 or nothing clear, the finding
        // stands without a mend.
        found.push_back(e.version == given ? mended_at(f, given->version) : f);
        return;
    }
    // The header's version is a known one by this point, which is what lets it index
    // `blocks_of_version` below. In this finding `role` holds a version, not a tree level; `count`
    // is the blocks that show it and `target` those that back the header.
    if (const entry_layout* shown = contradicted_version(e, header_version)) {
        check_finding f = at_version;
        f.code = finding_code::version_contradicted;
        f.role = static_cast<std::uint8_t>(shown->version);
        f.count = e.blocks_of_version[shown->version];
        f.target = e.blocks_of_version[header_version];
        found.push_back(mended_at(f, shown->version));
        // A version given by the user outranks the evidence, so the layout is switched only when
        // none was given.
        if (!input.version_given) judged.file.entries = shown;
        return;
    }
    if (e.split) {
        check_finding f = at_version;
        f.code = finding_code::version_evidence_split;
        f.count = e.blocks_of_version[0];
        found.push_back(f);
    }
}

}  // namespace

// Changes at most the entry layout and "Blocks" in `judged`, leaving `input` as read; the caller
// supplies the rest of `judged`.
std::vector<check_finding> weigh_header_fields(const check_input& input, check_input& judged) {
    std::vector<check_finding> found;
    const header_evidence e =
        weigh_header(input.file, input.info.free_block, evidence_depth::sample);
    weigh_version(input, e, judged, found);
    // Below 2, the kernel fails before it reaches any block: that fault stands, mended.
    if (e.blocks && *e.blocks > input.file.blocks && input.file.blocks < first_free_block) {
        // "Blocks" is only ever raised. With 1 in the field and evidence for 40, this finding
        // keeps 1 as its value and proposes 40.
        found.push_back(mended_at(
            {.code = finding_code::blocks_below_2, .byte = blocks_byte, .value = input.file.blocks},
            *e.blocks));
        judged.file.blocks = *e.blocks;
    } else if (e.blocks && *e.blocks > input.file.blocks) {
        // With 10 in the field and evidence for 40, the finding names the highest block in use and
        // proposes 40.
        found.push_back(mended_at({.code = finding_code::blocks_below_use,
                                   .byte = blocks_byte,
                                   .target = e.highest_in_use,
                                   .value = input.file.blocks},
                                  *e.blocks));
        judged.file.blocks = *e.blocks;
    }
    return found;
}

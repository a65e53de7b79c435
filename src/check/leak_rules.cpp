// Blocks that nothing uses: every block from 2 to "Blocks" - 1 that lies in the file is a
// tree block, a data block or a free block, a block that a list names, or a block that a fault
// explains (a tree block that a bad word hides, a block that words name and that is all zero); each run of others is one warning at its first block.
#include "check/rules.hpp"

namespace {

void report_leaked(check_state& s, std::uint64_t from, std::uint64_t to) {  // from .. to - 1
    if (to <= from) return;
    const finding_code code =
        to - from == 1 ? finding_code::block_leaked : finding_code::blocks_leaked;
    s.add({.code = code, .block = u32(from), .target = u32(from), .count = u32(to - from)});
}

}  // namespace

void check_unused_blocks(check_state& s) {
    std::vector<std::uint32_t> used = s.reached_blocks();
    used.reserve(used.size() + s.free_blocks.size() + s.listed_elsewhere.size() +
                 s.explained_blocks.size());
    used.insert(used.end(), s.free_blocks.begin(), s.free_blocks.end());
    used.insert(used.end(), s.listed_elsewhere.begin(), s.listed_elsewhere.end());
    used.insert(used.end(), s.explained_blocks.begin(), s.explained_blocks.end());
    // A block that can't be read is named as such, never as leaked: at the word or list that
    // names it, or here when nothing that could be read names it.
    const std::vector<std::uint32_t> unreadable = s.unreadable.sorted();
    used.insert(used.end(), unreadable.begin(), unreadable.end());
    block_set named;
    for (const check_finding& f : s.report.findings)
        switch (f.code) {
            case finding_code::root_unreadable:
            case finding_code::word_unreadable:
            case finding_code::free_block_unreadable:
            case finding_code::free_entry_unreadable: named.insert(f.target); break;
            default: break;
        }
    for (const std::uint32_t b : unreadable)
        if (!named.contains(b) && b >= first_free_block && b < s.in.file.blocks)
            s.add({.code = finding_code::block_unreadable, .block = b, .target = b});
    std::sort(used.begin(), used.end());
    const std::uint64_t end = std::min<std::uint64_t>(s.in.file.blocks, s.in.file.whole_blocks);
    std::uint64_t from = first_free_block;
    for (const std::uint32_t b : used) {
        if (b >= end) break;
        if (b < from) continue;
        report_leaked(s, from, b);
        from = std::uint64_t{b} + 1;
    }
    report_leaked(s, from, end);
}

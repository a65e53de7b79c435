// Blocks that nothing uses: every block from 2 to "Blocks" - 1 that lies in the file is a
// tree block, a data block or a free block, a block that a list names, or a block that a fault
// explains (a tree block that a bad word hides, a block that words name and that is all zero); each run of others is one warning at its first block.
#include "check/rules.hpp"
#include "quota_source.hpp"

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
        if (names_unreadable_block(f.code)) named.insert(f.target);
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

namespace {

// Past "Blocks", at most this many blocks are read: a device may hold far more than its
// quota file.
constexpr std::uint64_t most_blocks_read_past_blocks = 65536;

enum class past_kind : std::uint8_t { zeros, entries, tree_words, other };

past_kind kind_of_block(const block_bytes& bytes, const tree_file& file) {
    static constexpr block_bytes zeros{};
    if (bytes == zeros) return past_kind::zeros;
    const entry_layout& layout = *file.entries;
    const quota_block_head head = decode_quota_block_head(bytes);
    const block_slots slots = scan_slots(bytes, layout);
    if (head.entries != 0 && head.entries == slots.used) return past_kind::entries;
    for (std::size_t i = 0; i < tree_block_words; ++i) {
        const std::uint32_t word = tree_word(bytes, i);
        if (word != 0 && (word < first_free_block || word >= file.whole_blocks))
            return past_kind::other;
    }
    return past_kind::tree_words;
}

}  // namespace

void check_blocks_past_blocks(check_state& s) {
    const tree_file& file = s.in.file;
    const std::uint64_t from = std::max<std::uint64_t>(file.blocks, 1);
    if (from >= file.whole_blocks) return;
    check_finding f{.code = finding_code::blocks_past_blocks_hold_bytes};
    const auto bytes = std::make_unique<block_bytes>();
    std::uint64_t read = 0;
    data_stretch data{0, 0};
    for (std::uint64_t b = from; b < file.whole_blocks && read < most_blocks_read_past_blocks;) {
        // Holes hold zeros: the next stretch that may hold bytes.
        const std::int64_t at = file_block_position(u32(b));
        if (at >= data.end) {
            data = file.source->next_data(at);
            if (data.start >= data.end) break;
        }
        const std::uint64_t first = static_cast<std::uint64_t>(data.start) / block_size;
        if (first > b) {
            b = first;
            continue;
        }
        const std::uint32_t block = u32(b++);
        ++read;
        if (read_file_block(*file.source, block, *bytes) != 0) continue;
        const past_kind kind = kind_of_block(*bytes, file);
        if (kind == past_kind::zeros) continue;
        if (f.count++ == 0) f.block = f.target = block;
        f.value = block;
        ++(kind == past_kind::entries      ? f.from_block
           : kind == past_kind::tree_words ? f.from_word
                                           : f.path_block);
    }
    if (f.count != 0) s.add(f);
}

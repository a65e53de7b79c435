// The weighing of the header against the file: one walk of the tree's words from the root,
// bounded by the file's size alone (not by "Blocks", which is one of the fields weighed),
// each tree block read once; then the data blocks that the level 3 words name, read once each,
// as both versions.
#include "header_evidence.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "quota_classify.hpp"
#include "quota_slots.hpp"

namespace {

// Under sample, the data blocks read for the version, besides those at or past "Blocks".
constexpr std::size_t sampled_data_blocks = 256;

// A level 3 word: the data block it names, its id, and the highest tree block on its way.
struct level_3_word {
    std::uint32_t data, id, highest_on_way;
};

// What reading a word's data block showed, a bit for each: held as version 0, as version 1,
// and read at all.
constexpr std::uint8_t held_as_0 = 1, held_as_1 = 2, was_read = 4;
constexpr std::uint8_t held_as(const entry_layout& layout) {
    return layout.version == 0 ? held_as_0 : held_as_1;
}

bool names_a_block(std::uint32_t word, const tree_file& file) {
    return word >= first_free_block && word < file.whole_blocks;
}

// Every level 3 word that the tree reaches, each tree block read once.
std::vector<level_3_word> gather_level_3_words(const tree_file& file) {
    std::vector<level_3_word> words;
    if (tree_root_block >= file.whole_blocks) return words;
    struct pending {
        std::uint32_t block, id, highest;
        int level;
    };
    std::vector<pending> stack{{tree_root_block, 0, tree_root_block, 0}};
    block_set visited;
    visited.insert(tree_root_block);
    const auto bytes = std::make_unique<block_bytes>();
    while (!stack.empty()) {
        const pending at = stack.back();
        stack.pop_back();
        if (read_file_block(at.block, *bytes) != 0) continue;
        for (std::uint32_t i = tree_block_words; i-- > 0;) {
            const std::uint32_t word = tree_word(*bytes, i);
            if (!names_a_block(word, file)) continue;
            const std::uint32_t id = at.id | i << (8 * (tree_depth - 1 - at.level));
            const std::uint32_t highest = std::max(at.highest, word);
            if (at.level == tree_depth - 1) {
                words.push_back({word, id, at.highest});
                continue;
            }
            if (visited.insert(word)) stack.push_back({word, id, highest, at.level + 1});
        }
    }
    return words;
}

// Whether every byte that no field of `layout` covers is 0 in the slots in use.
bool gaps_are_zero(const block_bytes& bytes, const entry_layout& layout, const block_slots& slots) {
    for (std::size_t slot = 0; slot < layout.per_block; ++slot) {
        if (!slots.in_use[slot]) continue;
        const unsigned char* entry = bytes.data() + entry_offset(layout, slot);
        for (const byte_run& gap : layout.gaps)
            if (std::any_of(entry + gap.offset, entry + gap.offset + gap.width,
                            [](unsigned char c) { return c != 0; }))
                return false;
    }
    return true;
}

bool holds_id(const block_slots& slots, std::uint32_t id) {
    for (std::size_t slot = 0; slot < slots.per_block; ++slot)
        if (slots.in_use[slot] && slots.id[slot] == id) return true;
    return false;
}

// Reads the data block of words [first, last) as each version: marks each word with what it
// showed, and votes for the version whose reading alone explains the whole block (its head's
// count, the ids that name it, zero padding).
void weigh_data_block(const block_bytes& bytes, const std::vector<level_3_word>& words,
                      std::size_t first, std::size_t last, std::vector<std::uint8_t>& shown,
                      header_evidence& e) {
    const quota_block_head head = decode_quota_block_head(bytes);
    std::array<bool, 2> explains{};
    for (const entry_layout& layout : entry_layouts) {
        const block_slots slots = scan_slots(bytes, layout);
        bool all_held = true;
        for (std::size_t w = first; w < last; ++w) {
            shown[w] |= was_read;
            if (holds_id(slots, words[w].id)) {
                shown[w] |= held_as(layout);
                ++e.entries_found[layout.version];
            } else {
                all_held = false;
            }
        }
        explains[layout.version] = all_held && slots.used != 0 && slots.used == head.entries &&
                                   gaps_are_zero(bytes, layout, slots);
    }
    if (explains[0] != explains[1]) ++e.blocks_of_version[explains[0] ? 0 : 1];
}

void decide_version(header_evidence& e) {
    const std::uint32_t as_0 = e.blocks_of_version[0], as_1 = e.blocks_of_version[1];
    if (as_0 == as_1) {
        e.split = as_0 != 0;
        return;
    }
    e.version = &entry_layouts[as_0 > as_1 ? 0 : 1];
}

// "Blocks" from the words at or past it whose data block holds their id, read as `layout`,
// then the free-block list's blocks past the highest of them.
void weigh_blocks(const tree_file& file, std::uint64_t free_block, const entry_layout& layout,
                  const std::vector<level_3_word>& words, const std::vector<std::uint8_t>& shown,
                  header_evidence& e) {
    std::optional<std::uint32_t> highest;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::uint32_t top = std::max(words[w].data, words[w].highest_on_way);
        if (top < file.blocks || (shown[w] & held_as(layout)) == 0) continue;
        highest = std::max(highest.value_or(0), top);
    }
    if (!highest) return;
    e.highest_in_use = *highest;
    std::uint64_t blocks = std::uint64_t{*highest} + 1;
    const auto bytes = std::make_unique<block_bytes>();
    block_set listed;
    for (std::uint64_t b = free_block; b >= first_free_block && b < file.whole_blocks;) {
        const auto block = static_cast<std::uint32_t>(b);
        if (!listed.insert(block) || read_file_block(block, *bytes) != 0) break;
        const quota_block_head head = decode_quota_block_head(*bytes);
        if (head.entries != 0 || head.prev_block != 0) break;
        blocks = std::max(blocks, b + 1);
        b = head.next_block;
    }
    e.blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, file.whole_blocks));
}

}  // namespace

header_evidence weigh_header(const tree_file& file, std::uint64_t free_block,
                             evidence_depth depth) {
    header_evidence e;
    std::vector<level_3_word> words = gather_level_3_words(file);
    std::sort(words.begin(), words.end(), [](const level_3_word& a, const level_3_word& b) {
        return a.data != b.data ? a.data < b.data : a.id < b.id;
    });
    std::vector<std::uint8_t> shown(words.size(), 0);
    const auto bytes = std::make_unique<block_bytes>();
    std::size_t sampled = 0;
    for (std::size_t first = 0; first < words.size();) {
        std::size_t last = first;
        std::uint32_t top = 0;
        while (last < words.size() && words[last].data == words[first].data)
            top = std::max(top, words[last++].highest_on_way);
        top = std::max(top, words[first].data);
        const bool wanted = depth == evidence_depth::every_entry ||
                            sampled < sampled_data_blocks || top >= file.blocks;
        if (wanted && read_file_block(words[first].data, *bytes) == 0) {
            ++sampled;
            weigh_data_block(*bytes, words, first, last, shown, e);
        }
        first = last;
    }
    decide_version(e);
    const entry_layout* judged = e.version != nullptr ? e.version : file.entries;
    if (judged != nullptr) weigh_blocks(file, free_block, *judged, words, shown, e);
    return e;
}

const entry_layout* contradicted_version(const header_evidence& e, std::uint64_t version) {
    return e.version != nullptr && e.version->version != version ? e.version : nullptr;
}

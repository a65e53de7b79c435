// The weighing of the header against the file: one walk of the tree's words from the root,
// bounded by the file's size alone (not by "Blocks", which is one of the fields weighed),
// each tree block read once; as each level 3 block is read, the data blocks that its words
// name are read, once for it, as both versions. Memory: the walk's stack and one level 3
// block's words, whatever the file holds.
#include "header_evidence.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "block_cache.hpp"
#include "block_containers.hpp"
#include "quota_slots.hpp"

namespace {

// Under sample, the data blocks read for the version, besides those at or past "Blocks".
constexpr std::size_t sampled_data_blocks = 256;

// A level 3 word: the data block it names, its id, and the highest block on its way.
struct level_3_word {
    std::uint32_t data, id, highest_on_way;
};

bool names_a_block(std::uint32_t word, const tree_file& file) {
    return word >= first_free_block && word < file.whole_blocks;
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

// What the weighing gathers as it goes.
struct weighing {
    const tree_file& file;
    evidence_depth depth;
    header_evidence e;
    std::size_t sampled = 0;
    block_set voted;  // the data blocks that have voted: each votes once
    // The highest block on the way of a word at or past "Blocks" whose data block holds its
    // id, read as each version.
    std::array<std::optional<std::uint32_t>, 2> highest_held;
};

// Reads the data block that words [first, last) of one level 3 block name, as each version:
// counts the words whose id it holds, and votes for the version whose reading alone explains
// the whole block (its head's count, the ids that name it, zero padding).
void weigh_data_block(const block_bytes& bytes, const level_3_word* first,
                      const level_3_word* last, weighing& w) {
    const quota_block_head head = decode_quota_block_head(bytes);
    std::array<bool, 2> explains{};
    for (const entry_layout& layout : entry_layouts) {
        const block_slots slots = scan_slots(bytes, layout);
        bool all_held = true;
        for (const level_3_word* word = first; word != last; ++word) {
            if (!holds_id(slots, word->id)) {
                all_held = false;
                continue;
            }
            ++w.e.entries_found[layout.version];
            const std::uint32_t top = std::max(word->data, word->highest_on_way);
            std::optional<std::uint32_t>& highest = w.highest_held[layout.version];
            if (top >= w.file.blocks) highest = std::max(highest.value_or(0), top);
        }
        explains[layout.version] = all_held && slots.used != 0 && slots.used == head.entries &&
                                   gaps_are_zero(bytes, layout, slots);
    }
    // A data block that words of several level 3 blocks name votes once.
    if (explains[0] != explains[1] && w.voted.insert(first->data))
        ++w.e.blocks_of_version[explains[0] ? 0 : 1];
}

// The words of one level 3 block, grouped by the data block that they name: each data block
// that the depth wants is read once for them.
void weigh_level_3_words(std::vector<level_3_word>& words, block_bytes& bytes, weighing& w) {
    std::sort(words.begin(), words.end(), [](const level_3_word& a, const level_3_word& b) {
        return a.data != b.data ? a.data < b.data : a.id < b.id;
    });
    for (auto first = words.begin(); first != words.end();) {
        auto last = first;
        std::uint32_t top = first->data;
        for (; last != words.end() && last->data == first->data; ++last)
            top = std::max(top, last->highest_on_way);
        const bool wanted = w.depth == evidence_depth::every_entry ||
                            w.sampled < sampled_data_blocks || top >= w.file.blocks;
        if (wanted && read_file_block(*w.file.source, first->data, bytes) == 0) {
            if (!w.voted.contains(first->data)) ++w.sampled;
            weigh_data_block(bytes, &*first, &*first + (last - first), w);
        }
        first = last;
    }
}

// Walks the tree's words from the root, each tree block read once, and weighs the data
// blocks that each level 3 block names as it is read.
void walk_and_weigh(weighing& w) {
    const tree_file& file = w.file;
    if (tree_root_block >= file.whole_blocks) return;
    struct pending {
        std::uint32_t block, id, highest;
        int level;
    };
    std::vector<pending> stack{{tree_root_block, 0, tree_root_block, 0}};
    block_set visited;
    visited.insert(tree_root_block);
    const auto bytes = std::make_unique<block_bytes>();
    std::vector<level_3_word> words;
    while (!stack.empty()) {
        const pending at = stack.back();
        stack.pop_back();
        if (read_file_block(*file.source, at.block, *bytes) != 0) continue;
        words.clear();
        for (std::uint32_t i = tree_block_words; i-- > 0;) {
            const std::uint32_t word = tree_word(*bytes, i);
            if (!names_a_block(word, file)) continue;
            const std::uint32_t id = at.id | i << (8 * (tree_depth - 1 - at.level));
            if (at.level == tree_depth - 1)
                words.push_back({word, id, at.highest});
            else if (visited.insert(word))
                stack.push_back({word, id, std::max(at.highest, word), at.level + 1});
        }
        if (!words.empty()) weigh_level_3_words(words, *bytes, w);
    }
}

void decide_version(header_evidence& e) {
    const std::uint32_t as_0 = e.blocks_of_version[0], as_1 = e.blocks_of_version[1];
    if (as_0 == as_1) {
        e.split = as_0 != 0;
        return;
    }
    e.version = &entry_layouts[as_0 > as_1 ? 0 : 1];
}

// "Blocks" from the highest block in use at or past it, then the free-block list's blocks
// past that.
void weigh_blocks(const tree_file& file, std::uint64_t free_block, std::uint32_t highest,
                  header_evidence& e) {
    e.highest_in_use = highest;
    std::uint64_t blocks = std::uint64_t{highest} + 1;
    const auto bytes = std::make_unique<block_bytes>();
    block_set listed;
    for (std::uint64_t b = free_block; b >= first_free_block && b < file.whole_blocks;) {
        const auto block = static_cast<std::uint32_t>(b);
        if (!listed.insert(block) || read_file_block(*file.source, block, *bytes) != 0) break;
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
    weighing w{file, depth, {}, 0, {}, {}};
    walk_and_weigh(w);
    decide_version(w.e);
    const entry_layout* judged = w.e.version != nullptr ? w.e.version : file.entries;
    if (judged != nullptr && w.highest_held[judged->version])
        weigh_blocks(file, free_block, *w.highest_held[judged->version], w.e);
    return w.e;
}

const entry_layout* contradicted_version(const header_evidence& e, std::uint64_t version) {
    return e.version != nullptr && e.version->version != version ? e.version : nullptr;
}

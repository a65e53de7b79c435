// The tree's words, as the walk meets them: each reference that the walk cannot follow is a
// fault at the word that names it, and a tree block below the root that holds no word is a
// warning at the word that names it.
#include <cstring>

#include "check/rules.hpp"

namespace {

// A finding at tree word `step.word` of block `step.block`, naming its target and path.
check_finding at_word(finding_code code, const tree_step& step) {
    return {.code = code,
            .level = static_cast<std::uint8_t>(step.level),
            .byte = static_cast<std::uint16_t>(step.word * tree_word_size),
            .block = step.block,
            .word = step.word,
            .target = step.target,
            .id = step.id};
}

// A word whose target plays another role than the word gives it (as the lookups of the
// file's entries show it), or that the walk reached before from another word.
check_finding shared_target(const tree_step& step) {
    const block_use& first = step.earlier;
    finding_code code = finding_code::word_shares_tree_block;
    if (step.level == tree_depth - 1)
        code = finding_code::word_names_tree_as_data;
    else if (first.level == data_level)
        code = finding_code::word_names_data_as_tree;
    check_finding f = at_word(code, step);
    f.role = first.level;
    f.from_block = first.from_block;
    f.from_word = first.from_word;
    return f;
}

}  // namespace

void check_reference(check_state& s, const tree_step& step) {
    if (step.level < 0) {
        // A root past the end of the file is a "Blocks" fault already.
        if (step.verdict == reference_verdict::unreadable)
            s.add({.code = finding_code::root_unreadable,
                   .block = tree_root_block,
                   .target = tree_root_block,
                   .error = step.error});
        return;
    }
    check_finding f{};
    switch (step.verdict) {
        case reference_verdict::good:
        case reference_verdict::none: return;
        case reference_verdict::absent:
            f = at_word(finding_code::id_not_present, step);
            f.words = step.words;
            break;
        case reference_verdict::outside: f = at_word(finding_code::word_outside, step); break;
        case reference_verdict::past_blocks:
            f = at_word(finding_code::word_past_blocks, step);
            break;
        case reference_verdict::loop:
            f = at_word(finding_code::word_loop, step);
            f.role = step.earlier.level;
            break;
        case reference_verdict::unreadable:
            if (!s.unreadable_named.insert(step.target)) return;
            f = at_word(finding_code::word_unreadable, step);
            f.error = step.error;
            break;
        case reference_verdict::shared:
        case reference_verdict::names_data:
        case reference_verdict::names_tree: f = shared_target(step); break;
    }
    s.add(f);
}

void check_tree_block(check_state& s, const tree_step& via, const block_bytes& bytes) {
    const int level = via.level + 1;
    s.level_3.note_tree_block(via, bytes);
    s.note_tree_block(via.target, level);
    ++s.report.seen.tree_blocks[static_cast<std::size_t>(level)];
    static constexpr block_bytes zeros{};
    if (level > 0 && std::memcmp(bytes.data(), zeros.data(), zeros.size()) == 0)
        s.add(at_word(finding_code::empty_tree_block, via));
}

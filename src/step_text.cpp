// The text of the walk's steps.
#include "step_text.hpp"

#include "quota_source.hpp"
#include "quota_slots.hpp"

namespace {

// The start of a step's line: where the word lies and what it names.
void put_step_start(output_text& out, const tree_step& step) {
    // A negative level marks a step that no tree word led to, so the line has no place to give and
    // names just the target, as level 0.
    if (step.level < 0) {
        out.text("Level 0: block ").number(step.target);
        return;
    }
    out.text("Level ").signed_number(step.level).text(": block ").number(step.block);
    out.text(" word ").number(step.word);
    // Only "none" hides the target; a reference with trouble still shows its block number, and the
    // trouble text follows it on the line.
    if (step.verdict == reference_verdict::none)
        out.text(" -> none");
    else
        out.text(" -> block ").number(step.target);
}

}  // namespace

// "block 3 word 7"
output_text& put_word_place(output_text& out, std::uint32_t block, std::uint32_t word) {
    return out.text("block ").number(block).text(" word ").number(word);
}

// Why the walk goes no further at a step: nothing when it does.
void put_step_trouble(output_text& out, const tree_step& step, const tree_file& file) {
    const block_use& earlier = step.earlier;
    // With no default, a compiler's switch warning can point out a verdict added later without a
    // text here.
    switch (step.verdict) {
        case reference_verdict::good:
        case reference_verdict::none: return;
        case reference_verdict::outside:
            out.text(": ").text(reference_trouble(step.verdict));
            return;
        case reference_verdict::past_blocks:
            out.text(": ").text(reference_trouble(step.verdict));
            out.text(" (").number(file.blocks).text(")");
            return;
        case reference_verdict::loop:
            out.text(": a loop back to level ").signed_number(earlier.level);
            return;
        case reference_verdict::shared:
            out.text(": reached before as ");
            if (earlier.level == data_level)
                out.text("a data block");
            else
                out.text("a level ").signed_number(earlier.level).text(" tree block");
            // The argument is evaluated before the call, so ", from " is written ahead of the
            // place.
            put_word_place(out.text(", from "), earlier.from_block, earlier.from_word);
            return;
        case reference_verdict::unreadable:
            out.text(": can't read it: ").text(file.source->error_text(step.error));
            return;
        case reference_verdict::absent:
            out.text(": id ").number(step.id).text(" not present");
            return;
        case reference_verdict::names_data:
            // A from_block of 0 means there is no naming word to cite, so the text gives the
            // block's own content as the grounds.
            if (earlier.from_block == 0) {
                out.text(": a data block by its head and entries");
                return;
            }
            put_word_place(out.text(": a data block, named by "), earlier.from_block,
                           earlier.from_word);
            return;
        case reference_verdict::names_tree:
            if (earlier.level == step.level + 1) {
                // Each level below the block multiplies its ids by 256: at level tree_depth - 1
                // the span is 256, so an other_id of 512 prints "512 to 767". That holds when
                // other_id is the first id of the block's range. The 64-bit type keeps a shift of
                // 32 defined and the sum from wrapping.
                const std::uint64_t span = std::uint64_t{1} << (8 * (tree_depth - earlier.level));
                out.text(": the level ").signed_number(earlier.level).text(" tree block of ids ");
                out.number(step.other_id).text(" to ").number(step.other_id + span - 1);
            } else {
                // At any other level than the one just below the step, the level itself is the
                // mismatch, so no id range is given.
                out.text(": a level ").signed_number(earlier.level).text(" tree block");
                if (earlier.from_block == 0) {
                    out.text(" by its words");
                    return;
                }
            }
            put_word_place(out.text(", named by "), earlier.from_block, earlier.from_word);
            return;
    }
}

// A trouble text brings its own leading ": " and a sound step adds nothing, so the parts join
// without a separator.
void put_step_line(output_text& out, const tree_step& step, const tree_file& file) {
    put_step_start(out, step);
    put_step_trouble(out, step, file);
    out.text("\n");
}

std::string step_line(const tree_step& step, const tree_file& file) {
    output_text line;
    put_step_line(line, step, file);
    // Copied into a string, since the view must not outlive the local buffer.
    return std::string(line.view());
}

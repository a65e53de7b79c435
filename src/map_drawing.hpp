// What map draws, whatever it draws on: the kind of each cell (check's role of its block), the
// table of the kinds (letters, words, colours), the pieces that check's roles become, and the
// runs that they join into. The text map, the runs under -j and the SVG file draw from these.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "check/findings.hpp"
#include "output.hpp"
#include "quota_check.hpp"

// What a cell shows: check's role of its block, a tree block by its level and a data block by
// how full it is.
enum class cell_kind : std::uint8_t {
    header,
    tree_0,
    tree_1,
    tree_2,
    tree_3,
    data_full,
    data_half,
    data_low,
    free,
    hidden,
    unreadable,
    past_blocks,
    leaked,
    zero,
};
inline constexpr std::size_t kind_count = static_cast<std::size_t>(cell_kind::zero) + 1;

struct kind_row {
    cell_kind kind;
    char letter;
    std::string_view words;  // in a folded line, the legend and the tooltips
    std::string_view role;   // under -j
    std::string_view fill;   // under -j, for a data block
    std::string_view svg_colour;
    std::uint8_t background, foreground;  // of the 256 colours of a terminal
};

inline constexpr kind_row kinds[] = {
    {cell_kind::header, 'H', "header", "header", "", "#252525", 235, 15},
    {cell_kind::tree_0, '0', "tree level 0", "tree", "", "#54278f", 54, 15},
    {cell_kind::tree_1, '1', "tree level 1", "tree", "", "#756bb1", 61, 15},
    {cell_kind::tree_2, '2', "tree level 2", "tree", "", "#9e9ac8", 104, 16},
    {cell_kind::tree_3, '3', "tree level 3", "tree", "", "#cbc9e2", 146, 16},
    {cell_kind::data_full, 'D', "data, full", "data", "full", "#006d2c", 22, 15},
    {cell_kind::data_half, 'd', "data, half full or more", "data", "half", "#31a354", 71, 16},
    {cell_kind::data_low, 'p', "data, under half full", "data", "under_half", "#a1d99b", 151, 16},
    {cell_kind::free, '.', "free", "free", "", "#9ecae1", 153, 16},
    {cell_kind::hidden, 'h', "hidden past a fault", "hidden", "", "#fd8d3c", 208, 16},
    {cell_kind::unreadable, 'U', "unreadable", "unreadable", "", "#e7298a", 162, 15},
    {cell_kind::past_blocks, 'x', "past Blocks", "past_blocks", "", "#737373", 243, 15},
    {cell_kind::leaked, 'L', "leaked", "leaked", "", "#fed976", 222, 16},
    {cell_kind::zero, '_', "all zero", "zero", "", "#f0f0f0", 255, 16},
};
static_assert(std::size(kinds) == kind_count);
constexpr bool kinds_in_order() {
    for (std::size_t i = 0; i < kind_count; ++i)
        if (static_cast<std::size_t>(kinds[i].kind) != i) return false;
    return true;
}
static_assert(kinds_in_order());

constexpr const kind_row& row_of(cell_kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

// A block with a fault.
inline constexpr char fault_letter = '!';
inline constexpr std::string_view fault_words = "a block with a fault";
inline constexpr std::string_view fault_mark_words = "under a block: it has a fault";
inline constexpr std::string_view fault_svg_colour = "#e31a1c";
inline constexpr std::uint8_t fault_background = 196, fault_foreground = 15;

inline cell_kind kind_of_run(const block_use_run& run, const entry_layout& layout) {
    switch (run.use) {
        case block_kind::header: return cell_kind::header;
        case block_kind::tree:
            return static_cast<cell_kind>(static_cast<std::uint8_t>(cell_kind::tree_0) +
                                          std::min<std::uint8_t>(run.level, tree_depth - 1));
        case block_kind::data:
            if (run.entries >= layout.per_block) return cell_kind::data_full;
            return 2 * std::size_t{run.entries} >= layout.per_block ? cell_kind::data_half
                                                                     : cell_kind::data_low;
        case block_kind::free: return cell_kind::free;
        case block_kind::hidden: return cell_kind::hidden;
        case block_kind::unreadable: return cell_kind::unreadable;
        case block_kind::past_blocks: return cell_kind::past_blocks;
        case block_kind::leaked: return cell_kind::leaked;
        case block_kind::zero: return cell_kind::zero;
    }
    return cell_kind::zero;
}

// Blocks `first` to `last` of one kind; the findings of a single block stand at it.
struct map_piece {
    std::uint64_t first = 0, last = 0;
    cell_kind kind = cell_kind::zero;
    bool faulted = false;
    std::span<const check_finding> findings;
};

class map_drawing {
public:
    virtual ~map_drawing() = default;
    virtual void add(const map_piece& p) = 0;
    // After the last piece.
    virtual void finish() = 0;
};

// Runs of pieces of one kind, their faults alike, joined as they come.
class run_joiner {
public:
    // Joins `p` to the run so far, or hands that run back for drawing and starts another.
    std::optional<map_piece> join(const map_piece& p) {
        if (run_ && run_->kind == p.kind && run_->faulted == p.faulted && run_->last + 1 == p.first) {
            run_->last = p.last;
            return std::nullopt;
        }
        std::optional<map_piece> done = run_;
        run_ = p;
        run_->findings = {};
        return done;
    }
    std::optional<map_piece> last() { return std::exchange(run_, std::nullopt); }

private:
    std::optional<map_piece> run_;
};

inline std::string range_words(std::uint64_t first, std::uint64_t last) {
    return first == last ? format_text("block %llu", static_cast<unsigned long long>(first))
                         : format_text("blocks %llu to %llu", static_cast<unsigned long long>(first),
                                       static_cast<unsigned long long>(last));
}

// A fault that stands on its own: one that another explains (a block that a bad word hides)
// is drawn as what it is, hidden, and the cause alone stands out.
inline bool is_fault(const check_finding& f) {
    return kind_of(f.code).level == severity::fault && !f.folded;
}

// The map as text on standard output, 64 cells to a row for blocks `first_block` to
// `last_block`; in colour (at a terminal) or in letters, with a line of marks under a row with
// faults.
std::unique_ptr<map_drawing> make_text_map(std::uint64_t first_block, std::uint64_t last_block,
                                           bool colours);

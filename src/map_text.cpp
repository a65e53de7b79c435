// The text map: rows of 64 cells, a run that fills two rows or more folded into one line,
// and past 4096 blocks the rows of sound blocks folded too; then the legend.
#include <bitset>
#include <string>

#include "map_drawing.hpp"

namespace {

constexpr std::uint64_t row_cells = 64;
// A run that fills this many rows from a row's start is one line.
constexpr std::uint64_t fold_rows = 2;
constexpr std::size_t legend_width = 80;
constexpr std::size_t print_every = 65536;

class text_map : public map_drawing {
public:
    text_map(std::uint64_t first_block, std::uint64_t last_block, bool colours)
        : label_width_(format_text("%llu", static_cast<unsigned long long>(last_block)).size()),
          colours_(colours),
          fold_sound_rows_(last_block - first_block + 1 > sound_fold_above) {}

    void add(const map_piece& p) override {
        if (const std::optional<map_piece> run = runs_.join(p)) draw(*run);
    }
    void finish() override {
        if (const std::optional<map_piece> run = runs_.last()) draw(*run);
        end_row();
        flush_sound_rows();
        print_legend();
        out_.print();
    }

private:
    // A map of more blocks than a screen of rows also folds rows in which every block is a
    // header, tree, data or free block with no fault: what is left to see is the damage.
    static constexpr std::uint64_t sound_fold_above = 64 * row_cells;
    static constexpr bool is_sound(cell_kind kind) {
        return kind <= cell_kind::free;
    }

    void draw(const map_piece& run) {
        used_.set(static_cast<std::size_t>(run.kind));
        any_fault_ = any_fault_ || run.faulted;
        for (std::uint64_t at = run.first; at <= run.last;) {
            const std::uint64_t left = run.last - at + 1;
            if (row_length_ == 0 && left >= fold_rows * row_cells) {
                fold(at, run);
                at = run.last + 1;
            } else {
                if (row_length_ == 0) start_row(at);
                const std::uint64_t take = std::min(left, row_cells - row_length_);
                put_row_cells(run.kind, run.faulted, take);
                row_length_ += take;
                at += take;
                if (row_length_ == row_cells) end_row();
            }
            if (out_.size() >= print_every) out_.print();
        }
    }
    void start_row(std::uint64_t first) {
        const std::string label = format_text("%llu", static_cast<unsigned long long>(first));
        row_.assign(label_width_ - std::min(label_width_, label.size()), ' ');
        row_ += label;
        row_ += ' ';
        row_first_ = first;
        row_kinds_.reset();
        row_sound_ = true;
    }
    // In letters, a row with faults is followed by a line that marks them.
    void end_row() {
        if (row_length_ == 0) return;
        row_ += '\n';
        if (marks_.find(fault_letter) != std::string::npos) {
            row_.append(label_width_ + 1, ' ');
            row_.append(marks_, 0, marks_.find_last_of(fault_letter) + 1);
            row_ += '\n';
        }
        if (fold_sound_rows_ && row_sound_ && row_length_ == row_cells) {
            if (sound_rows_ == 0) {
                sound_first_ = row_first_;
                sound_first_row_ = row_;
            }
            ++sound_rows_;
            sound_kinds_ |= row_kinds_;
        } else {
            flush_sound_rows();
            out_.text(row_);
        }
        marks_.clear();
        row_length_ = 0;
    }
    void flush_sound_rows() {
        if (sound_rows_ == 0) return;
        if (sound_rows_ < fold_rows) {
            out_.text(sound_first_row_);
        } else {
            out_.text("blocks ").number(sound_first_).text(" to ")
                .number(sound_first_ + sound_rows_ * row_cells - 1).text(": mixed ");
            for (std::size_t i = 0; i < kind_count; ++i)
                if (sound_kinds_.test(i)) out_.text(cells(kinds[i].kind, false, 1));
            out_.text(", no fault\n");
        }
        sound_rows_ = 0;
        sound_kinds_.reset();
    }
    void fold(std::uint64_t first, const map_piece& run) {
        flush_sound_rows();
        if (colours_) out_.text(cells(run.kind, run.faulted, 1)).text(" ");
        out_.text("blocks ").number(first).text(" to ").number(run.last).text(": ")
            .text(row_of(run.kind).words);
        if (run.faulted) out_.text(", each with a fault");
        out_.text("\n");
    }
    // Appends cells of one kind; at a terminal, a fault's in its own colour.
    void append_cells(std::string& out, cell_kind kind, bool faulted, std::uint64_t count) const {
        const kind_row& row = row_of(kind);
        if (colours_) {
            out += faulted ? "\x1b[1;48;5;" : "\x1b[48;5;";
            out += std::to_string(faulted ? fault_background : row.background);
            out += ";38;5;";
            out += std::to_string(faulted ? fault_foreground : row.foreground);
            out += 'm';
        }
        out.append(count, row.letter);
        if (colours_) out += "\x1b[0m";
    }
    std::string cells(cell_kind kind, bool faulted, std::uint64_t count) const {
        std::string text;
        append_cells(text, kind, faulted, count);
        return text;
    }
    void put_row_cells(cell_kind kind, bool faulted, std::uint64_t count) {
        append_cells(row_, kind, faulted, count);
        row_kinds_.set(static_cast<std::size_t>(kind));
        row_sound_ = row_sound_ && !faulted && is_sound(kind);
        if (!colours_) marks_.append(count, faulted ? fault_letter : ' ');
    }
    // The letters on the map with their words, wrapped to the width of a terminal.
    void print_legend() {
        std::size_t column = 0;
        const auto entry = [&](cell_kind kind, bool faulted, std::string_view words) {
            const std::size_t width = words.size() + 4;  // "X words; "
            if (column == 0) {
                out_.text("Legend: ");
                column = 8;
            } else if (column + width > legend_width) {
                out_.text(";\n        ");
                column = 8;
            } else {
                out_.text("; ");
                column += 2;
            }
            if (!faulted)
                out_.text(cells(kind, false, 1));
            else if (colours_)
                out_.text("\x1b[1;48;5;").number(fault_background).text(";38;5;")
                    .number(fault_foreground).text("m!\x1b[0m");
            else
                out_.text("!");
            out_.text(" ").text(words);
            column += width - 2;
        };
        for (std::size_t i = 0; i < kind_count; ++i)
            if (used_.test(i)) entry(kinds[i].kind, false, kinds[i].words);
        if (any_fault_) entry(cell_kind::zero, true, colours_ ? fault_words : fault_mark_words);
        if (column != 0) out_.text("\n");
    }

    run_joiner runs_;
    output_text out_;
    std::size_t label_width_;
    bool colours_, fold_sound_rows_;
    // The row being drawn.
    std::uint64_t row_length_ = 0, row_first_ = 0;
    std::string row_, marks_;  // marks_: the row's faults, in letters
    std::bitset<kind_count> row_kinds_;
    bool row_sound_ = true;
    // The sound rows met since the last row printed: the first one's text, to print when it
    // stays alone.
    std::uint64_t sound_rows_ = 0, sound_first_ = 0;
    std::string sound_first_row_;
    std::bitset<kind_count> sound_kinds_;
    std::bitset<kind_count> used_;
    bool any_fault_ = false;
};

}  // namespace

std::unique_ptr<map_drawing> make_text_map(std::uint64_t first_block, std::uint64_t last_block,
                                           bool colours) {
    return std::make_unique<text_map>(first_block, last_block, colours);
}

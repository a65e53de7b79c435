// The map command: check runs as it does for `check`, and what it decided each block is comes
// back through its block_use_visitor, block after block in ascending order; each block
// becomes a cell of the picture as it comes, so that the map costs the check's walk and
// little more, and holds nothing of its own a block. The findings mark the blocks they stand
// at: a fault makes its block stand out, and the SVG file's tooltips say every finding.
#include "map_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "command_table.hpp"
#include "interrupts.hpp"
#include "map_drawing.hpp"
#include "output.hpp"
#include "quota_check.hpp"
#include "rebuild_pipeline.hpp"
#include "record_sink.hpp"
#include "tree_open.hpp"

namespace {

// ---- the map on standard output, drawn by the record sink

class sink_map : public map_drawing {
public:
    // The picture begins on construction, so the range must already have been checked.
    sink_map(std::uint64_t first, std::uint64_t last) : out_(records()) { out_.begin_map(first, last); }
    void add(const map_piece& p) override { out_.add_to_map(p); }
    void finish() override { out_.end_map(); }

private:
    record_sink& out_;
};

// ---- the SVG file

// The new file, made as rebuild makes its new file: created where nothing is (never over a
// file), written at the positions that follow, synchronised, and removed again when anything
// fails or a signal ends the run.
class new_picture_file {
public:
    explicit new_picture_file(std::string path) : path_(std::move(path)) {}
    ~new_picture_file() {
        if (fd_ >= 0) ::close(fd_);
    }
    new_picture_file(const new_picture_file&) = delete;
    new_picture_file& operator=(const new_picture_file&) = delete;

    bool create() {
        // When this fails no file was made, so nothing is removed and whatever stands at the path
        // is left alone.
        fd_ = new_file_place().create(path_.c_str());
        if (fd_ >= 0) return true;
        const int err = errno;
        std::printf("Can't create the SVG file: %s\n", std::strerror(err));
        note_command_failed();
        return false;
    }
    // Keeps the text, writing it out once enough has gathered.
    void put(std::string_view text) {
        pending_.append(text);
        // A failed write is not reported here: it stays in error_ until finish, so callers can go
        // on drawing without checking each put.
        if (pending_.size() >= write_every) write_pending();
    }
    // Writes the rest and synchronises the file; false after saying what failed, the file
    // removed.
    bool finish() {
        // The order matters: the rest is written, then synchronised, then the path is checked
        // while the descriptor is still open, then the file is closed. The first error is the one
        // kept and reported.
        write_pending();
        // Asked once more, because a signal that comes after the last block was drawn would
        // otherwise go unseen.
        if (error_ == 0 && interrupted()) error_ = EINTR;
        if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
        if (error_ == 0) {
            const new_file_backend& place = new_file_place();
            // Some backends have no such check and leave the pointer null. When the path now names
            // something else, nothing is removed, since that could be another's file; the
            // destructor closes the descriptor.
            if (const int err =
                    place.names_file != nullptr ? place.names_file(fd_, path_.c_str()) : 0) {
                std::printf("The path no longer names the new file: %s\n",
                            err == ESTALE ? "another file is there now" : std::strerror(err));
                note_command_failed();
                return false;
            }
        }
        const int closed = ::close(fd_);
        // Cleared before any return below, so that the destructor does not close the same number
        // twice.
        fd_ = -1;
        if (closed != 0 && error_ == 0) error_ = errno;
        if (error_ == 0) return true;
        if (error_ == EINTR) {
            interrupted_while_writing();
            return false;
        }
        // The line is left open on purpose: remove ends it with what became of the partial file.
        std::printf("Can't write the SVG file: %s; ", std::strerror(error_));
        remove();
        return false;
    }
    // A signal stopped the map: nothing failed, and the file goes.
    void interrupted_while_writing() {
        std::printf("Interrupted while writing; ");
        remove();
    }
    // After a failure elsewhere.
    void remove() {
        // Each way here counts as a failed command, an interruption included.
        note_command_failed();
        if (new_file_place().remove(path_.c_str()) == 0) {
            std::printf("the partial file is removed\n");
            return;
        }
        const int err = errno;
        std::printf("can't remove the partial file: %s\n", std::strerror(err));
    }

private:
    // 262144 bytes, so the many short pieces of the drawing reach the file in few writes.
    static constexpr std::size_t write_every = 1 << 18;
    void write_pending() {
        // One write may take only part of the text, so the loop goes on from done until all is
        // written or an error is set. With an error already set it does nothing.
        for (std::size_t done = 0; error_ == 0 && done < pending_.size();) {
            const ssize_t n = new_file_place().write(fd_, pending_.data() + done,
                                                     pending_.size() - done,
                                                     static_cast<off_t>(written_));
            if (n < 0) {
                // A write cut short by a signal is tried again at the same position; whether to
                // stop is decided by interrupted() elsewhere.
                if (errno != EINTR) error_ = errno;
                continue;
            }
            // A write that takes nothing is treated as a full disk; otherwise the loop would never
            // end.
            if (n == 0) error_ = ENOSPC;
            done += static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        }
        // Dropped after an error too, so that the text of later puts does not pile up in memory.
        pending_.clear();
    }
    std::string path_;
    int fd_ = -1;
    std::string pending_;
    std::uint64_t written_ = 0;
    // The first errno met, 0 while all is well.
    int error_ = 0;
};

// Text for an XML attribute or element: the tool's own words, with the characters that XML
// gives a meaning escaped.
std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // As a character reference the line break survives even in an attribute, where XML
            // turns a raw newline into a space.
            case '\n': out += "&#10;"; break;
            default:
                // Bytes that XML 1.0 does not allow never come from the tool's texts; keep it so.
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                    out += '?';
                else
                    out += c;
        }
    return out;
}

// How the grid is laid out: up to a million blocks, a cell a block, in 64, 256 or 1024 columns
// of cells of 12, 4 or 2 pixels, so that no side grows past a few thousand pixels; past a
// million, each cell is a run of blocks.
struct svg_layout {
    static constexpr std::uint64_t most_cells = std::uint64_t{1} << 20;
    std::uint64_t first = 0, last = 0;
    std::uint64_t blocks_a_cell = 1, cells = 0, columns = 64, rows = 0;
    unsigned cell = 12;       // pixels
    unsigned label_every = 1;  // rows
    unsigned grid_x = 0, grid_y = 28, legend_x = 0, width = 0, height = 0;

    svg_layout(std::uint64_t from, std::uint64_t to) : first(from), last(to) {
        // Both ends count, and to must not be below from; map_file refuses such a range first.
        const std::uint64_t blocks = to - from + 1;
        // Rounded up, so that the cells never exceed most_cells. For 3000000 blocks this gives 3
        // blocks a cell and 1000000 cells, hence 1024 columns of 2 pixels and 977 rows.
        blocks_a_cell = (blocks + most_cells - 1) / most_cells;
        cells = (blocks + blocks_a_cell - 1) / blocks_a_cell;
        // 16384 cells fill 256 rows of 64, which is 3072 pixels high at 12 a cell; 262144 cells
        // fill 1024 rows of 256, or 4096 pixels at 4 a cell.
        if (cells > 16384) {
            columns = cells > 262144 ? 1024 : 256;
            cell = columns == 1024 ? 2 : 4;
            // Keeps labels 16 pixels apart, room for text of 10: each fourth row at 4 pixels a
            // cell, each eighth at 2.
            label_every = 16 / cell;
        }
        rows = (cells + columns - 1) / columns;
        // The last row starts with the largest block number a label can show, so its digits decide
        // the margin: a last row from 4032 gives 4 digits and a grid_x of 38.
        const std::size_t digits =
            format_text("%llu", static_cast<unsigned long long>(first + (rows - 1) * columns *
                                                                             blocks_a_cell))
                .size();
        grid_x = static_cast<unsigned>(digits * 7 + 10);
        legend_x = grid_x + static_cast<unsigned>(columns) * cell + 16;
        width = legend_x + 200;
        // One step more than there are kinds, for the fault entry. The height takes the larger of
        // grid and legend, so that a map of few rows does not cut the legend off.
        const unsigned legend_height = static_cast<unsigned>(kind_count + 1) * legend_step;
        height = grid_y + std::max(static_cast<unsigned>(rows) * cell, legend_height) + 8;
    }
    static constexpr unsigned legend_step = 16;
    std::uint64_t first_of_cell(std::uint64_t index) const { return first + index * blocks_a_cell; }
    std::uint64_t last_of_cell(std::uint64_t index) const {
        // The last cell may stand for fewer blocks than the others.
        return std::min(last, first_of_cell(index) + blocks_a_cell - 1);
    }
    unsigned x_of(std::uint64_t index) const {
        return grid_x + static_cast<unsigned>(index % columns) * cell;
    }
    unsigned y_of(std::uint64_t index) const {
        return grid_y + static_cast<unsigned>(index / columns) * cell;
    }
    // A cell of 12 pixels leaves a pixel between cells.
    unsigned drawn(unsigned pixels) const { return cell >= 12 ? pixels - 1 : pixels; }
};

// What one cell of the picture has gathered of its blocks so far. It stands outside svg_map so
// that it is a complete type where the map's std::optional of it is declared.
struct svg_cell_gathering {
    std::uint64_t index = 0;
    std::array<std::uint64_t, kind_count> blocks{};
    bool faulted = false;
    // Counts all findings of the cell, while shown keeps only the first few.
    std::uint64_t findings = 0;
    // Not owned: these point into the findings the visitor was given, which must outlive the cell.
    std::vector<const check_finding*> shown;
};

class svg_map : public map_drawing {
public:
    // Writes the head of the picture at once, so the file must have been created before. The file
    // and the tree are held by reference.
    svg_map(new_picture_file& file, std::uint64_t from, std::uint64_t to, const tree_file& tree)
        : file_(file), layout_(from, to), tree_(tree) {
        file_.put(format_text(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" viewBox=\"0 0 "
            "%u %u\" font-family=\"monospace\" font-size=\"10\">\n",
            layout_.width, layout_.height, layout_.width, layout_.height));
        const std::string what = format_text(
            "tallyprobe map: %s, %s a cell", range_words(from, to).c_str(),
            count_of(layout_.blocks_a_cell, "block", "blocks").c_str());
        file_.put("<title>" + xml_text(what) + "</title>\n");
        file_.put(format_text("<rect width=\"%u\" height=\"%u\" fill=\"#ffffff\"/>\n",
                              layout_.width, layout_.height));
        file_.put(format_text("<text x=\"4\" y=\"16\" font-size=\"12\">%s</text>\n",
                              xml_text(what).c_str()));
        // This group stays open until finish; the cells and the rings go inside it.
        file_.put("<g shape-rendering=\"crispEdges\">\n");
    }

    // Pieces must come in ascending order, as a closed cell cannot be opened again. A cell may
    // gather several pieces, and a piece may run over several cells: with 3 blocks a cell from
    // block 0, the piece 2 to 7 gives 1 block to cell 0, 3 to cell 1 and 2 to cell 2.
    void add(const map_piece& p) override {
        for (std::uint64_t at = p.first; at <= p.last;) {
            const std::uint64_t index = (at - layout_.first) / layout_.blocks_a_cell;
            if (cell_ && cell_->index != index) close_cell();
            if (!cell_) {
                cell_.emplace();
                cell_->index = index;
            }
            const std::uint64_t upto = std::min(p.last, layout_.last_of_cell(index));
            cell_->blocks[static_cast<std::size_t>(p.kind)] += upto - at + 1;
            cell_->faulted = cell_->faulted || p.faulted;
            // The visitor gives findings only to pieces of one block, so each is counted once; a
            // longer piece would count them again in each cell it crosses.
            for (const check_finding& f : p.findings) {
                if (cell_->shown.size() < shown_findings) cell_->shown.push_back(&f);
                ++cell_->findings;
            }
            at = upto + 1;
        }
    }
    void finish() override {
        // The last cell has no later piece to close it, and closing it may only start or lengthen
        // a plain run, so the flush has to come second. The rings follow the whole grid so that no
        // cell covers them.
        if (cell_) close_cell();
        flush_plain();
        put_rings();
        file_.put("</g>\n");
        put_legend();
        file_.put("</svg>\n");
    }
    std::uint64_t cells() const { return layout_.cells; }
    std::uint64_t columns() const { return layout_.columns; }
    std::uint64_t blocks_a_cell() const { return layout_.blocks_a_cell; }

private:
    static constexpr std::size_t shown_findings = 8;
    using gathering = svg_cell_gathering;
    // Cells of one kind side by side in a row, with nothing to say of any block: one rect.
    struct plain_run {
        std::uint64_t first_index = 0, cells = 0;
        cell_kind kind = cell_kind::zero;
    };

    void close_cell() {
        // Taken out and reset first, so that add finds no open cell and starts the next one.
        gathering c = std::move(*cell_);
        cell_.reset();
        if (c.index % layout_.columns == 0 &&
            (c.index / layout_.columns) % layout_.label_every == 0)
            put_label(c.index);
        std::size_t kinds_met = 0, most = 0;
        for (std::size_t i = 0; i < kind_count; ++i) {
            if (c.blocks[i] != 0) ++kinds_met;
            // Strictly more, so on a tie the kind that stands first keeps the colour: counts of 2
            // and 2 show the earlier one.
            if (c.blocks[i] > c.blocks[most]) most = i;
        }
        const auto kind = static_cast<cell_kind>(most);
        // Only a cell of a single kind with nothing to tell may join a run, as a run has one
        // colour and one title.
        if (kinds_met == 1 && c.findings == 0 && !c.faulted) {
            // A run grows only with the very next cell of the same kind, and ends at the last
            // column, since one rectangle cannot go on in the next row.
            if (plain_ && plain_->kind == kind &&
                plain_->first_index + plain_->cells == c.index &&
                c.index % layout_.columns != 0) {
                ++plain_->cells;
                return;
            }
            flush_plain();
            plain_ = plain_run{c.index, 1, kind};
            return;
        }
        // The waiting run lies before this cell, so it is written first to keep the file in grid
        // order.
        flush_plain();
        put_cell(c, kind);
    }
    void flush_plain() {
        if (!plain_) return;
        const plain_run run = *plain_;
        plain_.reset();
        const std::uint64_t last = run.first_index + run.cells - 1;
        const std::string title =
            range_words(layout_.first_of_cell(run.first_index), layout_.last_of_cell(last)) +
            ": " + std::string(row_of(run.kind).words);
        file_.put(format_text(
            "<rect x=\"%u\" y=\"%u\" width=\"%u\" height=\"%u\" fill=\"%s\"><title>%s</title>"
            "</rect>\n",
            layout_.x_of(run.first_index), layout_.y_of(run.first_index),
            layout_.drawn(static_cast<unsigned>(run.cells) * layout_.cell),
            layout_.drawn(layout_.cell), std::string(row_of(run.kind).svg_colour).c_str(),
            xml_text(title).c_str()));
    }
    void put_cell(const gathering& c, cell_kind kind) {
        std::string title = range_words(layout_.first_of_cell(c.index), layout_.last_of_cell(c.index));
        title += ": ";
        if (layout_.blocks_a_cell == 1) {
            title += row_of(kind).words;
        } else {
            // A cell of several blocks names each kind it holds with its count, joined by "; ",
            // because its colour tells only the most frequent one.
            const char* between = "";
            for (std::size_t i = 0; i < kind_count; ++i) {
                if (c.blocks[i] == 0) continue;
                title += format_text("%s%s (%llu)", between, std::string(kinds[i].words).c_str(),
                                     static_cast<unsigned long long>(c.blocks[i]));
                between = "; ";
            }
        }
        if (c.faulted) title += layout_.blocks_a_cell == 1 ? ", with a fault" : "; faults";
        for (const check_finding* f : c.shown) title += "\n" + finding_line(*f, tree_);
        // With 11 findings, 8 are listed and this says "and 3 more".
        if (c.findings > c.shown.size())
            title += format_text("\nand %llu more",
                                 static_cast<unsigned long long>(c.findings - c.shown.size()));
        const unsigned x = layout_.x_of(c.index), y = layout_.y_of(c.index);
        const unsigned side = layout_.drawn(layout_.cell);
        // A cell of 2 pixels has no room for an outline, so a fault takes over its fill; larger
        // cells keep the colour of their kind.
        std::string shapes = format_text(
            "<rect x=\"%u\" y=\"%u\" width=\"%u\" height=\"%u\" fill=\"%s\"/>", x, y, side, side,
            std::string(c.faulted && layout_.cell < 4 ? fault_svg_colour : row_of(kind).svg_colour)
                .c_str());
        // The outline of a fault lies inside its cell, never over a neighbour.
        if (c.faulted && layout_.cell >= 4) {
            // SVG centres a stroke on the edge, so the rectangle moves in by half of it. At x 100
            // with side 11 and stroke 2 it runs from 101 to 110, and the stroke covers 100 to 111.
            const double stroke = layout_.cell >= 12 ? 2 : 1;
            shapes += format_text(
                "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"%s\" "
                "stroke-width=\"%g\"/>",
                x + stroke / 2, y + stroke / 2, side - stroke, side - stroke,
                std::string(fault_svg_colour).c_str(), stroke);
        }
        file_.put("<g><title>" + xml_text(title) + "</title>" + shapes + "</g>\n");
        // A cell of a few pixels is hard to see: a ring around it, drawn over the grid at the
        // end so that no later cell covers it, makes it stand out.
        if (c.faulted && layout_.cell < 12) rings_.push_back({x, y});
    }
    void put_rings() {
        if (rings_.empty()) return;
        file_.put(format_text("<g fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\">\n",
                              std::string(fault_svg_colour).c_str()));
        // A cell of 4 pixels gets a ring of side 10. The margins are wider than ring_gap, so
        // subtracting it from these unsigned corners does not wrap.
        const unsigned side = layout_.cell + 2 * ring_gap;
        for (const auto& [x, y] : rings_)
            file_.put(format_text("<rect x=\"%u\" y=\"%u\" width=\"%u\" height=\"%u\"/>\n",
                                  x - ring_gap, y - ring_gap, side, side));
        file_.put("</g>\n");
    }
    void put_label(std::uint64_t index) {
        // The y of SVG text is its baseline, so the label is set down by up to 10 pixels to stand
        // beside its row and not above it.
        file_.put(format_text("<text x=\"%u\" y=\"%u\" text-anchor=\"end\">%llu</text>\n",
                              layout_.grid_x - 4, layout_.y_of(index) + std::min(layout_.cell, 10u),
                              static_cast<unsigned long long>(layout_.first_of_cell(index))));
    }
    void put_legend() {
        unsigned y = layout_.grid_y;
        // Draws one row and moves y down by legend_step, the step that the layout counted when it
        // set the height.
        const auto entry = [&](std::string_view colour, bool outlined, std::string_view words) {
            file_.put(format_text("<rect x=\"%u\" y=\"%u\" width=\"11\" height=\"11\" fill=\"%s\"/>",
                                  layout_.legend_x, y, std::string(colour).c_str()));
            if (outlined)
                file_.put(format_text("<rect x=\"%u\" y=\"%u\" width=\"9\" height=\"9\" "
                                      "fill=\"none\" stroke=\"%s\" stroke-width=\"2\"/>",
                                      layout_.legend_x + 1, y + 1,
                                      std::string(fault_svg_colour).c_str()));
            file_.put(format_text("<text x=\"%u\" y=\"%u\">%s</text>\n", layout_.legend_x + 16,
                                  y + 9, xml_text(words).c_str()));
            y += svg_layout::legend_step;
        };
        for (const kind_row& row : kinds) entry(row.svg_colour, false, row.words);
        entry("#ffffff", true, fault_words);
    }

    new_picture_file& file_;
    svg_layout layout_;
    const tree_file& tree_;
    std::optional<gathering> cell_;
    std::optional<plain_run> plain_;
    static constexpr unsigned ring_gap = 3;  // pixels between a small cell and its ring
    std::vector<std::pair<unsigned, unsigned>> rings_;  // the corners of small faulted cells
};

// ---- from check's roles to the pictures

// Hears what check decided of each block, keeps the blocks of the range, and hands them to
// the drawing in pieces, each block with findings a map_piece of its own.
class map_visitor : public block_use_visitor {
public:
    // The layout and the drawing are only borrowed and must outlive the visitor.
    map_visitor(std::uint64_t from, std::uint64_t to, const entry_layout& layout,
                map_drawing& drawing)
        : from_(from), to_(to), layout_(layout), drawing_(drawing) {}

    // Has to come before the first run, since on_run matches blocks against these findings. The
    // span borrows the report's list and copies nothing.
    void on_report(const check_report& report) override {
        findings_ = report.findings;
        stopped_ = interrupted();
    }
    void on_run(const block_use_run& run) override {
        // on_run cannot tell the check to end, so after a signal the remaining runs are just
        // ignored, and stopped() tells map_file.
        if (stopped_ || (stopped_ = interrupted())) return;
        const std::uint64_t first = std::max<std::uint64_t>(run.first, from_);
        // A run wholly outside the range gives a first above last, and the loop below does
        // nothing.
        const std::uint64_t last = std::min<std::uint64_t>(run.first + run.count - 1, to_);
        const cell_kind kind = kind_of_run(run, layout_);
        for (std::uint64_t at = first; at <= last;) {
            // Also skips findings on blocks before the range. The index only moves forward, so
            // findings and runs must both come in ascending block order.
            while (next_finding_ < findings_.size() && findings_[next_finding_].block < at)
                ++next_finding_;
            const bool found =
                next_finding_ < findings_.size() && findings_[next_finding_].block <= last;
            // Cuts the run at its next block with findings: for a run from 10 to 20 with two
            // findings at 13, the drawing gets 10 to 12, then 13 with both, then 14 to 20.
            const std::uint64_t marked = found ? findings_[next_finding_].block : last + 1;
            if (marked > at) drawing_.add({at, marked - 1, kind, false, {}});
            if (!found) break;
            std::size_t end = next_finding_;
            bool faulted = false;
            // Gathers all findings of the block; one fault among them is enough to mark it, while
            // findings that are not faults still go with the piece.
            for (; end < findings_.size() && findings_[end].block == marked; ++end)
                faulted = faulted || is_fault(findings_[end]);
            drawing_.add({marked, marked, kind, faulted,
                          findings_.subspan(next_finding_, end - next_finding_)});
            next_finding_ = end;
            at = marked + 1;
        }
    }
    bool stopped() const { return stopped_; }

private:
    std::uint64_t from_, to_;
    const entry_layout& layout_;
    map_drawing& drawing_;
    std::span<const check_finding> findings_;
    std::size_t next_finding_ = 0;
    bool stopped_ = false;
};

// What was typed: the SVG file's path when the first field ends in ".svg", then the range.
struct map_request {
    std::optional<std::string> svg_path;
    std::uint64_t from = 0;
    // nullopt means up to the last block, which is not known until the file is open.
    std::optional<std::uint64_t> to;
};

bool names_svg_file(std::string_view field) {
    constexpr std::string_view suffix = ".svg";
    // A field that is only ".svg" does not count as a path and is then read as a block number.
    return field.size() > suffix.size() && field.substr(field.size() - suffix.size()) == suffix;
}

std::optional<std::uint64_t> parse_block_field(std::string_view field) {
    const std::optional<std::uint64_t> block = parse_unsigned_number(field);
    // The same bound as in map_file, which maps at most 2^32 blocks.
    if (block && *block <= 0xffffffffu) return block;
    print_with_field("Bad block number: ", field);
    return std::nullopt;
}

std::optional<map_request> parse_map_request(field_list fields) {
    map_request request;
    std::size_t at = 0;
    if (!fields.empty() && names_svg_file(fields[0])) {
        // The path is later passed as a C string, which would end at the zero byte and name a
        // different file.
        if (fields[0].find('\0') != std::string_view::npos) {
            print_with_field("Bad path: ", fields[0]);
            return std::nullopt;
        }
        request.svg_path = std::string(fields[0]);
        at = 1;
    }
    // The command table lets three fields through for the form with a path, so three without one
    // have to be refused here.
    if (fields.size() - at > 2) {
        std::fputs(bad_argument_count_text, stdout);
        note_command_failed();
        return std::nullopt;
    }
    if (at < fields.size()) {
        const std::optional<std::uint64_t> from = parse_block_field(fields[at]);
        if (!from) return std::nullopt;
        request.from = *from;
    }
    if (at + 1 < fields.size()) {
        request.to = parse_block_field(fields[at + 1]);
        if (!request.to) return std::nullopt;
    }
    return request;
}

constexpr std::string_view map_hint = "map reads the version from the header: mend it first";

constexpr command rows[] = {
    field_command("map", "map [<file>.svg] [<from> [<to>]] - draw each block in its role",
                  0, 3, map_file,
                  "Checks the file as check does and draws a cell for each block from <from>\n"
                  "to <to>, 64 to a row: the header, each tree level, data blocks by how full\n"
                  "they are, free, hidden past a fault, leaked, unreadable, all zero and past\n"
                  "Blocks; a block with a fault stands out. A run of one role that fills two\n"
                  "rows or more is one line, and past 4096 blocks so are rows of sound tree and\n"
                  "data blocks. With a path ending in .svg, writes the picture to that new file\n"
                  "instead, each cell titled with its block's findings.\n"),
};

}  // namespace

std::span<const command> map_commands() { return rows; }

// Opens and checks everything that can refuse the command before the SVG file is created, so that
// a bad range or an unreadable header leaves no file behind.
void map_file(session& s, field_list fields) {
    const std::optional<map_request> request = parse_map_request(fields);
    if (!request) return;
    const opened_tree opened = open_tree(s.source, {nullptr, nullptr, header_use::checked});
    if (!opened.ok()) {
        print_open_failure(s.source, opened.failure, map_hint);
        return;
    }
    const bool partial = opened.size % static_cast<std::int64_t>(block_size) != 0;
    // A partial block at the end counts as one more, so 10 whole blocks and some bytes give 11,
    // numbered 0 to 10. The cap keeps block numbers within 32 bits.
    const std::uint64_t blocks =
        std::min(opened.file.whole_blocks + (partial ? 1 : 0), std::uint64_t{1} << 32);
    // With no blocks at all even the default from of 0 is refused, so blocks - 1 below cannot
    // wrap.
    if (request->from >= blocks) {
        std::printf("Block %llu is past the end of the file (%s)\n",
                    static_cast<unsigned long long>(request->from),
                    count_of(blocks, "block", "blocks").c_str());
        note_command_failed();
        return;
    }
    const std::uint64_t from = request->from;
    // A to past the end is cut to the last block without a message, while a from past the end was
    // an error.
    const std::uint64_t to = std::min(request->to.value_or(blocks - 1), blocks - 1);
    if (to < from) {
        std::printf("No blocks from %llu to %llu\n", static_cast<unsigned long long>(from),
                    static_cast<unsigned long long>(to));
        note_command_failed();
        return;
    }
    const check_input input{opened.file, *opened.header, opened.info, opened.size};
    // Declared before the drawing, so it is destroyed after it: svg_map keeps a reference to the
    // file.
    std::optional<new_picture_file> file;
    std::unique_ptr<map_drawing> drawing;
    // Owned by drawing; kept beside it because the record at the end needs figures that
    // map_drawing does not offer.
    svg_map* svg = nullptr;
    if (request->svg_path) {
        file.emplace(*request->svg_path);
        // Created before the check, so a path that cannot be used is reported without waiting for
        // the walk.
        if (!file->create()) return;
        auto made = std::make_unique<svg_map>(*file, from, to, input.file);
        svg = made.get();
        drawing = std::move(made);
    } else {
        drawing = std::make_unique<sink_map>(from, to);
    }
    map_visitor visitor(from, to, *input.file.entries, *drawing);
    // The drawing is fed during this call. The report is kept to the end, as the last open cell
    // still points to its findings until finish.
    const check_report report = check_quota_file(input, &visitor);
    // The drawing is left unfinished, and an SVG file that was begun is removed.
    if (visitor.stopped()) {
        if (file) file->interrupted_while_writing();
        return;
    }
    // Unreadable blocks are drawn like any other kind and the picture is completed, but the
    // command still counts as failed.
    if (!report.unreadable_blocks.empty()) note_command_failed();
    drawing->finish();
    if (file) {
        // The record is given out only once the file is written, synchronised and closed; finish
        // has printed the reason otherwise.
        if (!file->finish()) return;
        records().map_picture(
            {*request->svg_path, from, to, svg->cells(), svg->blocks_a_cell(), svg->columns()});
    }
}

// Display and write commands. Every read and write is positioned (pread, pwrite) at the
// byte that the typed numbers name, so no command depends on where another left the file
// offset, and a file that cannot be positioned fails with the platform's own error.
#include "quota_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "command_result.hpp"
#include "output.hpp"
#include "quota_classify.hpp"
#include "quota_file.hpp"
#include "quota_format.hpp"
#include "quota_layout.hpp"
#include "quota_tree.hpp"

namespace {

// Texts that more than one command prints.
constexpr std::string_view bad_argument_count = bad_argument_count_text;
constexpr const char* read_failure_format = "Error occured while reading block %d: %s\n";

// The largest offset a write takes: 1024 itself is accepted, and the value then lands at
// the start of the next block.
constexpr std::int64_t largest_offset = block_size;

}  // namespace

// The length goes to fwrite, so the text needs no terminating NUL, and a percent sign in a typed
// field is printed as it stands instead of being read as a format.
void print_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_with_field(std::string_view before, std::string_view field) {
    print_text(before);
    print_text(field);
    print_text("\n");
}

namespace {

void report_read_failure(std::int32_t block, int err) {
    std::printf(read_failure_format, block, quota_file_error_text(err));
}

// The bounds are compared in 64 bits before the value is narrowed, so 4294967296 is refused rather
// than becoming 0. Both bounds must themselves fit in 32 bits signed, or the cast would change an
// accepted value.
std::optional<std::int32_t> parse_in_range(std::string_view text, std::int64_t lowest,
                                           std::int64_t highest) {
    const std::optional<std::int64_t> v = parse_number(text);
    if (!v || *v < lowest || *v > highest) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// The number takes any base that parse_number does: "16" and "0x10" name the same block, and "010"
// names block 8. The largest accepted is 2147483647.
std::optional<std::int32_t> parse_block_number(std::string_view text) {
    return parse_in_range(text, 0, std::numeric_limits<std::int32_t>::max());
}

// What a display command says when its argument text is missing or not a block number.
struct block_command_texts {
    // The second text is a prefix: print_with_field puts the typed argument and a newline after
    // it, so it carries its own closing space and no newline.
    std::string_view bad_argument_count, illegal_block;
};
constexpr block_command_texts tree_block_texts{"Bad number of arguments\n",
                                               "Illegal block number "};
constexpr block_command_texts quota_block_texts{bad_argument_count, "Illegal block number: "};

// Chooses what a block cut short by the end of the file means: a failure reported as ENODATA, or a
// block whose remaining bytes read as zeros. A read that returns an error fails under both.
enum class short_block { fails, reads_as_zeros };

// Reads the block that the argument text names into `block`, zero bytes after the end of
// the file, or prints the command's failure message and returns false.
bool read_typed_block(arg_text text, const block_command_texts& texts, short_block rule,
                      block_bytes& block) {
    if (!text) {
        print_text(texts.bad_argument_count);
        return false;
    }
    // The number is settled before the file is touched, so an illegal argument is reported even
    // when the file could not be read.
    const std::optional<std::int32_t> number = parse_block_number(*text);
    if (!number) {
        print_with_field(texts.illegal_block, *text);
        return false;
    }
    const io_result r = read_at(block.data(), block.size(), block_position(*number));
    if (r.error != 0) {
        report_read_failure(*number, r.error);
        return false;
    }
    // A short read sets no errno, so ENODATA stands in for it and the message keeps the same form
    // as a real read error.
    if (r.done != block.size() && rule == short_block::fails) {
        report_read_failure(*number, ENODATA);
        return false;
    }
    // Callers pass an uninitialised buffer, so without this step whatever was on the stack after
    // the last byte read would be printed. A read of 100 bytes leaves bytes 100 to 1023 to be
    // cleared; after a full read the range is empty.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(r.done), block.end(), 0);
    return true;
}

// "Can't write value" for a failed write, the warning for a short one, nothing otherwise.
void report_write(const io_result& r, std::size_t width) {
    // The error is tested before the count, so a failed write gives one message and not a
    // short-write warning as well. With a width of 0 the second branch cannot be taken, which lets
    // set_field report its probe through here.
    if (r.error != 0) {
        std::printf("Can't write value: %s\n", quota_file_error_text(r.error));
    } else if (r.done < width) {
        std::printf("Warning: Written only %d bytes.\n", static_cast<int>(r.done));
    }
}

// Shared by print_info and read_base_info, so that a failure reads the same whether the command
// shows the info or needs it to open the tree.
void report_base_info_failure(int err) {
    std::printf("Can't read base info: %s\n", quota_file_error_text(err));
}

// The two entry formats differ just in the formatter passed in. The text it returns is printed
// while `out` is still in scope, so the view may point into that buffer.
void print_quota_block(arg_text text,
                       std::string_view (*format)(const block_bytes&, quota_block_text&)) {
    block_bytes block;
    if (!read_typed_block(text, quota_block_texts, short_block::reads_as_zeros, block)) return;
    // Declared after the read has succeeded and handed to the formatter as its working space; it
    // has to outlive the print below.
    quota_block_text out;
    print_text(format(block, out));
}

}  // namespace

// Base 0 lets the text choose its base: "0x1f" is 31, "017" is 15 and "-5" is accepted. Leading
// white space is skipped, while anything after the digits is refused. An empty text converts to 0,
// because strtoll then stops where the text ends, so a caller that must refuse it tests for it
// first.
std::optional<std::int64_t> parse_number(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // strtoll needs a terminating NUL, which a view into a longer argument text does not have: the
    // field "12" of "12 34" is followed by a space.
    const std::string terminated(text);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    const long long v = std::strtoll(terminated.c_str(), &end, 0);
    // Comparing `end` with the end of the copy demands that the whole text was used: "12x" stops
    // after two characters and is refused.
    if (errno == ERANGE || end != terminated.c_str() + terminated.size()) return std::nullopt;
    return v;
}

// Covers the full 64 bits, up to 18446744073709551615, which parse_number cannot return. Unlike
// parse_number it refuses an empty text, so a field left out between two spaces is not taken for
// 0.
std::optional<std::uint64_t> parse_unsigned_number(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    // strtoull takes "-1" as the largest value; a minus sign is refused instead.
    const char* start = terminated.c_str();
    while (std::isspace(static_cast<unsigned char>(*start))) ++start;
    // The loop above has skipped the white space that strtoull would skip too, so " -1" is caught
    // as well as "-1".
    if (*start == '-') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(terminated.c_str(), &end, 0);
    if (errno == ERANGE || end != terminated.c_str() + terminated.size()) return std::nullopt;
    return v;
}

// A tree block must be whole to be shown: one that the file holds in part is reported as a read
// failure, where the quota block commands show zeros for the part after the end.
void print_tb(arg_text text) {
    block_bytes block;
    if (!read_typed_block(text, tree_block_texts, short_block::fails, block)) return;
    tree_block_text out;
    print_text(format_tree_block(block, out));
}

void print_quota_r0(arg_text text) { print_quota_block(text, format_quota_block_r0); }

void print_quota_r1(arg_text text) { print_quota_block(text, format_quota_block_r1); }

void print_info() {
    base_info_bytes bytes{};
    const io_result r = read_at(bytes.data(), bytes.size(), base_info_position);
    // One code covers both ways to fail: the error of the read when there is one, otherwise
    // ENODATA for a short read, and 0 when all bytes arrived.
    const int err = r.error != 0 ? r.error : r.done != bytes.size() ? ENODATA : 0;
    if (err != 0) {
        report_base_info_failure(err);
        return;
    }
    base_info_text out;
    print_text(format_base_info(bytes, out));
}

// Stores the low `width` bytes of a number at a byte of a block, from a text of the form "block
// offset value". `width` is at most 8, the size of the buffer below, and nothing is written until
// all three fields have been accepted.
void write_bytes(std::size_t width, arg_text text) {
    // The fields are cut at the first two spaces; the value takes the rest, spaces included.
    const std::size_t first_space = text ? text->find(' ') : std::string_view::npos;
    // When there is no first space, npos is carried over without touching `text`, which may be
    // empty. The single test below therefore covers a missing text, one field and two fields.
    const std::size_t second_space =
        first_space == std::string_view::npos ? first_space : text->find(' ', first_space + 1);
    if (second_space == std::string_view::npos) {
        print_text(bad_argument_count);
        return;
    }
    const std::string_view block_field = text->substr(0, first_space);
    const std::string_view offset_field =
        text->substr(first_space + 1, second_space - first_space - 1);
    // The value runs to the end of the text: in "5 12 7 8" it is "7 8", which parse_number then
    // refuses, so an extra field ends as a bad value and not as a bad count.
    const std::string_view value_field = text->substr(second_space + 1);

    // The fields are checked from left to right and the first bad one ends the command, so a text
    // with several faults names just the leftmost.
    const std::optional<std::int32_t> block = parse_block_number(block_field);
    if (!block) {
        print_with_field("Bad block number: ", block_field);
        return;
    }
    const std::optional<std::int32_t> offset = parse_in_range(offset_field, 0, largest_offset);
    if (!offset) {
        print_with_field("Bad offset: ", offset_field);
        return;
    }
    const std::optional<std::int64_t> value = parse_number(value_field);
    if (!value) {
        print_with_field("Bad value: ", value_field);
        return;
    }

    // Room for the widest value; the bytes past `width` stay unset and are not written.
    unsigned char bytes[8];
    // A value too large for the width is cut without a message: with a width of 2, 65537 is stored
    // as 1 and -1 as two bytes of 0xff.
    store_le(bytes, width, static_cast<std::uint64_t>(*value));  // two's complement, low bytes
    report_write(write_at(bytes, width, block_position(*block, *offset)), width);
}

// The commands that follow the tree: ph, find, dump and set. Their fields are parted by
// single spaces, each one checked in order before anything is read; they read only whole
// records that lie inside the file, and print numbers in decimal or with "0x", so that each
// can be typed back as it stands.
namespace {

// The fields of an argument text parted by single spaces; none when there is no text.
std::vector<std::string_view> fields_of(arg_text text) {
    // The views point into the caller's argument text, so they must not be used after that text is
    // gone.
    std::vector<std::string_view> fields;
    if (!text) return fields;
    std::string_view rest = *text;
    // Two spaces in a row give an empty field between them: "5  7" becomes "5", "" and "7". The
    // counts and positions of the fields thus follow the spaces exactly as typed.
    for (std::size_t space; (space = rest.find(' ')) != std::string_view::npos;) {
        fields.push_back(rest.substr(0, space));
        rest.remove_prefix(space + 1);
    }
    // What follows the last space is a field even when it is empty, so an empty text gives one
    // empty field while a missing text gives none. A command that takes no fields at all accepts
    // the second and judges the first as a field.
    fields.push_back(rest);
    return fields;
}

}  // namespace

// The fields, when there are `least` to `most` of them; otherwise says so.
std::optional<std::vector<std::string_view>> counted_fields(arg_text text, std::size_t least,
                                                            std::size_t most) {
    std::vector<std::string_view> fields = fields_of(text);
    if (fields.size() < least || fields.size() > most) {
        print_text(bad_argument_count);
        return std::nullopt;
    }
    return fields;
}

namespace {

// An id: a number from 0 to 4294967295, typed (an empty field is refused); otherwise says so.
std::optional<std::uint32_t> parse_id_field(std::string_view field) {
    // parse_number would turn an empty field into id 0, which is a real id, so emptiness is tested
    // first.
    const std::optional<std::int64_t> v = field.empty() ? std::nullopt : parse_number(field);
    // The comparison is made on the signed 64-bit value, so "-1" is refused instead of wrapping
    // round to 4294967295.
    if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
        print_with_field("Bad id: ", field);
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

// Three outcomes: good with a layout when a known version was typed, good with nullptr when the
// field is absent and the version must come from the file's header, and not good once the message
// has been printed. A caller has to test `good` before it gives nullptr a meaning.
version_choice parse_version_field(const std::vector<std::string_view>& fields, std::size_t at) {
    if (fields.size() <= at) return {true, nullptr};
    const std::optional<std::int64_t> v =
        fields[at].empty() ? std::nullopt : parse_number(fields[at]);
    // A negative number is cast to a huge unsigned one here, but that does not matter: the test
    // below refuses it whatever this lookup returned.
    const entry_layout* layout = v ? find_entry_layout(static_cast<std::uint64_t>(*v)) : nullptr;
    if (!v || *v < 0 || layout == nullptr) {
        print_with_field("Bad version: ", fields[at]);
        return {false, nullptr};
    }
    return {true, layout};
}

namespace {

// Reads `bytes` at `position` when they lie wholly inside a file of `file_size` bytes:
// 0, or the errno of the failure (ENODATA when they do not).
template <std::size_t n>
int read_inside_file(std::array<unsigned char, n>& bytes, std::int64_t position,
                     std::int64_t file_size) {
    // The first test keeps the subtraction from going negative, and subtracting avoids a sum that
    // could overflow. With a file of 1030 bytes, 8 bytes at position 1024 are refused, since just
    // 6 remain.
    if (file_size < position || file_size - position < static_cast<std::int64_t>(n)) return ENODATA;
    const io_result r = read_at(bytes.data(), n, position);
    // The size was taken earlier and the file may have shrunk since, so a short read is still
    // possible here and counts as ENODATA.
    return r.error != 0 ? r.error : r.done != n ? ENODATA : 0;
}

}  // namespace

// open_tree and print_header ask once and pass the result down, so that the bounds tests of one
// command agree on where the file ends.
std::optional<std::int64_t> file_size_or_report() {
    const size_result size = quota_file_size();
    if (size.error != 0) {
        std::printf("Can't get the file's size: %s\n", quota_file_error_text(size.error));
        return std::nullopt;
    }
    return size.size;
}

std::optional<quota_header> read_header(std::int64_t file_size) {
    quota_header_bytes bytes;
    const int err = read_inside_file(bytes, quota_header_position, file_size);
    if (err != 0) {
        std::printf("Can't read header: %s\n", quota_file_error_text(err));
        return std::nullopt;
    }
    return decode_quota_header(bytes);
}

std::optional<base_info> read_base_info(std::int64_t file_size) {
    base_info_bytes bytes;
    const int err = read_inside_file(bytes, base_info_position, file_size);
    if (err != 0) {
        report_base_info_failure(err);
        return std::nullopt;
    }
    return decode_base_info(bytes);
}

// Both numbers are printed whichever of them was not recognised. The hint is a view, so its length
// is given as the precision instead of relying on a terminating NUL.
void report_unknown_header(const quota_header& header, std::string_view hint) {
    std::printf("Unknown header: magic 0x%08x, version %u (%.*s)\n",
                static_cast<unsigned>(header.magic), static_cast<unsigned>(header.version),
                static_cast<int>(hint.size()), hint.data());
}

// Gathers what a walk needs: the file's size, its base info and the entry layout. A layout given
// by the caller replaces the header's version, and the header is then not read unless `parts` asks
// for it, so a file with a damaged header can still be walked. On nullopt the reason has already
// been printed.
std::optional<tree_file> open_tree(const entry_layout* chosen, tree_file_parts* parts) {
    const std::optional<std::int64_t> size = file_size_or_report();
    if (!size) return std::nullopt;
    const entry_layout* layout = chosen;
    std::optional<quota_header> header;
    if (layout == nullptr) {
        header = read_header(*size);
        if (!header) return std::nullopt;
        layout = find_entry_layout(header->version);
        // A known version is not enough without a known magic: the version field of something that
        // is not a quota file could hold 0 or 1 by chance.
        if (find_quota_type(header->magic) == nullptr || layout == nullptr) {
            report_unknown_header(*header, "give the version, 0 or 1, as the last argument");
            return std::nullopt;
        }
    }
    const std::optional<base_info> read_info = read_base_info(*size);
    if (!read_info) return std::nullopt;
    const base_info& info = *read_info;
    // Reached without a header just when the caller chose the layout; otherwise the one read above
    // is kept and not read twice.
    if (parts != nullptr && parts->header_too && !header) {
        header = read_header(*size);
        if (!header) return std::nullopt;
    }
    // Filled after the last read that can fail, so a caller's `parts` is left as it was when the
    // open fails. Its header stays empty when the layout was chosen and `header_too` was not set.
    if (parts != nullptr) {
        parts->header = header;
        parts->info = info;
    }
    return tree_file_of(*size, info, layout);
}

namespace {

// "Level 2: block 3 word 3 -> block 8", and why the walk goes no further there.
std::string step_line(const tree_step& step, const tree_file& file) {
    char text[160];
    std::string line;
    // A negative level marks the step to the root block, which no word names, so there is no block
    // and word to print before it.
    if (step.level < 0) {
        std::snprintf(text, sizeof text, "Level 0: block %u", static_cast<unsigned>(step.target));
    } else if (step.verdict == reference_verdict::none) {
        std::snprintf(text, sizeof text, "Level %d: block %u word %u -> none", step.level,
                      static_cast<unsigned>(step.block), static_cast<unsigned>(step.word));
    } else {
        std::snprintf(text, sizeof text, "Level %d: block %u word %u -> block %u", step.level,
                      static_cast<unsigned>(step.block), static_cast<unsigned>(step.word),
                      static_cast<unsigned>(step.target));
    }
    // The first half is copied out because the same buffer is used again for the reason. It is
    // then emptied so that the verdicts that need no reason append nothing but the newline.
    line = text;
    text[0] = '\0';
    switch (step.verdict) {
        case reference_verdict::good:
        case reference_verdict::none: break;
        case reference_verdict::outside:
            std::snprintf(text, sizeof text, ": past the end of the file");
            break;
        case reference_verdict::past_blocks:
            std::snprintf(text, sizeof text, ": at or past Blocks (%u)",
                          static_cast<unsigned>(file.blocks));
            break;
        case reference_verdict::loop:
            std::snprintf(text, sizeof text, ": a loop back to level %d", step.earlier.level);
            break;
        case reference_verdict::shared:
            // `earlier` holds the first meeting with the block. Its level tells a data block from
            // a tree block, and the two word pairs lead the reader back to the reference that came
            // first.
            if (step.earlier.level == data_block_level)
                std::snprintf(text, sizeof text,
                              ": reached before as a data block, from block %u word %u",
                              static_cast<unsigned>(step.earlier.from_block),
                              static_cast<unsigned>(step.earlier.from_word));
            else
                std::snprintf(text, sizeof text,
                              ": reached before as a level %d tree block, from block %u word %u",
                              step.earlier.level, static_cast<unsigned>(step.earlier.from_block),
                              static_cast<unsigned>(step.earlier.from_word));
            break;
        case reference_verdict::unreadable:
            std::snprintf(text, sizeof text, ": can't read it: %s",
                          quota_file_error_text(step.error));
            break;
        case reference_verdict::absent:
            std::snprintf(text, sizeof text, ": id %u not present", static_cast<unsigned>(step.id));
            break;
        case reference_verdict::names_data:
            // A zero `from_block` means that no word can be quoted as evidence, so the line points
            // to the block's own contents instead.
            if (step.earlier.from_block == 0)
                std::snprintf(text, sizeof text, ": a data block by its head and entries");
            else
                std::snprintf(text, sizeof text, ": a data block, named by block %u word %u",
                              static_cast<unsigned>(step.earlier.from_block),
                              static_cast<unsigned>(step.earlier.from_word));
            break;
        case reference_verdict::names_tree:
            // The target has the level that the word calls for, so the conflict lies in the range
            // of ids, and the line has to give that range to make sense. In the other two branches
            // the level itself is what differs.
            if (step.earlier.level == step.level + 1) {
                // Each level below takes 8 bits of the id. With a tree depth of 4, a level 3 block
                // covers 256 ids, so one that starts at id 256 is shown as 256 to 511. The
                // arithmetic is in 64 bits because the sum for the last level 1 block, 4278190080
                // + 16777216, passes 32 bits before 1 is taken off.
                const std::uint64_t span = std::uint64_t{1} << (8 * (tree_depth - step.earlier.level));
                std::snprintf(text, sizeof text,
                              ": the level %d tree block of ids %u to %llu, named by block %u word %u",
                              step.earlier.level, static_cast<unsigned>(step.other_id),
                              static_cast<unsigned long long>(step.other_id + span - 1),
                              static_cast<unsigned>(step.earlier.from_block),
                              static_cast<unsigned>(step.earlier.from_word));
            } else if (step.earlier.from_block == 0) {
                std::snprintf(text, sizeof text, ": a level %d tree block by its words",
                              step.earlier.level);
            } else {
                std::snprintf(text, sizeof text, ": a level %d tree block, named by block %u word %u",
                              step.earlier.level, static_cast<unsigned>(step.earlier.from_block),
                              static_cast<unsigned>(step.earlier.from_word));
            }
            break;
    }
    return line + text + "\n";
}

// Must be called for a lookup that ended at an entry, since `entry` is dereferenced without a
// test. Byte positions are printed relative to the block, so they can be typed as the offset of a
// write command.
void print_entry_fields(const lookup& found, const entry_layout& layout) {
    const entry_place& place = *found.entry;
    const std::size_t start = entry_offset(layout, place.slot);
    std::printf("Entry: block %u slot %zu byte %zu\n", static_cast<unsigned>(place.block),
                place.slot, start);
    const quota_entry e = decode_entry(*found.data, layout, place.slot);
    char line[entry_line_capacity + converter_slack];
    // put_entry_line returns the end of what it wrote, so the length comes from the difference of
    // the pointers and no terminator is needed.
    print_text({line, static_cast<std::size_t>(put_entry_line(line, e, layout) - line)});
    // The layout drives the loop, so the same code serves both entry sizes: `offset` counts from
    // the start of the entry, and `slot` is a pointer to the member that holds the decoded value.
    for (const layout_field<quota_entry>& f : layout.fields) {
        const std::string_view name = entry_field_display_name(f.slot);
        std::printf("Field %.*s at byte %zu (%zu bytes): %llu\n", static_cast<int>(name.size()),
                    name.data(), start + f.offset, f.width,
                    static_cast<unsigned long long>(e.*f.slot));
    }
}

// What dump prints for the walk: each data block's entries when it is first reached, each
// level 3 word whose id its data block does not hold, each bad reference; then a count.
class entry_lister : public entry_visitor {
public:
    // Keeps a reference, so the tree_file must outlive the lister.
    explicit entry_lister(const tree_file& file) : file_(file) {}

    // A block that can't be read is named once, at the first word that names it.
    void on_bad_reference(const tree_step& step) override {
        // A pending run of absent ids is printed before anything else, here and in on_entry, so
        // that the lines keep the order of the walk.
        end_absent_run();
        ++skipped_;
        // The reference was counted above even when its line is dropped here. Two words that name
        // one unreadable block thus give one line, two skipped references and one unreadable block
        // in the total.
        if (step.verdict == reference_verdict::unreadable && !unreadable_.insert(step.target))
            return;
        append(step_line(step, file_));
    }

    void on_entry(const listed_entry& entry) override {
        end_absent_run();
        list_entry(entry);
    }

    // Consecutive words of one block that name one data block, which holds none of their
    // ids, make one line.
    void on_absent(const tree_step& via) override {
        // A run grows when the new word directly follows its last one: with words 10 to 12 of
        // block 5 gathered, the count is 3 and just word 13 of block 5 with the same target
        // extends it. `words` is added rather than 1 because one step may stand for several words.
        if (absent_.count != 0 && via.block == absent_.block && via.target == absent_.target &&
            via.word == absent_.word + absent_.count) {
            absent_.count += via.words;
            return;
        }
        end_absent_run();
        absent_ = {via.block, via.word, via.target, via.id, via.words};
    }

    // Returns false when some block could not be read.
    bool finish() {
        // Must be called after the walk: the last run and the text still in the buffer are printed
        // here, and no destructor does it.
        end_absent_run();
        char text[160];
        // The returned length is where the optional third part is appended. The buffer holds all
        // three parts even with 20-digit counts.
        int n = std::snprintf(text, sizeof text, "%llu entries listed, %llu bad references skipped",
                              static_cast<unsigned long long>(listed_),
                              static_cast<unsigned long long>(skipped_));
        if (unreadable_.size() != 0)
            n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                               "; %zu blocks could not be read", unreadable_.size());
        append(text);
        append("\n");
        flush();
        return unreadable_.size() == 0;
    }

private:
    void end_absent_run() {
        // A count of 0 means that no run is pending, which makes a second call harmless. Resetting
        // the count at the end is enough, as the other fields are read just while it is not 0.
        if (absent_.count == 0) return;
        char text[160];
        if (absent_.count == 1)
            std::snprintf(text, sizeof text, "id %u: referenced by block %u word %u but not present\n",
                          static_cast<unsigned>(absent_.id), static_cast<unsigned>(absent_.block),
                          static_cast<unsigned>(absent_.word));
        else
            std::snprintf(text, sizeof text,
                          "ids %u to %u: referenced by block %u words %u to %u but not present\n",
                          static_cast<unsigned>(absent_.id),
                          static_cast<unsigned>(absent_.id + absent_.count - 1),
                          static_cast<unsigned>(absent_.block), static_cast<unsigned>(absent_.word),
                          static_cast<unsigned>(absent_.word + absent_.count - 1));
        append(text);
        absent_.count = 0;
    }

    // "block 7 slot 2: " and the slot's line, " (misplaced)" before its end when the id's
    // own path through the tree does not lead to this block.
    void list_entry(const listed_entry& entry) {
        const entry_layout& layout = *file_.entries;
        const std::uint32_t block_number = entry.via.target;
        const std::size_t slot = entry.slot;
        const quota_entry e = decode_entry(entry.block, layout, slot);
        const bool placed = entry.placed;
        // The line is built straight in the buffer, without bounds checks on the way, so the room
        // for the longest line is secured first. The write position must be taken after this call,
        // because a flush moves it back to 0.
        make_room(entry_text_capacity);
        char* p = out_ + used_;
        p = put_text(p, "block ");
        p = put_unsigned_32(p, block_number);
        p = put_text(p, " slot ");
        p = put_unsigned_32(p, static_cast<std::uint32_t>(slot));
        p = put_text(p, ": ");
        p = put_entry_line(p, e, layout);
        // The slot's line already ends in a newline; starting one character back overwrites it,
        // and the added text brings its own.
        if (!placed) p = put_text(p - 1, " (misplaced)\n");
        used_ = static_cast<std::size_t>(p - out_);
        ++listed_;
    }

    void append(std::string_view text) {
        make_room(text.size());
        // A text larger than the whole buffer has just forced a flush, so printing it directly
        // keeps it after everything that was buffered before.
        if (text.size() > sizeof out_) {
            print_text(text);
            return;
        }
        std::memcpy(out_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    void make_room(std::size_t size) {
        // `used_` never exceeds the buffer, so the subtraction cannot wrap below zero.
        if (sizeof out_ - used_ < size) flush();
    }
    void flush() {
        print_text({out_, used_});
        used_ = 0;
    }

    static constexpr std::size_t entry_text_capacity =
        32 + entry_line_capacity + 16 + converter_slack;  // "block %u slot %u: ", " (misplaced)"
    const tree_file& file_;
    std::uint64_t listed_ = 0, skipped_ = 0;
    block_set unreadable_;
    // The order of these fields matters, as on_absent fills them by position: block, word, target,
    // id, then the count.
    struct {
        std::uint32_t block, word, target, id, count;
    } absent_{};
    // At 64 KiB the buffer makes the object large, so dump_entries creates the lister on the heap.
    char out_[64 * 1024];
    std::size_t used_ = 0;
};

}  // namespace

// An unknown magic or version is shown as such and does not end the command, while open_tree
// refuses it. This makes the command usable to see why a file was refused.
void print_header(arg_text) {
    const std::optional<std::int64_t> size = file_size_or_report();
    if (!size) return;
    const std::optional<quota_header> header = read_header(*size);
    if (!header) return;
    const quota_type* type = find_quota_type(header->magic);
    // The name is a view, so it is copied to a string to get a terminating NUL; that temporary
    // lives until printf has returned.
    std::printf("Magic: 0x%08x (%s)\n", static_cast<unsigned>(header->magic),
                type != nullptr ? std::string(type->name).c_str() : "unknown");
    if (const entry_layout* layout = find_entry_layout(header->version))
        std::printf("Version: %u (%zu-byte entries, %zu per block)\n", layout->version,
                    layout->size, layout->per_block);
    else
        std::printf("Version: %u (unknown)\n", static_cast<unsigned>(header->version));
}

void find_id(arg_text text) {
    // The fields are an id and, if wanted, a version. Both are checked before the file is opened,
    // so a typing error costs no read.
    const auto fields = counted_fields(text, 1, 2);
    if (!fields) return;
    const std::optional<std::uint32_t> id = parse_id_field((*fields)[0]);
    if (!id) return;
    const version_choice version = parse_version_field(*fields, 1);
    if (!version.good) return;
    const std::optional<tree_file> file = open_tree(version.layout);
    if (!file) return;
    // Created before the lookup result and therefore destroyed after it, so blocks held in the
    // cache are still there while the entry is printed.
    const auto cache = std::make_unique<lookup_cache>();
    const lookup found = find_entry(*file, *id, *cache);
    // The path is printed whether or not the id was found; on failure its last line gives the
    // reason, so no further message is needed.
    for (std::size_t i = 0; i < found.step_count; ++i) print_text(step_line(found.steps[i], *file));
    if (found.entry) print_entry_fields(found, *file->entries);
}

void dump_entries(arg_text text) {
    const auto fields = counted_fields(text, 0, 1);
    if (!fields) return;
    const version_choice version = parse_version_field(*fields, 0);
    if (!version.good) return;
    const std::optional<tree_file> file = open_tree(version.layout);
    if (!file) return;
    const auto lister = std::make_unique<entry_lister>(*file);
    walk_entries(*file, *lister);
    // A block that could not be read means that entries may be missing from the list, and this
    // alone marks the command as failed. Bad references of other kinds are counted and listed but
    // leave it successful.
    if (!lister->finish()) mark_command_failed();
}

namespace {

// The name must match exactly, case included. The loop goes by reference, so the address returned
// is that of the table's own element and stays valid after the return.
const entry_field_name* find_settable_field(std::string_view name) {
    for (const entry_field_name& f : settable_entry_fields)
        if (f.name == name) return &f;
    return nullptr;
}

void report_bad_field(std::string_view field) {
    print_with_field("Bad field: ", field);
    print_text("Fields:");
    for (const entry_field_name& f : settable_entry_fields) {
        print_text(" ");
        print_text(f.name);
    }
    print_text("\n");
}

// The first test is needed because a shift by 64 bits is undefined in C++. With a width of 4,
// 4294967295 shifts down to 0 and fits, while 4294967296 leaves 1 and does not.
constexpr bool fits_width(std::uint64_t value, std::size_t width) {
    return width >= 8 || value >> (8 * width) == 0;
}

// The bytes of an entry as they will be after `set`, and the part of it to write.
struct entry_change {
    // Sized for the larger layout and used for both; the assertion below keeps that true if the
    // sizes change.
    std::array<unsigned char, entry_r1_size> bytes;
    // A half-open range: `end` is the first byte that is not written.
    std::size_t begin, end;  // inside the entry
    bool keeps_entry;        // the inode time became 1 so that the entry is not all zero
};
static_assert(entry_r1_size >= entry_r0_size);

entry_change change_entry(const block_bytes& block, const entry_layout& layout, std::size_t slot,
                          const layout_field<quota_entry>& field, std::uint64_t value) {
    entry_change c{};
    const unsigned char* entry = block.data() + entry_offset(layout, slot);
    // The change is made on a copy, so the block read from the file still holds the old values,
    // which set_field prints afterwards.
    std::copy(entry, entry + layout.size, c.bytes.begin());
    store_le(c.bytes.data() + field.offset, field.width, value);
    c.begin = field.offset;
    c.end = field.offset + field.width;
    // A slot whose bytes are all zero reads as free: the kernel stores such an entry (id 0,
    // nothing used, no limits) with an inode time of 1, and so does set.
    const bool all_zero = std::all_of(c.bytes.begin(), c.bytes.begin() + layout.size,
                                      [](unsigned char b) { return b == 0; });
    // Happens when the last field that was not zero is set to 0, or when the entry's inode time
    // was the 1 that kept it in use and is now set to 0.
    if (all_zero) {
        const layout_field<quota_entry>& itime =
            entry_field_of(layout, &quota_entry::inode_time_limit);
        store_le(c.bytes.data() + itime.offset, itime.width, 1);
        // The range is stretched to take in both fields, so that a single write stores them
        // together. If the field set covers bytes 8 to 15 and the inode time 40 to 47, bytes 8 to
        // 47 are written; those between are zero before and after.
        c.begin = std::min(c.begin, itime.offset);
        c.end = std::max(c.end, itime.offset + itime.width);
        c.keeps_entry = true;
    }
    return c;
}

}  // namespace

void set_field(arg_text text) {
    const auto counted = counted_fields(text, 3, 4);
    if (!counted) return;
    const std::vector<std::string_view>& fields = *counted;
    const std::optional<std::uint32_t> id = parse_id_field(fields[0]);
    if (!id) return;
    const entry_field_name* name = find_settable_field(fields[1]);
    if (name == nullptr) {
        report_bad_field(fields[1]);
        return;
    }
    const std::optional<std::uint64_t> value = parse_unsigned_number(fields[2]);
    if (!value) {
        print_with_field("Bad value: ", fields[2]);
        return;
    }
    const version_choice version = parse_version_field(fields, 3);
    if (!version.good) return;
    // Used at one of two moments: before the file is opened when the version was typed, or after
    // open_tree when it came from the header. The width of a field depends on the layout, so the
    // test cannot be made sooner.
    const auto value_fits = [&](const entry_layout& layout) {
        if (fits_width(*value, entry_field_of(layout, name->slot).width)) return true;
        print_with_field("Bad value: ", fields[2]);
        return false;
    };
    if (version.layout != nullptr && !value_fits(*version.layout)) return;
    // A file opened read-only says so before anything is read, as ww and wl do.
    const unsigned char nothing = 0;
    // A write of no bytes changes nothing, yet it shows whether the file takes writes at all.
    const io_result probe = write_at(&nothing, 0, 0);
    if (probe.error != 0) {
        report_write(probe, 0);
        return;
    }
    const std::optional<tree_file> file = open_tree(version.layout);
    if (!file) return;
    const entry_layout& layout = *file->entries;
    if (version.layout == nullptr && !value_fits(layout)) return;

    const auto cache = std::make_unique<lookup_cache>();
    const lookup found = find_entry(*file, *id, *cache);
    if (!found.entry) {
        // The last step carries the reason that the lookup ended, so this one line serves as the
        // error message, without the path that find prints.
        print_text(step_line(found.steps[found.step_count - 1], *file));
        return;
    }
    const entry_place& place = *found.entry;
    const layout_field<quota_entry>& field = entry_field_of(layout, name->slot);
    const quota_entry before = decode_entry(*found.data, layout, place.slot);
    const entry_change change = change_entry(*found.data, layout, place.slot, field, *value);
    const std::size_t start = entry_offset(layout, place.slot);
    const std::size_t size = change.end - change.begin;
    // Just the changed bytes are written, not the whole entry or block, so neighbouring fields and
    // slots are not put back from the copy read earlier.
    const io_result r = write_at(change.bytes.data() + change.begin, size,
                                 file_block_position(place.block, start + change.begin));
    // Anything but a complete write ends here, so the "old -> new" line below is printed just for
    // a value that was stored in full.
    if (r.error != 0 || r.done < size) {
        report_write(r, size);
        return;
    }
    const layout_field<quota_entry>& itime = entry_field_of(layout, &quota_entry::inode_time_limit);
    // Taken from the bytes written and not from the typed value, because an inode time set to 0
    // may have been stored as 1.
    const std::uint64_t stored = load_le(change.bytes.data() + field.offset, field.width);
    std::printf("ID %u %.*s: %llu -> %llu (block %u byte %zu)", static_cast<unsigned>(*id),
                static_cast<int>(name->name.size()), name->name.data(),
                static_cast<unsigned long long>(before.*field.slot),
                static_cast<unsigned long long>(stored), static_cast<unsigned>(place.block),
                start + field.offset);
    // If the typed field is the inode time itself, the note explains why the stored number differs
    // from the typed one. Otherwise a second field was changed too, and the note gives its old
    // value and its place so that the change can be undone by hand.
    if (change.keeps_entry && field.slot == itime.slot)
        std::printf("; stored as 1, not 0, so that the entry does not read as free");
    else if (change.keeps_entry)
        std::printf(
            "; itime %llu -> 1 (block %u byte %zu), so that the entry does not read as free",
            static_cast<unsigned long long>(before.inode_time_limit),
            static_cast<unsigned>(place.block), start + itime.offset);
    print_text("\n");
}

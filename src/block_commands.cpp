// The raw block views and writes. Every read and write is positioned (pread, pwrite) at the
// byte that the typed numbers name, so no command depends on where another left the file
// offset, and a file that cannot be positioned fails with the platform's own error. Their
// texts, odd spellings included, are the ones that users and their scripts know.
#include "block_commands.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "command_table.hpp"
#include "io_reports.hpp"
#include "output.hpp"
#include "quota_format.hpp"
#include "quota_layout.hpp"
#include "record_sink.hpp"

namespace {

// Kept as the original prints it ("occured").
constexpr const char* read_failure_format = "Error occured while reading block %d: %s\n";

// The largest offset a write takes: 1024 itself is accepted, and the value then lands at
// the start of the next block.
constexpr std::int64_t largest_offset = block_size;

void report_read_failure(const quota_source& source, std::int32_t block, int err) {
    note_command_failed();
    std::printf(read_failure_format, block, source.error_text(err));
}

std::optional<std::int32_t> parse_in_range(std::string_view text, std::int64_t lowest,
                                           std::int64_t highest) {
    const std::optional<std::int64_t> v = parse_number(text);
    if (!v || *v < lowest || *v > highest) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<std::int32_t> parse_block_number(std::string_view text) {
    return parse_in_range(text, 0, std::numeric_limits<std::int32_t>::max());
}

// What a display command says when its argument text is missing or not a block number.
struct block_command_texts {
    std::string_view bad_argument_count, illegal_block;
};
// Kept as the original prints them: ptb's count message lacks the full stop, and its
// illegal-block message the colon, that pdq0 and pdq1 have.
constexpr block_command_texts tree_block_texts{"Bad number of arguments\n",
                                               "Illegal block number "};
constexpr block_command_texts quota_block_texts{bad_argument_count_text, "Illegal block number: "};

enum class short_block { fails, reads_as_zeros };

// Reads the block that the argument text names into `block`, zero bytes after the end of
// the file, and returns its number; or prints the command's failure message and returns
// nullopt.
std::optional<std::int32_t> read_typed_block(quota_source& source, arg_text text,
                                             const block_command_texts& texts, short_block rule,
                                             block_bytes& block) {
    if (!text) {
        print_text(texts.bad_argument_count);
        note_command_failed();
        return std::nullopt;
    }
    const std::optional<std::int32_t> number = parse_block_number(*text);
    if (!number) {
        print_with_field(texts.illegal_block, *text);
        return std::nullopt;
    }
    const io_result r = read_at(source, block.data(), block.size(), block_position(*number));
    if (r.error != 0) {
        report_read_failure(source, *number, r.error);
        return std::nullopt;
    }
    if (r.done != block.size() && rule == short_block::fails) {
        report_read_failure(source, *number, ENODATA);
        return std::nullopt;
    }
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(r.done), block.end(), 0);
    return number;
}

void print_quota_block(quota_source& source, arg_text text, const entry_layout& layout) {
    block_bytes block;
    const std::optional<std::int32_t> number =
        read_typed_block(source, text, quota_block_texts, short_block::reads_as_zeros, block);
    if (!number) return;
    records().quota_block(static_cast<std::uint32_t>(*number), block, layout);
}

// The argument text of ww and wl cut at its first two spaces: the value takes the rest,
// spaces included. nullopt when there are fewer than two.
struct write_fields {
    std::string_view block, offset, value;
};
std::optional<write_fields> cut_write_fields(arg_text text) {
    const std::size_t first_space = text ? text->find(' ') : std::string_view::npos;
    const std::size_t second_space =
        first_space == std::string_view::npos ? first_space : text->find(' ', first_space + 1);
    if (second_space == std::string_view::npos) return std::nullopt;
    return write_fields{text->substr(0, first_space),
                        text->substr(first_space + 1, second_space - first_space - 1),
                        text->substr(second_space + 1)};
}

// The help lines are kept as the original prints them, "write long ..." included.
constexpr command rows[] = {
    text_command("ptb", "ptb <blk> - print block as tree block", print_tb,
                 "Prints the 1024 bytes of block <blk> as 256 32-bit words in hexadecimal,\n"
                 "without 0x. A block that does not lie wholly inside the file is refused.\n"),
    text_command("pdq0", "pdq0 <blk> - print block as quota block of version 0 structures",
                 print_quota_r0,
                 "Prints block <blk> as a data block: its head (entries in use, next and\n"
                 "previous block), then its 21 slots of version 0 entries. Bytes past the end\n"
                 "of the file read as zeros.\n"),
    text_command("pdq1", "pdq1 <blk> - print block as quota block of version 1 structures",
                 print_quota_r1,
                 "Prints block <blk> as a data block: its head (entries in use, next and\n"
                 "previous block), then its 14 slots of version 1 entries. Bytes past the end\n"
                 "of the file read as zeros.\n"),
    text_command(
        "pi", "pi - print base info", [](session& s, arg_text) { print_info(s.source); },
        "Prints the base information at byte 8 of block 0: the flags, Blocks, the\n"
        "first free block, the first block with a free entry and the grace times.\n"),
    text_command(
        "ww", "ww <blk> <off> <val> - write word to given block on given offset",
        [](session& s, arg_text a) { write_bytes(s.source, 2, a); },
        "Writes the low 16 bits of <val>, least significant byte first, at byte <off>\n"
        "(0 to 1024) of block <blk>. Numbers are decimal, hexadecimal after 0x, or\n"
        "octal after a leading 0.\n"),
    text_command(
        "wl", "wl <blk> <off> <val> - write long ...",
        [](session& s, arg_text a) { write_bytes(s.source, 4, a); },
        "Writes the low 32 bits of <val>, least significant byte first, at byte <off>\n"
        "(0 to 1024) of block <blk>. Numbers are decimal, hexadecimal after 0x, or\n"
        "octal after a leading 0.\n"),
};

}  // namespace

std::span<const command> block_commands() { return rows; }

void print_tb(session& s, arg_text text) {
    block_bytes block;
    const std::optional<std::int32_t> number =
        read_typed_block(s.source, text, tree_block_texts, short_block::fails, block);
    if (!number) return;
    records().tree_block(static_cast<std::uint32_t>(*number), block);
}

void print_quota_r0(session& s, arg_text text) {
    print_quota_block(s.source, text, *find_entry_layout(0));
}

void print_quota_r1(session& s, arg_text text) {
    print_quota_block(s.source, text, *find_entry_layout(1));
}

void print_info(quota_source& source) {
    base_info_bytes bytes{};
    const io_result r = read_at(source, bytes.data(), bytes.size(), base_info_position);
    const int err = r.error != 0 ? r.error : r.done != bytes.size() ? ENODATA : 0;
    if (err != 0) {
        report_base_info_failure(source, err);
        return;
    }
    records().base_info(bytes);
}

void write_bytes(quota_source& source, std::size_t width, arg_text text) {
    const std::optional<write_fields> fields = cut_write_fields(text);
    if (!fields) {
        print_text(bad_argument_count_text);
        note_command_failed();
        return;
    }
    // The three refusals are kept as the original prints them.
    const std::optional<std::int32_t> block = parse_block_number(fields->block);
    if (!block) {
        print_with_field("Bad block number: ", fields->block);
        return;
    }
    const std::optional<std::int32_t> offset = parse_in_range(fields->offset, 0, largest_offset);
    if (!offset) {
        print_with_field("Bad offset: ", fields->offset);
        return;
    }
    const std::optional<std::int64_t> value = parse_number(fields->value);
    if (!value) {
        print_with_field("Bad value: ", fields->value);
        return;
    }

    unsigned char bytes[8];
    store_le(bytes, width, static_cast<std::uint64_t>(*value));  // two's complement, low bytes
    report_write(source, write_at(source, bytes, width, block_position(*block, *offset)), width);
}

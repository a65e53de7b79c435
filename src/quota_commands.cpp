// Display and write commands. Every read and write is positioned (pread, pwrite) at the
// byte that the typed numbers name, so no command depends on where another left the file
// offset, and a file that cannot be positioned fails with the platform's own error.
#include "quota_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "output.hpp"
#include "quota_file.hpp"
#include "quota_format.hpp"
#include "quota_layout.hpp"

namespace {

// Texts that more than one command prints.
constexpr std::string_view bad_argument_count = bad_argument_count_text;
constexpr const char* read_failure_format = "Error occured while reading block %d: %s\n";

// The largest offset a write takes: 1024 itself is accepted, and the value then lands at
// the start of the next block.
constexpr std::int64_t largest_offset = block_size;

void print_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Prints `before`, then a field exactly as it was typed (NUL bytes and all), then a line end.
void print_with_field(std::string_view before, std::string_view field) {
    print_text(before);
    print_text(field);
    print_text("\n");
}

void report_read_failure(std::int32_t block, int err) {
    std::printf(read_failure_format, block, quota_file_error_text(err));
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
constexpr block_command_texts tree_block_texts{"Bad number of arguments\n",
                                               "Illegal block number "};
constexpr block_command_texts quota_block_texts{bad_argument_count, "Illegal block number: "};

enum class short_block { fails, reads_as_zeros };

// Reads the block that the argument text names into `block`, zero bytes after the end of
// the file, or prints the command's failure message and returns false.
bool read_typed_block(arg_text text, const block_command_texts& texts, short_block rule,
                      block_bytes& block) {
    if (!text) {
        print_text(texts.bad_argument_count);
        return false;
    }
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
    if (r.done != block.size() && rule == short_block::fails) {
        report_read_failure(*number, ENODATA);
        return false;
    }
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(r.done), block.end(), 0);
    return true;
}

// "Can't write value" for a failed write, the warning for a short one, nothing otherwise.
void report_write(const io_result& r, std::size_t width) {
    if (r.error != 0) {
        std::printf("Can't write value: %s\n", quota_file_error_text(r.error));
    } else if (r.done < width) {
        std::printf("Warning: Written only %d bytes.\n", static_cast<int>(r.done));
    }
}

void print_quota_block(arg_text text,
                       std::string_view (*format)(const block_bytes&, quota_block_text&)) {
    block_bytes block;
    if (!read_typed_block(text, quota_block_texts, short_block::reads_as_zeros, block)) return;
    quota_block_text out;
    print_text(format(block, out));
}

}  // namespace

std::optional<std::int64_t> parse_number(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(terminated.c_str(), &end, 0);
    if (errno == ERANGE || end != terminated.c_str() + terminated.size()) return std::nullopt;
    return v;
}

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
    const int err = r.error != 0 ? r.error : r.done != bytes.size() ? ENODATA : 0;
    if (err != 0) {
        std::printf("Can't read base info: %s\n", quota_file_error_text(err));
        return;
    }
    base_info_text out;
    print_text(format_base_info(bytes, out));
}

void write_bytes(std::size_t width, arg_text text) {
    // The fields are cut at the first two spaces; the value takes the rest, spaces included.
    const std::size_t first_space = text ? text->find(' ') : std::string_view::npos;
    const std::size_t second_space =
        first_space == std::string_view::npos ? first_space : text->find(' ', first_space + 1);
    if (second_space == std::string_view::npos) {
        print_text(bad_argument_count);
        return;
    }
    const std::string_view block_field = text->substr(0, first_space);
    const std::string_view offset_field =
        text->substr(first_space + 1, second_space - first_space - 1);
    const std::string_view value_field = text->substr(second_space + 1);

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

    unsigned char bytes[8];
    store_le(bytes, width, static_cast<std::uint64_t>(*value));  // two's complement, low bytes
    report_write(write_at(bytes, width, block_position(*block, *offset)), width);
}

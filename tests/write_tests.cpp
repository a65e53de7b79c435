// The write commands ww and wl: field cutting, the checks in their order, byte order, width,
// positions across block ends and past the file's end, and failed or short writes. Every case
// checks the file's bytes afterwards; a refused command must leave them as they were.
#include <fcntl.h>
#include <unistd.h>

#include "transcript.hpp"

namespace {

using namespace std::string_literals;

constexpr std::size_t kib = 1024;
const std::string before = pattern_bytes(3 * kib);

std::string patched(std::size_t at, const std::string& bytes, std::string file = before) {
    put_bytes(file, at, bytes);
    return file;
}

class write : public testing::TestWithParam<transcript> {};
TEST_P(write, transcript) { expect_transcript(GetParam()); }

// A command that writes and prints nothing, and the file it leaves.
transcript writes(std::string name, std::string command, std::string after) {
    return {std::move(name), {"{file}"}, command + "\nq\n", before, served({"", ""}), "", 0,
            std::move(after)};
}

// A command that is refused with `message` and leaves the file as it was.
transcript refuses(std::string name, std::string command, std::string message) {
    return {std::move(name), {"{file}"}, command + "\nq\n", before, served({message, ""}), "", 0};
}

INSTANTIATE_TEST_SUITE_P(
    values, write,
    testing::Values(
        writes("word_minus_two", "ww 0 0 -2", patched(0, "\xfe\xff")),
        writes("long_minus_two", "wl 0 0 -2", patched(0, "\xfe\xff\xff\xff")),
        writes("long_minus_one_in_block_1", "wl 1 4 -1", patched(1028, "\xff\xff\xff\xff")),
        writes("word_keeps_low_16_bits", "ww 0 6 0x12345", patched(6, "\x45\x23")),
        writes("long_keeps_low_32_bits", "wl 0 6 0x1122334455", patched(6, "\x55\x44\x33\x22")),
        writes("little_endian_long", "wl 2 8 0x0a0b0c0d", patched(2048 + 8, "\x0d\x0c\x0b\x0a")),
        writes("octal_value", "ww 0 0 0777", patched(0, "\xff\x01")),
        writes("most_negative_64_bit_value", "wl 0 0 -9223372036854775808", patched(0, zeros(4))),
        writes("largest_64_bit_value", "wl 0 0 0x7fffffffffffffff",
               patched(0, "\xff\xff\xff\xff")),
        writes("all_numbers_in_hex", "ww 0x2 0x10 0x7", patched(2048 + 16, "\x07\x00"s)),
        writes("offset_1024_lands_in_the_next_block", "ww 1 1024 7",
               patched(2048, "\x07\x00"s)),
        writes("long_at_1023_runs_into_the_next_block", "wl 1 1023 0x04030201",
               patched(2047, "\x01\x02\x03\x04")),
        writes("past_the_end_extends_with_zeros", "ww 5 0 0x0201",
               patched(5 * kib, "\x01\x02")),
        writes("empty_value_writes_0", "ww 1 2 ", patched(1026, zeros(2))),
        writes("empty_offset", "ww 1  2", patched(1024, "\x02\x00"s)),
        writes("empty_block", "ww  3 0x4142", patched(3, "BA")),
        writes("all_fields_empty", "wl   ", patched(0, zeros(4))),
        writes("leading_spaces_inside_the_value", "ww 0 0   9", patched(0, "\x09\x00"s))),
    case_name);

const std::string bad_count = "Bad number of arguments.\n";

INSTANTIATE_TEST_SUITE_P(
    refused, write,
    testing::Values(
        refuses("no_argument_text", "ww", bad_count),
        refuses("empty_argument_text", "wl ", bad_count),
        refuses("one_field", "ww 1", bad_count),
        refuses("two_fields", "ww 1 2", bad_count),
        refuses("negative_block", "ww -1 0 7", "Bad block number: -1\n"),
        refuses("block_with_trailing_text", "ww 1x 0 7", "Bad block number: 1x\n"),
        refuses("block_past_32_bits", "ww 2147483648 0 7", "Bad block number: 2147483648\n"),
        refuses("block_wrapping_to_0", "wl 4294967296 0 7", "Bad block number: 4294967296\n"),
        refuses("offset_1025", "ww 1 1025 7", "Bad offset: 1025\n"),
        refuses("negative_offset", "ww 1 -1 7", "Bad offset: -1\n"),
        refuses("offset_wrapping_to_0", "ww 1 4294967296 7", "Bad offset: 4294967296\n"),
        refuses("offset_with_tab", "ww 1 2\t 7", "Bad offset: 2\t\n"),
        refuses("value_not_a_number", "ww 1 2 x", "Bad value: x\n"),
        refuses("value_with_a_space", "ww 1 2 3 4", "Bad value: 3 4\n"),
        refuses("value_with_trailing_space", "wl 1 2 3 ", "Bad value: 3 \n"),
        refuses("value_past_64_bits", "ww 1 2 99999999999999999999",
                "Bad value: 99999999999999999999\n"),
        refuses("value_below_64_bits", "wl 1 2 -9223372036854775809",
                "Bad value: -9223372036854775809\n"),
        refuses("first_bad_field_is_reported", "ww x y z", "Bad block number: x\n"),
        refuses("offset_before_value", "ww 0 y z", "Bad offset: y\n"),
        refuses("nul_in_value_is_echoed", "ww 1 2 3\0004"s, "Bad value: 3\0004\n"s)),
    case_name);

// Failures of the write itself; the loop goes on and answers the next command. Under a
// file-size limit, a write wholly past it is refused, one across it keeps the bytes below it,
// and one below it is whole.
transcript limited(std::string name, std::uint64_t limit, std::string file, std::string input,
                   std::initializer_list<std::string> answers, std::string after) {
    return {std::move(name), {"{file}"}, std::move(input), std::move(file), served(answers), "", 0,
            std::move(after), with(&tool_run::file_size_limit, limit)};
}

INSTANTIATE_TEST_SUITE_P(
    write_failures, write,
    testing::Values(
        transcript{"full_device", {"/dev/full"}, "ww 0 0 1\nwl 7 1024 1\npdq1 0\nq\n", std::nullopt,
                   served({"Can't write value: No space left on device\n",
                           "Can't write value: No space left on device\n", zero_quota_block(14),
                           ""}),
                   "", 0},
        limited("limit_one_byte_into_block_1", 1025, pattern_bytes(kib),
                "wl 1 0 0x04030201\nwl 2 0 1\nww 0 0 0x4142\nq\n",
                {"Warning: Written only 1 bytes.\n", "Can't write value: File too large\n", "",
                 ""},
                "BA" + pattern_bytes(kib).substr(2) + "\x01"),
        limited("limit_two_bytes_into_block_2", 2050, pattern_bytes(2 * kib),
                "wl 3 0 1\nww 1 1022 1\nwl 2 0 0x04030201\npi\nq\n",
                {"Can't write value: File too large\n", "", "Warning: Written only 2 bytes.\n",
                 pattern_info(), ""},
                pattern_bytes(2 * kib - 2) + "\x01\x00"s + "\x01\x02"s)),
    case_name);

// `n` bytes of a file from byte `at`, read without reading the rest.
std::string bytes_at(const std::filesystem::path& path, off_t at, std::size_t n) {
    const int f = open(path.c_str(), O_RDONLY);
    if (f < 0) return "cannot open " + path.string();
    std::string bytes(n, '\0');
    const ssize_t got = pread(f, bytes.data(), n, at);
    close(f);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// A write far past the end of a one-block file, which becomes sparse: its size, its first
// block and the bytes on either side of `end` are checked, never the hole between.
struct far_write {
    transcript t;  // its arguments are the file's path
    off_t end;     // the new data's last four bytes start here
    std::string last_four;
};

std::ostream& operator<<(std::ostream& os, const far_write& w) { return os << w.t; }

class sparse : public testing::TestWithParam<far_write> {};

TEST_P(sparse, transcript) {
    const far_write& w = GetParam();
    scratch_dir dir;
    const auto file = dir.path("quota");
    write_file(file, pattern_bytes(kib));
    transcript t = w.t;
    t.args = {file.string()};
    expect_transcript(t);
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(w.end) + 4);
    EXPECT_EQ(bytes_at(file, 0, kib), pattern_bytes(kib));
    EXPECT_EQ(bytes_at(file, w.end - 4, 8), zeros(4) + w.last_four);
}

far_write writes_far(std::string name, std::string input,
                     std::initializer_list<std::string> answers, off_t end, std::string last_four) {
    return {{std::move(name), {}, std::move(input), std::nullopt, served(answers), "", 0}, end,
            std::move(last_four)};
}

INSTANTIATE_TEST_SUITE_P(
    write_positions, sparse,
    testing::Values(
        // Block 2097152 starts at byte 2^31: a position that 32-bit arithmetic would wrap.
        writes_far("block_2097152_at_byte_2_to_the_31", "wl 2097152 0 0x44434241\nq\n",
                   {"", ""}, off_t{1} << 31, "ABCD"),
        // The largest block and offset, byte 2^41; the word written last overlays the long.
        writes_far("largest_block_and_offset",
                   "wl 2147483647 1024 0x44434241\nptb 2147483647\npdq1 2147483647\n"
                   "ww 2147483647 1024 0x4645\npi\nq\n",
                   {"", zero_tree_block(), zero_quota_block(14), "", pattern_info(), ""},
                   off_t{1} << 41, "EFCD")),
    [](const testing::TestParamInfo<far_write>& row) { return row.param.t.name; });

}  // namespace

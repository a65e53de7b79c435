// The display commands ptb, pdq0, pdq1 and pi. Expected text comes from literal lines or
// from snprintf with the formats users know, fed by fields that this file locates itself.
#include <cstdarg>
#include <cstdio>

#include "fixtures.hpp"
#include "transcript.hpp"

namespace {

using namespace std::string_literals;

constexpr std::size_t kib = 1024;
const std::string unknown = "Unknown command. Type h for help.\n";

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A little-endian field of the file, by file byte position.
unsigned long long field(const std::string& file, std::size_t at, std::size_t width) {
    unsigned long long v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v |= static_cast<unsigned long long>(static_cast<unsigned char>(file.at(at + i))) << (8 * i);
    return v;
}
unsigned f32(const std::string& file, std::size_t at) {
    return static_cast<unsigned>(field(file, at, 4));
}

// The file's bytes of a block, zero bytes past its end.
std::string block_of(const std::string& file, std::size_t block) {
    std::string bytes = block * kib < file.size() ? file.substr(block * kib, kib) : "";
    bytes.resize(kib, '\0');
    return bytes;
}

std::string expected_ptb(const std::string& file, std::size_t block) {
    const std::string b = block_of(file, block);
    std::string out;
    for (std::size_t i = 0; i < 256; ++i) out += printed("%08x ", f32(b, 4 * i));
    return out + "\n";
}

std::string expected_head(const std::string& b) {
    return printed("HEAD:\nEntries: %d Nextblk: %x Prevblk: %x\nENTRIES:\n",
                   static_cast<int>(field(b, 8, 2)), f32(b, 0), f32(b, 4));
}

// Version 0 slot: id 0, ihard 4, isoft 8, icur 12, bhard 16, bsoft 20, space 24, btime 32,
// itime 40; 48 bytes from byte 16.
std::string expected_pdq0(const std::string& file, std::size_t block) {
    const std::string b = block_of(file, block);
    std::string out = expected_head(b);
    for (std::size_t s = 16; s < kib; s += 48)
        out += printed("ID: %d B: %llu/%u(%llu)/%u I: %u/%u(%llu)/%u\n",
                       static_cast<int>(f32(b, s)), field(b, s + 24, 8), f32(b, s + 20),
                       field(b, s + 32, 8), f32(b, s + 16), f32(b, s + 12), f32(b, s + 8),
                       field(b, s + 40, 8), f32(b, s + 4));
    return out;
}

// Version 1 slot: id 0, reserved 4, ihard 8, isoft 16, icur 24, bhard 32, bsoft 40,
// space 48, btime 56, itime 64; 72 bytes from byte 16.
std::string expected_pdq1(const std::string& file, std::size_t block) {
    const std::string b = block_of(file, block);
    std::string out = expected_head(b);
    for (std::size_t s = 16; s < kib; s += 72)
        out += printed("ID: %u B: %llu/%llu(%llu)/%llu I: %llu/%llu(%llu)/%llu\n", f32(b, s),
                       field(b, s + 48, 8), field(b, s + 40, 8), field(b, s + 56, 8),
                       field(b, s + 32, 8), field(b, s + 24, 8), field(b, s + 16, 8),
                       field(b, s + 64, 8), field(b, s + 8, 8));
    return out;
}

class display : public testing::TestWithParam<transcript> {};
TEST_P(display, transcript) { expect_transcript(GetParam()); }

// Three blocks where every byte differs from its neighbours and from the same byte of the
// other blocks, so that a wrong offset, width or byte order shows.
const std::string patterned = pattern_bytes(3 * kib);

INSTANTIATE_TEST_SUITE_P(
    every_field, display,
    testing::Values(
        read_only_session("tree_blocks", patterned, "ptb 0\nptb 1\nptb 2\n",
                {expected_ptb(patterned, 0), expected_ptb(patterned, 1),
                 expected_ptb(patterned, 2)}),
        read_only_session("version_0_blocks", patterned, "pdq0 0\npdq0 1\npdq0 2\n",
                {expected_pdq0(patterned, 0), expected_pdq0(patterned, 1),
                 expected_pdq0(patterned, 2)}),
        read_only_session("version_1_blocks", patterned, "pdq1 0\npdq1 1\npdq1 2\n",
                {expected_pdq1(patterned, 0), expected_pdq1(patterned, 1),
                 expected_pdq1(patterned, 2)})),
    case_name);

// Block 0 as a tree block: 8 bytes that nothing interprets, then the base information.
std::string info_block() {
    std::string file = "\x11\x22\x33\x44\x55\x66\x77\x88"s;
    for (std::uint64_t v : {604800u, 86400u, 1u, 0x80000001u, 0xabcu, 0xffffffffu})
        file += le_bytes(v, 4);
    return file + zeros(kib - file.size());
}
const std::string info_file = info_block();
const std::string info_text =
    "Flags: 00000001\nBlocks: -2147483647 = 80000001\nFree block: abc\nFree entry: ffffffff\n"
    "BGrace: 604800\nIGrace: 86400\n";

// One slot of each version in the same block, its id all ones and every field's high bits
// set; the head says 3 entries and the slots after are zero.
std::string literal_block() {
    std::string file = zeros(2 * kib);
    put_bytes(file, kib + 0, le_bytes(0x9abcdef1, 4));  // next block
    put_bytes(file, kib + 4, le_bytes(0x12345678, 4));  // previous block
    put_bytes(file, kib + 8, le_bytes(3, 2));           // entries
    put_bytes(file, kib + 10, "\xff\xff\xff\xff\xff\xff"s);  // reserved
    put_bytes(file, kib + 16, le_bytes(0xffffffff, 4));      // id
    put_bytes(file, kib + 20, le_bytes(0xfedcba98, 4));      // r1 reserved; r0 inode hard
    put_bytes(file, kib + 24, le_bytes(0x8000000000000001, 8));
    put_bytes(file, kib + 32, le_bytes(0xffffffffffffffff, 8));
    put_bytes(file, kib + 40, le_bytes(0x8877665544332211, 8));
    put_bytes(file, kib + 48, le_bytes(0x0102030405060708, 8));
    put_bytes(file, kib + 56, le_bytes(0xf0e0d0c0b0a09080, 8));
    put_bytes(file, kib + 64, le_bytes(0x7fffffffffffffff, 8));
    put_bytes(file, kib + 72, le_bytes(0xdeadbeefcafef00d, 8));
    put_bytes(file, kib + 80, le_bytes(0x0000000100000000, 8));
    return file;
}
const std::string literal_file = literal_block();
const std::string literal_head = "HEAD:\nEntries: 3 Nextblk: 9abcdef1 Prevblk: 12345678\nENTRIES:\n";

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// Version 0, slot 0 (block bytes 16..63): id ffffffff; ihard fedcba98; isoft 00000001;
// icur 80000000; bhard ffffffff; bsoft ffffffff; space 8877665544332211; btime
// 0102030405060708; itime f0e0d0c0b0a09080. Slot 1 (bytes 64..111): id ffffffff; ihard
// 7fffffff; isoft cafef00d; icur deadbeef; bsoft 00000001; the rest 0.
const std::string literal_pdq0 =
    literal_head +
    "ID: -1 B: 9833440827789222417/4294967295(72623859790382856)/4294967295 "
    "I: 2147483648/1(17357102489901502592)/4275878552\n"
    "ID: -1 B: 0/1(0)/0 I: 3735928559/3405705229(0)/2147483647\n" +
    zero_slots(19);

// Version 1, slot 0 (block bytes 16..87): id ffffffff; ihard 8000000000000001; isoft
// ffffffffffffffff; icur 8877665544332211; bhard 0102030405060708; bsoft f0e0d0c0b0a09080;
// space 7fffffffffffffff; btime deadbeefcafef00d; itime 0000000100000000.
const std::string literal_pdq1 =
    literal_head +
    "ID: 4294967295 B: 9223372036854775807/17357102489901502592(16045690984503111693)/"
    "72623859790382856 I: 9833440827789222417/18446744073709551615(4294967296)/"
    "9223372036854775809\n" +
    zero_slots(13);

INSTANTIATE_TEST_SUITE_P(
    literal_records, display,
    testing::Values(
        read_only_session("base_info", info_file, "pi\n", {info_text}),
        read_only_session("block_0_as_tree_block_begins_with_base_info", info_file, "ptb 0\n",
                {"44332211 88776655 00093a80 00015180 00000001 80000001 00000abc ffffffff " +
                     repeated("00000000 ", 248) + "\n"}),
        read_only_session("version_0_signed_id_and_widths", literal_file, "pdq0 1\n", {literal_pdq0}),
        read_only_session("version_1_unsigned_id_and_widths", literal_file, "pdq1 1\n", {literal_pdq1}),
        read_only_session("zero_block_in_both_versions", zeros(kib), "pdq0 0\npdq1 0\n",
                {zero_quota_block(21), zero_quota_block(14)})),
    case_name);

const std::string ragged = pattern_bytes(2 * kib + 500);  // block 2 holds only 500 bytes

INSTANTIATE_TEST_SUITE_P(
    end_of_file, display,
    testing::Values(
        read_only_session("tree_block_past_the_end", patterned, "ptb 0x10\nptb 3\n",
                {"Error occured while reading block 16: No data available\n",
                 "Error occured while reading block 3: No data available\n"}),
        read_only_session("quota_blocks_past_the_end_read_as_zeros", patterned, "pdq0 16\npdq1 3\n",
                {zero_quota_block(21), zero_quota_block(14)}),
        read_only_session("partial_last_block", ragged, "ptb 2\npdq0 2\npdq1 2\n",
                {"Error occured while reading block 2: No data available\n",
                 expected_pdq0(ragged, 2), expected_pdq1(ragged, 2)}),
        read_only_session("empty_file", "", "ptb 0\npdq1 0\npi\n",
                {"Error occured while reading block 0: No data available\n", zero_quota_block(14),
                 "Can't read base info: No data available\n"}),
        read_only_session("info_needs_32_bytes", info_file.substr(0, 31), "pi\n",
                {"Can't read base info: No data available\n"}),
        read_only_session("info_with_exactly_32_bytes", info_file.substr(0, 32), "pi\n", {info_text}),
        read_only_session("largest_block_number", patterned, "ptb 2147483647\npdq0 0x7fffffff\n",
                {"Error occured while reading block 2147483647: No data available\n",
                 zero_quota_block(21)})),
    case_name);

// Blocks 0..16, so that 0x10 and 010 both name blocks that exist.
const std::string seventeen = pattern_bytes(17 * kib);

transcript reads(std::string name, std::string argument, std::size_t block) {
    return read_only_session(std::move(name), seventeen, "ptb" + argument + "\n",
                   {expected_ptb(seventeen, block)});
}
transcript refused(std::string name, std::string argument) {
    return read_only_session(std::move(name), seventeen, "ptb " + argument + "\n",
                   {"Illegal block number " + argument + "\n"});
}

INSTANTIATE_TEST_SUITE_P(
    block_numbers, display,
    testing::Values(
        reads("decimal", " 5", 5), reads("hexadecimal", " 0x10", 16),
        reads("upper_case_hexadecimal", " 0XA", 10), reads("octal", " 010", 8),
        reads("leading_spaces", "  3", 3), reads("leading_tab", " \t3", 3),
        reads("plus_sign", " +4", 4), reads("minus_zero", " -0", 0),
        reads("empty_reads_block_0", " ", 0),
        refused("negative", "-1"), refused("trailing_text", "5x"),
        refused("second_number", "5 6"), refused("trailing_space", "3 "),
        refused("only_spaces", "  "), refused("bare_sign", "-"),
        refused("hex_prefix_alone", "0x"), refused("not_octal", "08"),
        refused("just_past_32_bits", "2147483648"), refused("wraps_to_block_0", "4294967296"),
        refused("far_below_32_bits", "-4294967296"),
        refused("past_64_bits", "99999999999999999999"),
        read_only_session("missing_argument", seventeen, "ptb\npdq0\npdq1\n",
                {"Bad number of arguments\n", "Bad number of arguments.\n",
                 "Bad number of arguments.\n"}),
        read_only_session("quota_block_messages_have_a_colon", seventeen,
                "pdq0 -1\npdq1 5 6\npdq0 4294967296\n",
                {"Illegal block number: -1\n", "Illegal block number: 5 6\n",
                 "Illegal block number: 4294967296\n"}),
        read_only_session("number_forms_in_quota_blocks", seventeen, "pdq1 0x10\npdq0 010\npdq1 \n",
                {expected_pdq1(seventeen, 16), expected_pdq0(seventeen, 8),
                 expected_pdq1(seventeen, 0)})),
    case_name);

// The sample quota file that e2fsprogs wrote: its header, its root block and its first data
// block, whose usage figures are the ones e2fsprogs listed for these ids (aquota.user.lq).
TEST(display_sample, sample_quota_file) {
    const std::string info =
        "Flags: 00000000\nBlocks: 19 = 13\nFree block: 0\nFree entry: b\n"
        "BGrace: 604800\nIGrace: 604800\n";
    const std::string root = "00000002 " + repeated("00000000 ", 255) + "\n";
    const std::string first_data_block =
        "HEAD:\nEntries: 14 Nextblk: 0 Prevblk: 0\nENTRIES:\n"
        "ID: 0 B: 17408/0(0)/0 I: 4/0(0)/0\n"
        "ID: 1 B: 8192/0(0)/0 I: 3/0(0)/0\n"
        "ID: 2 B: 15360/0(0)/0 I: 4/0(0)/0\n"
        "ID: 3 B: 3072/0(0)/0 I: 1/0(0)/0\n"
        "ID: 4 B: 9216/0(0)/0 I: 2/0(0)/0\n"
        "ID: 5 B: 16384/0(0)/0 I: 3/0(0)/0\n"
        "ID: 7 B: 28672/0(0)/0 I: 4/0(0)/0\n"
        "ID: 8 B: 7168/0(0)/0 I: 1/0(0)/0\n"
        "ID: 9 B: 15360/0(0)/0 I: 2/0(0)/0\n"
        "ID: 10 B: 26624/0(0)/0 I: 3/0(0)/0\n"
        "ID: 33 B: 28672/0(0)/0 I: 4/0(0)/0\n"
        "ID: 100 B: 7168/0(0)/0 I: 1/0(0)/0\n"
        "ID: 101 B: 17408/0(0)/0 I: 2/0(0)/0\n"
        "ID: 102 B: 28672/0(0)/0 I: 3/0(0)/0\n";
    expect_transcript({"", {"-r", sample_path()}, "pi\nptb 1\npdq1 5\nq\n", std::nullopt,
                       served({info, root, first_data_block, ""}), "", 0});
}

}  // namespace

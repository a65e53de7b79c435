// Unit tests where a transcript cannot show the fault: the converters against snprintf and the
// edges of number parsing. The layout tables' own checks stand beside them, at compile time.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "command_args.hpp"
#include "memory_source.hpp"
#include "output.hpp"
#include "quota_format.hpp"
#include "block_containers.hpp"
#include "quota_layout.hpp"
#include "step_text.hpp"

namespace {

template <class convert, class value>
std::string converted(convert c, value v) {
    char text[32];
    return {text, static_cast<std::size_t>(c(text, v) - text)};
}

// Every power of ten and its neighbours, where the digit count changes.
std::vector<std::uint64_t> edges64() {
    std::vector<std::uint64_t> v = {0, 4294967295u, 4294967296u, 18446744073709551615u};
    for (std::uint64_t p = 1; p <= 10000000000000000000u; p *= 10) {
        v.insert(v.end(), {p - 1, p, p + 1});
        if (p == 10000000000000000000u) break;
    }
    return v;
}
const std::uint32_t edges32[] = {0, 1, 0xf, 0x10, 0xff, 0x100, 0x7fffffff, 0x80000000,
                                 0xfffffffe, 0xffffffff, 0x12345678};

TEST(converters, match_snprintf) {
    char want[32];
    for (std::uint64_t v : edges64()) {
        std::snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(v));
        EXPECT_EQ(converted(put_unsigned, v), want);
        if (v <= 0xffffffffu) {
            EXPECT_EQ(converted(put_unsigned_32, static_cast<std::uint32_t>(v)), want);
        }
    }
    for (std::uint32_t v : edges32) {
        std::snprintf(want, sizeof want, "%08x", v);
        EXPECT_EQ(converted(put_hex8, v), want);
        std::snprintf(want, sizeof want, "%x", v);
        EXPECT_EQ(converted(put_hex, v), want);
        std::snprintf(want, sizeof want, "%d", static_cast<int>(v));
        EXPECT_EQ(converted(put_signed, static_cast<std::int32_t>(v)), want);
        std::snprintf(want, sizeof want, "%u", v);
        EXPECT_EQ(converted(put_unsigned_32, v), want);
    }
}

// Numbers of every length, from a fixed xorshift sequence.
TEST(converters, match_snprintf_on_scattered_values) {
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    char want[32];
    for (int i = 0; i < 200000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::uint64_t v = x >> (x % 64);
        std::snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(v));
        ASSERT_EQ(converted(put_unsigned, v), want);
        const auto low = static_cast<std::uint32_t>(v);
        std::snprintf(want, sizeof want, "%08x", low);
        ASSERT_EQ(converted(put_hex8, low), want);
        std::snprintf(want, sizeof want, "%u", low);
        ASSERT_EQ(converted(put_unsigned_32, low), want);
    }
}

// The widest texts, with room left for the converters' slack.
TEST(converters, worst_case_texts_fit_their_buffers) {
    block_bytes ones;
    ones.fill(0xff);
    tree_block_text tree;
    EXPECT_EQ(format_tree_block(ones, tree).size() + converter_slack, tree_block_text_capacity);
    quota_block_text quota;
    EXPECT_LE(format_quota_block_r0(ones, quota).size() + converter_slack,
              quota_block_text_capacity);
    EXPECT_LE(format_quota_block_r1(ones, quota).size() + converter_slack,
              quota_block_text_capacity);
    block_bytes most_negative_ids{};
    for (std::size_t at = 16; at < block_size; at += 48) most_negative_ids[at + 3] = 0x80;
    EXPECT_LE(format_quota_block_r0(most_negative_ids, quota).size() + converter_slack,
              quota_block_text_capacity);
    base_info_text info_text;
    base_info_bytes widest;
    widest.fill(0xff);
    widest[15] = 0x80;  // Blocks, the one signed field: its most negative value is widest
    EXPECT_LE(format_base_info(widest, info_text).size() + converter_slack,
              base_info_text_capacity);
}

TEST(parse_number, reads_as_strtoll_base_0_does) {
    const struct {
        std::string text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"17", 17},
        {"-17", -17},
        {"+17", 17},
        {"0x1F", 31},
        {"0X1f", 31},
        {"017", 15},
        {" \t\n17", 17},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0x7fffffffffffffff", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"0xffffffffffffffff", std::nullopt},
        {"18", 18},
        {"999999999999999999", 999999999999999999},
        {"1000000000000000000", 1000000000000000000},
        {"18 ", std::nullopt},
        {"1x", std::nullopt},
        {"0x", std::nullopt},
        {"08", std::nullopt},
        {"-", std::nullopt},
        {" ", std::nullopt},
        {"x", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
        {std::string("\0", 1), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace

namespace {

// Texts that printf makes longer than any buffer of the helper's own come back whole.
TEST(format_text, is_never_cut) {
    for (std::size_t length : {0u, 1u, 255u, 256u, 511u, 512u, 5000u}) {
        const std::string word(length, 'w');
        EXPECT_EQ(format_text("<%s>%d", word.c_str(), 7), "<" + word + ">7") << length;
    }
}

}  // namespace

// The set of reached blocks: members in every chunk, scattered, in runs, in descending order
// and past the point where a chunk's list turns into a bitmap, against std::set.
TEST(block_bitmap, holds_exactly_what_was_inserted) {
    std::vector<std::uint32_t> blocks;
    for (std::uint32_t b = 70000; b < 70000 + 5000; ++b) blocks.push_back(b);  // a list, then bits
    for (std::uint32_t b = 200000; b > 195000; --b) blocks.push_back(b);        // descending
    for (std::uint32_t i = 0; i < 3000; ++i) blocks.push_back(i * 2654435761u);  // scattered
    blocks.insert(blocks.end(), {1, 65535, 65536, 0xffffffffu, 70000, 199999, 5});
    block_bitmap set;
    std::set<std::uint32_t> expected;
    for (const std::uint32_t b : blocks)
        EXPECT_EQ(set.insert(b), expected.insert(b).second) << "block " << b;
    std::vector<std::uint32_t> listed;
    set.for_each([&](std::uint32_t b) { listed.push_back(b); });
    EXPECT_EQ(listed, std::vector<std::uint32_t>(expected.begin(), expected.end()));
    for (std::uint32_t b = 0; b < 300000; ++b)
        ASSERT_EQ(set.contains(b), expected.count(b) != 0) << "block " << b;
    for (const std::uint32_t b : {0xfffffffeu, 0xffffffffu, 0x80000000u})
        EXPECT_EQ(set.contains(b), expected.count(b) != 0) << "block " << b;
}
namespace {

// The text that find, dump and set build piece by piece, grown past its first buffer: each
// piece as printf would print it, and nothing lost in the move.
TEST(output_text, builds_what_printf_would) {
    output_text text;
    std::string want;
    char piece[64];
    for (int round = 0; round < 3; ++round)
        for (std::uint64_t v : edges64()) {
            const auto small = static_cast<std::int32_t>(v);
            text.text("<").number(v).text("|").signed_number(small).text("> ");
            std::snprintf(piece, sizeof piece, "<%llu|%d> ", static_cast<unsigned long long>(v),
                          static_cast<int>(small));
            want += piece;
        }
    text.count(1, "entry", "entries").text(", ").count(0, "entry", "entries");
    want += "1 entry, 0 entries";
    ASSERT_GT(want.size(), 2048u);
    EXPECT_EQ(text.view(), want);
}

// The fields that the loop hands a command, whether kept in place or, past the few that a
// command takes, on the heap: parted as fields_of parts them, empty fields included.
TEST(counted_field_list, parts_as_fields_of_does) {
    for (const arg_text text : {arg_text{}, arg_text{""}, arg_text{"7"}, arg_text{"a  b "},
                                arg_text{" 1 2 3 4 5 6 7"}, arg_text{"1 2 3 4 5 6 7 8 9 10"}}) {
        const std::vector<std::string_view> want = fields_of(text);
        const std::optional<counted_field_list> got = counted_fields(text, 0, 20);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::vector<std::string_view>(got->view().begin(), got->view().end()), want);
    }
}

tree_step step_of(int level, std::uint32_t block, std::uint32_t word, std::uint32_t target,
                  reference_verdict verdict, block_use earlier = {}) {
    return {level, block, word, target, 0, verdict, 0, earlier};
}

// The line of each verdict, as find and dump print it and set where it stops: the walk
// meets some of them only in files that are hard to make.
TEST(step_line, says_why_the_walk_stops) {
    memory_source source;  // names a failure as a descriptor does
    const tree_file file{20, 9, nullptr, 20 * 1024, &source};
    tree_step unreadable = step_of(1, 2, 0, 3, reference_verdict::unreadable);
    unreadable.error = EIO;
    tree_step absent = step_of(3, 8, 113, 5, reference_verdict::absent);
    absent.id = 70001;
    tree_step named_range = step_of(2, 3, 5, 6, reference_verdict::names_tree, {3, 1, 3});
    named_range.other_id = 256;
    tree_step root_range = step_of(-1, 0, 0, 1, reference_verdict::names_tree, {0, 0, 0});
    const struct {
        tree_step step;
        std::string want;
    } cases[] = {
        {step_of(-1, 0, 0, 1, reference_verdict::good), "Level 0: block 1\n"},
        {step_of(-1, 0, 0, 1, reference_verdict::outside),
         "Level 0: block 1: past the end of the file\n"},
        {step_of(3, 4294967295u, 255, 4294967294u, reference_verdict::good),
         "Level 3: block 4294967295 word 255 -> block 4294967294\n"},
        {step_of(2, 3, 4, 0, reference_verdict::none), "Level 2: block 3 word 4 -> none\n"},
        {step_of(1, 2, 45, 9, reference_verdict::past_blocks),
         "Level 1: block 2 word 45 -> block 9: at or past Blocks (9)\n"},
        {step_of(3, 8, 114, 2, reference_verdict::loop, {1, 0, 1}),
         "Level 3: block 8 word 114 -> block 2: a loop back to level 1\n"},
        {step_of(2, 7, 18, 5, reference_verdict::shared, {4, 1, data_level}),
         "Level 2: block 7 word 18 -> block 5: reached before as a data block, from block 4 "
         "word 1\n"},
        {step_of(3, 8, 113, 3, reference_verdict::shared, {2, 0, 2}),
         "Level 3: block 8 word 113 -> block 3: reached before as a level 2 tree block, from "
         "block 2 word 0\n"},
        {unreadable, "Level 1: block 2 word 0 -> block 3: can't read it: Input/output error\n"},
        {absent, "Level 3: block 8 word 113 -> block 5: id 70001 not present\n"},
        {step_of(2, 7, 18, 5, reference_verdict::names_data, {0, 0, data_level}),
         "Level 2: block 7 word 18 -> block 5: a data block by its head and entries\n"},
        {step_of(2, 7, 18, 5, reference_verdict::names_data, {4, 1, data_level}),
         "Level 2: block 7 word 18 -> block 5: a data block, named by block 4 word 1\n"},
        {named_range,
         "Level 2: block 3 word 5 -> block 6: the level 3 tree block of ids 256 to 511, named "
         "by block 3 word 1\n"},
        {root_range,
         "Level 0: block 1: the level 0 tree block of ids 0 to 4294967295, named by block 0 "
         "word 0\n"},
        {step_of(3, 8, 113, 7, reference_verdict::names_tree, {0, 0, 2}),
         "Level 3: block 8 word 113 -> block 7: a level 2 tree block by its words\n"},
        {step_of(3, 8, 113, 7, reference_verdict::names_tree, {7, 18, 2}),
         "Level 3: block 8 word 113 -> block 7: a level 2 tree block, named by block 7 word "
         "18\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(step_line(c.step, file), c.want);
}

}  // namespace

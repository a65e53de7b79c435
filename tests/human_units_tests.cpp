// The human units: what each kind takes and refuses, and that every text printed reads back
// as the number it came from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "human_units.hpp"

namespace {

// One case for parse_quantity: the text, the kind of field it is typed into, and the result that
// must come back.
struct parse_row {
    const char* text;
    quantity_kind kind;
    // Counted in the field's own unit, so "1K" is 1 for kib_blocks but 1024 for bytes. No value
    // means that the text must be refused, which differs from an accepted 0 such as "1970-01-01".
    std::optional<std::uint64_t> value;
};


// The edges matter most here. "16384P" is 2^14 * 2^50 = 2^64 bytes, one more than 64 bits hold,
// while "16383P" in KiB fits. An offset is taken off to reach UTC: 10:30:15+02:00 is 08:30:15Z,
// and midnight of 1970-01-01 at +01:00 falls an hour before zero, so it is refused.
TEST(human_units, parse_quantity_table) {
    const std::optional<std::uint64_t> refused;
    const std::vector<parse_row> rows = {
        // raw numbers stand as typed in every kind, the id's too
        {"4096", quantity_kind::kib_blocks, 4096},
        {"0x10", quantity_kind::bytes, 16},
        {"18446744073709551615", quantity_kind::inodes, 18446744073709551615u},
        {"1000", quantity_kind::id, 1000},
        {"1K", quantity_kind::id, refused},
        // space: powers of 1024 bytes, in the field's own unit
        {"1K", quantity_kind::kib_blocks, 1},
        {"1M", quantity_kind::kib_blocks, 1024},
        {"3G", quantity_kind::kib_blocks, 3 * 1024 * 1024},
        {"2P", quantity_kind::kib_blocks, 2ULL << 40},
        {"1K", quantity_kind::bytes, 1024},
        {"5T", quantity_kind::bytes, 5ULL << 40},
        {"16384P", quantity_kind::bytes, refused},  // 2^64
        {"16383P", quantity_kind::kib_blocks, 16383ULL << 40},
        {"1k", quantity_kind::kib_blocks, refused},
        {"1.5G", quantity_kind::kib_blocks, refused},
        {"G", quantity_kind::kib_blocks, refused},
        {"1GB", quantity_kind::kib_blocks, refused},
        {"-1K", quantity_kind::bytes, refused},
        {"-1", quantity_kind::bytes, refused},
        // inodes: powers of 1000
        {"2k", quantity_kind::inodes, 2000},
        {"5m", quantity_kind::inodes, 5000000},
        {"2K", quantity_kind::inodes, refused},
        // times: raw seconds or ISO 8601
        {"2027-01-10", quantity_kind::time, 1799539200},
        {"2027-01-10T08:30:15Z", quantity_kind::time, 1799569815},
        {"2027-01-10T10:30:15+02:00", quantity_kind::time, 1799569815},
        {"2027-01-10T03:30:15-0500", quantity_kind::time, 1799569815},
        {"2027-01-10T08:30", quantity_kind::time, 1799569800},
        {"1970-01-01", quantity_kind::time, 0},
        {"2028-02-29", quantity_kind::time, 1835395200},
        {"2027-02-29", quantity_kind::time, refused},
        {"2027-13-01", quantity_kind::time, refused},
        {"2027-01-10T24:00", quantity_kind::time, refused},
        {"1969-12-31", quantity_kind::time, refused},
        {"1970-01-01T00:00+01:00", quantity_kind::time, refused},
        {"2027-01-10 08:30", quantity_kind::time, refused},
        {"7d", quantity_kind::time, refused},
        {"1K", quantity_kind::time, refused},
    };
    // The rows have no names, so a failure prints the text; EXPECT_EQ lets the remaining rows run.
    for (const parse_row& row : rows)
        EXPECT_EQ(parse_quantity(row.text, row.kind), row.value) << row.text;
}

// Parts add up, as in "1d12h" = 86400 + 43200 = 129600, and a bare number is seconds.
TEST(human_units, durations) {
    EXPECT_EQ(parse_duration("7d"), 604800u);
    EXPECT_EQ(parse_duration("12h"), 43200u);
    EXPECT_EQ(parse_duration("90m"), 5400u);
    EXPECT_EQ(parse_duration("30s"), 30u);
    EXPECT_EQ(parse_duration("1d12h"), 129600u);
    EXPECT_EQ(parse_duration("604800"), 604800u);
    // Units must go from larger to smaller without a repeat. The last text is the first whole
    // number of days whose seconds pass 2^64 - 1; 213503982334601 days would still fit.
    for (const char* bad : {"", "d", "1h1d", "1d1d", "7w", "1.5d", "7d ", "213503982334602d"})
        EXPECT_EQ(parse_duration(bad), std::nullopt) << bad;
}

// A suffix is used only when it divides the number exactly: 19456 is 19 * 1024, but 1000 stays
// bare, and 1536K is not shortened to 1.5M because the parser refuses fractions.
TEST(human_units, printing_is_exact_and_reads_back) {
    EXPECT_EQ(format_bytes(19456), "19K");
    EXPECT_EQ(format_bytes(1000), "1000");
    EXPECT_EQ(format_bytes(3ULL << 30), "3G");
    EXPECT_EQ(format_bytes(1536ULL << 10), "1536K");
    EXPECT_EQ(format_bytes(0), "0");
    // The argument is already in KiB, so 4096 gives 4M and the smallest suffix is K.
    EXPECT_EQ(format_kib(4096), "4M");
    EXPECT_EQ(format_kib(5), "5K");
    EXPECT_EQ(format_kib(0), "0");
    EXPECT_EQ(format_inodes(2000), "2k");
    EXPECT_EQ(format_inodes(3000000), "3m");
    EXPECT_EQ(format_inodes(2500), "2500");
    EXPECT_EQ(format_duration(0), "0s");
    EXPECT_EQ(format_duration(129600), "1d12h");
    EXPECT_EQ(format_duration(90), "1m30s");
    EXPECT_EQ(format_iso_time(1799569815), "2027-01-10T08:30:15Z");
    // The last value is 2^64 - 1024, the largest multiple of 1024 in 64 bits, so its scaled text
    // must parse without overflowing.
    for (const std::uint64_t v : {0ULL, 1ULL, 1023ULL, 1024ULL, 1048576ULL, 1ULL << 50,
                                  18446744073709551615ULL, 18446744073709551615ULL & ~1023ULL}) {
        EXPECT_EQ(parse_quantity(format_bytes(v), quantity_kind::bytes), v) << v;
        EXPECT_EQ(parse_quantity(format_inodes(v), quantity_kind::inodes), v) << v;
        EXPECT_EQ(parse_quantity(format_iso_time(v), quantity_kind::time), v) << v;
        EXPECT_EQ(parse_duration(format_duration(v)), v) << v;
        // Above 2^54 - 1 KiB the size in bytes no longer fits in 64 bits, so the two largest
        // values skip this check.
        if (v <= 18446744073709551615ULL / 1024) {
            EXPECT_EQ(parse_quantity(format_kib(v), quantity_kind::kib_blocks), v) << v;
        }
    }
}

}  // namespace

// Turning decoded blocks into the exact text the display commands print. Everything here
// works on bytes already in memory, so it can be checked without a file.
//
// The converters write into a caller's buffer and return the end of what they wrote. Each
// matches one printf conversion byte for byte; the text capacities below are worst cases
// of those conversions, so a buffer of that size can never overflow.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quota_layout.hpp"

// Widest conversions: 20 digits of a 64-bit number, "-" and 10 digits of a 32-bit one.
constexpr std::size_t widest_unsigned = 20;
constexpr std::size_t widest_signed = 11;
// Room that a converter may scribble on past the end of what it converted (it stores whole
// words of eight characters); later text overwrites it, and every text buffer below has it
// at its end.
constexpr std::size_t converter_slack = 8;

// Packed characters are stored as they lie in memory on this, a little-endian, host.
static_assert(std::endian::native == std::endian::little, "tallyprobe targets little-endian hosts");

// The converters are inline: they run for every number of every block dumped.
namespace format_tables {
// "00" "01" ... "ff": two hexadecimal digits per lookup.
constexpr std::array<char, 512> make_hex_pairs() {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (int i = 0; i < 256; ++i) {
        pairs[2 * i] = digits[i >> 4];
        pairs[2 * i + 1] = digits[i & 0xf];
    }
    return pairs;
}
// "0000" "0001" ... "9999": four decimal digits per lookup.
constexpr std::array<char, 40000> make_decimal_quads() {
    std::array<char, 40000> quads{};
    for (int i = 0; i < 10000; ++i)
        for (int d = 3, v = i; d >= 0; --d, v /= 10)
            quads[4 * i + d] = static_cast<char>('0' + v % 10);
    return quads;
}
inline constexpr std::array<char, 40000> decimal_quads = make_decimal_quads();
inline constexpr std::array<char, 512> hex_pairs = make_hex_pairs();
}  // namespace format_tables

inline char* put_text(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Stores eight characters packed into a 64-bit word, the first character in its lowest byte.
inline void store_8_chars(char* out, std::uint64_t chars) {
    std::memcpy(out, &chars, 8);
}

// The four digits of v < 10^4 packed into a word, the first digit in its lowest byte.
inline std::uint64_t four_digits(std::uint32_t v) {
    std::uint32_t chars;
    std::memcpy(&chars, &format_tables::decimal_quads[4 * v], 4);
    return chars;
}

// Two hexadecimal digits of a byte packed into a word, the first digit in its lowest byte.
inline std::uint64_t two_hex_digits(std::uint32_t byte) {
    std::uint16_t chars;
    std::memcpy(&chars, &format_tables::hex_pairs[2 * byte], 2);
    return chars;
}

// "%08x"
inline char* put_hex8(char* out, std::uint32_t v) {
    store_8_chars(out, two_hex_digits(v >> 24) | two_hex_digits((v >> 16) & 0xff) << 16 |
                           two_hex_digits((v >> 8) & 0xff) << 32 | two_hex_digits(v & 0xff) << 48);
    return out + 8;
}

// "%x"
inline char* put_hex(char* out, std::uint32_t v) {
    int digits = 1;
    while (digits < 8 && (v >> (4 * digits)) != 0) ++digits;
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = format_tables::hex_pairs[2 * (v & 0xf) + 1];
        v >>= 4;
    }
    return out + digits;
}

// The eight decimal digits of v < 10^8, leading zeros included, packed into a word with the
// first digit in its lowest byte: two lookups in a table of every four-digit group.
inline std::uint64_t eight_digits(std::uint32_t v) {
    return four_digits(v / 10000) | (four_digits(v % 10000) << 32);
}

// Stores the `width` (4 or 8) packed digits in `chars` without their leading zeros (one zero
// stays when all are), and returns the end. The leading zeros are the low bytes that equal
// '0'; a set bit in the last digit's byte stops the count there. Always stores 8 bytes.
inline char* put_without_leading_zeros(char* out, std::uint64_t chars, int width) {
    const std::uint64_t last_digit = std::uint64_t{1} << (8 * (width - 1));
    // Never zero, so the plain count of trailing zero bits serves.
    const int zero_bits = __builtin_ctzll((chars ^ 0x3030303030303030u) | last_digit) & ~7;
    store_8_chars(out, chars >> zero_bits);
    return out + width - zero_bits / 8;
}

// "%llu", "%Lu": cut into a leading part of up to four or eight digits and whole parts of
// eight, each made by table lookups in a register: no branch per digit, no digit count to
// work out first, and no rereading of small stores.
// Writes up to converter_slack bytes past the end it returns.
[[gnu::always_inline]] inline char* put_unsigned(char* out, std::uint64_t v) {
    constexpr std::uint64_t e4 = 10000u, e8 = e4 * e4, e16 = e8 * e8;
    if (v < e4)
        return put_without_leading_zeros(out, four_digits(static_cast<std::uint32_t>(v)), 4);
    if (v < e8)
        return put_without_leading_zeros(out, eight_digits(static_cast<std::uint32_t>(v)), 8);
    const std::uint64_t high = v / e8;
    const auto low = static_cast<std::uint32_t>(v - high * e8);
    if (v < e16) {
        out = put_without_leading_zeros(out, eight_digits(static_cast<std::uint32_t>(high)), 8);
    } else {
        const std::uint64_t top = high / e8;  // at most 1844: four digits
        out = put_without_leading_zeros(out, four_digits(static_cast<std::uint32_t>(top)), 4);
        store_8_chars(out, eight_digits(static_cast<std::uint32_t>(high - top * e8)));
        out += 8;
    }
    store_8_chars(out, eight_digits(low));
    return out + 8;
}

// "%u": the same for a field that is 32 bits wide, with fewer ranges to tell apart.
[[gnu::always_inline]] inline char* put_unsigned_32(char* out, std::uint32_t v) {
    constexpr std::uint32_t e4 = 10000u, e8 = e4 * e4;
    if (v < e4) return put_without_leading_zeros(out, four_digits(v), 4);
    if (v < e8) return put_without_leading_zeros(out, eight_digits(v), 8);
    out = put_without_leading_zeros(out, four_digits(v / e8), 4);  // at most 42
    store_8_chars(out, eight_digits(v % e8));
    return out + 8;
}

// "%d"
// Without a branch on the sign, which is a coin toss in a damaged or random block: the "-"
// is always stored and kept only for a negative number.
[[gnu::always_inline]] inline char* put_signed(char* out, std::int32_t v) {
    const bool negative = v < 0;
    *out = '-';
    out += negative;
    // The magnitude in 64 bits: the most negative 32-bit value has no 32-bit opposite.
    const std::int64_t wide = v;
    return put_unsigned_32(out, static_cast<std::uint32_t>(negative ? -wide : wide));
}

// ptb: 256 words of "%08x " and one line end.
constexpr std::size_t tree_block_text_capacity = tree_block_words * 9 + 1 + converter_slack;
using tree_block_text = std::array<char, tree_block_text_capacity>;
std::string_view format_tree_block(const block_bytes& block, tree_block_text& text);

// pdq0, pdq1: the head, then one line per slot. A slot line holds 21 characters of labels,
// an id and eight numbers; the head and "ENTRIES:" lines hold 45 characters of labels and
// three numbers.
constexpr std::size_t entry_line_capacity = 21 + widest_signed + 8 * widest_unsigned;
constexpr std::size_t quota_head_text_capacity = 45 + 3 * widest_signed;
constexpr std::size_t quota_block_text_capacity =
    quota_head_text_capacity + entries_per_block_r0 * entry_line_capacity + converter_slack;
static_assert(entries_per_block_r0 >= entries_per_block_r1);
using quota_block_text = std::array<char, quota_block_text_capacity>;
std::string_view format_quota_block_r0(const block_bytes& block, quota_block_text& text);
std::string_view format_quota_block_r1(const block_bytes& block, quota_block_text& text);

// The line that pdq0 (version 0) or pdq1 (version 1) prints for one slot, newline included:
// at most entry_line_capacity characters, and converter_slack more may be scribbled on.
char* put_entry_line(char* p, const quota_entry& e, const entry_layout& layout);

// pi: six lines holding 64 characters of labels and seven numbers.
constexpr std::size_t base_info_text_capacity = 64 + 7 * widest_unsigned + converter_slack;
using base_info_text = std::array<char, base_info_text_capacity>;
std::string_view format_base_info(const base_info_bytes& bytes, base_info_text& text);

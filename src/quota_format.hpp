// Turning decoded blocks into the exact text the display commands print. Everything here
// works on bytes already in memory, so it can be checked without a file.
//
// The converters write into a caller's buffer and return the end of what they wrote. Each
// matches one printf conversion byte for byte; the text capacities below are worst cases
// of those conversions, so a buffer of that size can never overflow.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "quota_layout.hpp"

char* put_text(char* out, std::string_view text);
char* put_hex(char* out, std::uint32_t v);           // "%x"
char* put_hex8(char* out, std::uint32_t v);          // "%08x"
char* put_unsigned(char* out, std::uint64_t v);      // "%llu", "%Lu", "%u"
char* put_signed(char* out, std::int32_t v);         // "%d"

// Widest conversions: 20 digits of a 64-bit number, "-" and 10 digits of a 32-bit one.
constexpr std::size_t widest_unsigned = 20;
constexpr std::size_t widest_signed = 11;

// ptb: 256 words of "%08x " and one line end.
constexpr std::size_t tree_block_text_capacity = tree_block_words * 9 + 1;
using tree_block_text = std::array<char, tree_block_text_capacity>;
std::string_view format_tree_block(const block_bytes& block, tree_block_text& text);

// pdq0, pdq1: the head, then one line per slot. A slot line holds 21 characters of labels,
// an id and eight numbers; the head and "ENTRIES:" lines hold 45 characters of labels and
// three numbers.
constexpr std::size_t entry_line_capacity = 21 + widest_signed + 8 * widest_unsigned;
constexpr std::size_t quota_head_text_capacity = 45 + 3 * widest_signed;
constexpr std::size_t quota_block_text_capacity =
    quota_head_text_capacity + entries_per_block_r0 * entry_line_capacity;
static_assert(entries_per_block_r0 >= entries_per_block_r1);
using quota_block_text = std::array<char, quota_block_text_capacity>;
std::string_view format_quota_block_r0(const block_bytes& block, quota_block_text& text);
std::string_view format_quota_block_r1(const block_bytes& block, quota_block_text& text);

// pi: six lines holding 64 characters of labels and seven numbers.
constexpr std::size_t base_info_text_capacity = 64 + 7 * widest_unsigned;
using base_info_text = std::array<char, base_info_text_capacity>;
std::string_view format_base_info(const base_info& info, base_info_text& text);

// The commands of the loop: one function each. They read or write the open quota file at the
// position the typed numbers name, print their result or one failure line on standard output,
// and return; none exits and none retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The text after the first space of a command line: nullopt when the line held no space, and
// possibly empty. It may hold any byte, NUL included.
using arg_text = std::optional<std::string_view>;

// Reads a typed number as strtoll does with base 0, requiring all of the text to be consumed
// (empty text reads as 0). nullopt on trailing text, on a NUL byte inside the text, and on a
// number outside 64 bits.
std::optional<std::int64_t> parse_number(std::string_view text);

// The same rule for a value of up to 64 bits, unsigned: nullopt also for an empty text and
// for any minus sign.
std::optional<std::uint64_t> parse_unsigned_number(std::string_view text);

void print_tb(arg_text text);
void print_quota_r0(arg_text text);
void print_quota_r1(arg_text text);
void print_info();
// Writes the low `width` bytes (2 for "ww", 4 for "wl") of the typed value.
void write_bytes(std::size_t width, arg_text text);

// ph: the header's magic and version, and what they name.
void print_header(arg_text text);
// find <id> [0|1]: the way from the root to the id's entry, and the entry field by field.
void find_id(arg_text text);
// dump [0|1]: every entry that the tree reaches, and every bad reference.
void dump_entries(arg_text text);
// set <id> <field> <value> [0|1]: writes one field of the id's entry, whole.
void set_field(arg_text text);

// The commands of the loop: one function each. They read or write the open quota file at the
// position the typed numbers name, print their result or one failure line on standard output,
// and return; none exits and none retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quota_layout.hpp"
#include "quota_tree.hpp"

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

// What the commands that follow the tree share: their fields, the optional version field,
// and the opening of the file, each saying what is wrong when it fails.

void print_text(std::string_view text);
// Prints `before`, then a field exactly as it was typed (NUL bytes and all), then a line end.
void print_with_field(std::string_view before, std::string_view field);

// The fields of the argument text parted by single spaces, when there are `least` to
// `most` of them; otherwise says so.
std::optional<std::vector<std::string_view>> counted_fields(arg_text text, std::size_t least,
                                                            std::size_t most);

// The optional field at `at` that names the entries' version: 0 or 1.
struct version_choice {
    bool good;
    const entry_layout* layout;  // nullptr: take it from the header
};
version_choice parse_version_field(const std::vector<std::string_view>& fields, std::size_t at);

// What open_tree read besides the walk's view, for a caller that asks: the header (read
// when no version was chosen, or else when `header_too` asks for it) and the base
// information.
struct tree_file_parts {
    bool header_too = false;
    std::optional<quota_header> header;
    base_info info{};
};

// The file as the walk needs it: its size, "Blocks", and the entries' version from `chosen`
// or else from the header, which must then be known. Prints why when it cannot be had.
std::optional<tree_file> open_tree(const entry_layout* chosen, tree_file_parts* parts = nullptr);

// The pieces of open_tree, for a command with rules of its own for the header (rebuild,
// where a typed quota type stands in for the magic). Each says why when it fails: the size
// of the open file; its header and base information, when they lie inside `file_size`
// bytes; and "Unknown header: magic ..., version ... (<hint>)".
std::optional<std::int64_t> file_size_or_report();
std::optional<quota_header> read_header(std::int64_t file_size);
std::optional<base_info> read_base_info(std::int64_t file_size);
void report_unknown_header(const quota_header& header, std::string_view hint);

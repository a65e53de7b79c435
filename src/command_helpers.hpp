// What the commands in quota_commands.cpp share with commands that live in files of their
// own: printing what the user typed, the fields of an argument text, the optional version,
// and reading the header and base information, each with its one message.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quota_commands.hpp"
#include "quota_layout.hpp"

void print_text(std::string_view text);
// Prints `before`, then a field exactly as it was typed (NUL bytes and all), then a line end.
void print_with_field(std::string_view before, std::string_view field);

// The fields of an argument text parted by single spaces; none when there is no text.
std::vector<std::string_view> fields_of(arg_text text);

// The optional field `at` that names the entries' version: 0 or 1 ("Bad version: " otherwise).
struct version_choice {
    bool good;
    const entry_layout* layout;  // nullptr: take it from the header
};
version_choice parse_version_field(const std::vector<std::string_view>& fields, std::size_t at);

// The size of the open file, or nullopt after saying why it cannot be had.
std::optional<std::int64_t> file_size_or_report();
// The header and the base information of a file of `file_size` bytes, or nullopt after
// saying why they cannot be read.
std::optional<quota_header> read_header(std::int64_t file_size);
std::optional<base_info> read_base_info(std::int64_t file_size);
// "Unknown header: magic ..., version ... (<hint>)".
void report_unknown_header(const quota_header& header, std::string_view hint);

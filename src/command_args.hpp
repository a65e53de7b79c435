// What the commands make of the text that follows their word: the argument text itself, the
// fields it parts into, the typed numbers in them, and the lines that echo a field back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quota_layout.hpp"

// The text after the first space of a command line: nullopt when the line held no space, and
// possibly empty. It may hold any byte, NUL included.
using arg_text = std::optional<std::string_view>;

// The fields of an argument text parted by single spaces, for the commands whose fields the
// loop counts before they run.
using field_list = std::span<const std::string_view>;

// Reads a typed number as strtoll does with base 0, requiring all of the text to be consumed
// (empty text reads as 0). nullopt on trailing text, on a NUL byte inside the text, and on a
// number outside 64 bits.
std::optional<std::int64_t> parse_number(std::string_view text);

// The same rule for a value of up to 64 bits, unsigned: nullopt also for an empty text and
// for any minus sign.
std::optional<std::uint64_t> parse_unsigned_number(std::string_view text);

// The fields of the argument text parted by single spaces: none when there is no text, and
// an empty field wherever two spaces meet or the text ends in one.
std::vector<std::string_view> fields_of(arg_text text);

// The fields of an argument text, parted as fields_of parts them; in place when there are
// few, as a command's always are, so that running a command line allocates nothing.
class counted_field_list {
public:
    counted_field_list(arg_text text, std::size_t count);
    field_list view() const;

private:
    static constexpr std::size_t kept_in_place = 8;
    std::array<std::string_view, kept_in_place> few_;
    std::vector<std::string_view> many_;
    std::size_t count_;
};

// The fields, when there are `least` to `most` of them; otherwise says so.
std::optional<counted_field_list> counted_fields(arg_text text, std::size_t least,
                                                 std::size_t most);

// An id: a number from 0 to 4294967295, typed (an empty field is refused); otherwise says so.
// Where `signed_ids` (the entries are version 0, whose text prints ids signed, as -2 for
// 4294967294), also -2147483648 to -1, each the id that it prints for.
std::optional<std::uint32_t> parse_id_field(std::string_view field, bool signed_ids = false);
// Whether the field holds an id only in the signed form of version 0's text: -2147483648 to -1.
bool is_signed_id_form(std::string_view field);

// The optional field at `at` that names the entries' version: 0 or 1.
struct version_choice {
    bool good;
    const entry_layout* layout;  // nullptr: take it from the header
};
version_choice parse_version_field(field_list fields, std::size_t at);
// The same, quietly: the version typed at `at`, or nullptr when none or a bad one was typed.
const entry_layout* typed_version(field_list fields, std::size_t at);

void print_text(std::string_view text);
// A command's refusal of a field: prints `before`, then the field exactly as it was typed (NUL
// bytes and all), then a line end, and notes that the command failed.
void print_with_field(std::string_view before, std::string_view field);

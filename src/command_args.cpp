// The argument helpers that every command shares. A field is a view with its length, never a
// C string cut short, so that a NUL byte typed inside it is refused or echoed, never lost.
#include "command_args.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "output.hpp"
#include "run_status.hpp"

namespace {

// Plain decimal digits without a leading zero, few enough that they can't overflow: the
// number strtoll would read from them. nullopt for any other text, which strtoll reads.
std::optional<std::int64_t> plain_decimal(std::string_view text) {
    constexpr std::size_t safe_digits = 18;  // below 10^18, far from INT64_MAX
    // A leading zero is left to strtoll, which with base 0 reads "010" as octal 8. A lone "0" and
    // the empty text go that way too.
    if (text.empty() || text.size() > safe_digits || text[0] == '0') return std::nullopt;
    std::int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

// Ordinary decimals are answered by plain_decimal without building a string. The rest is copied,
// because strtoll needs a terminator that a view doesn't promise.
std::optional<std::int64_t> parse_number(std::string_view text) {
    if (const std::optional<std::int64_t> v = plain_decimal(text)) return v;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so an ERANGE left by an
    // earlier call would refuse a good number.
    errno = 0;
    const long long v = std::strtoll(terminated.c_str(), &end, 0);
    // For "12x", end stops at offset 2 of 3 and the text is refused. For empty text, end equals
    // both start and finish, so 0 is returned.
    if (errno == ERANGE || end != terminated.c_str() + terminated.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_unsigned_number(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    // strtoull takes "-1" as the largest value; a minus sign is refused instead.
    const char* start = terminated.c_str();
    while (std::isspace(static_cast<unsigned char>(*start))) ++start;
    // strtoull skips leading white space before the sign, so " -1" has to be caught after the same
    // skip.
    if (*start == '-') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(terminated.c_str(), &end, 0);
    if (errno == ERANGE || end != terminated.c_str() + terminated.size()) return std::nullopt;
    return v;
}

// The fields are views into the caller's text, which must outlive them.
std::vector<std::string_view> fields_of(arg_text text) {
    std::vector<std::string_view> fields;
    if (!text) return fields;
    std::string_view rest = *text;
    for (std::size_t space; (space = rest.find(' ')) != std::string_view::npos;) {
        fields.push_back(rest.substr(0, space));
        rest.remove_prefix(space + 1);
    }
    // The remainder is a field even when empty: "a " gives "a" and "", and an empty text gives one
    // empty field.
    fields.push_back(rest);
    return fields;
}

// `count` must be the number of fields that `text` parts into, as counted_fields works it out. The
// in-place loop relies on it to stay within few_.
counted_field_list::counted_field_list(arg_text text, std::size_t count) : count_(count) {
    if (count > kept_in_place) {
        many_ = fields_of(text);
        return;
    }
    if (!text) return;
    std::string_view rest = *text;
    std::size_t n = 0;
    for (std::size_t space; (space = rest.find(' ')) != std::string_view::npos;) {
        few_[n++] = rest.substr(0, space);
        rest.remove_prefix(space + 1);
    }
    few_[n] = rest;
}

// The span points into this object or its vector, so it is good only while the object lives
// unchanged.
field_list counted_field_list::view() const {
    if (count_ > kept_in_place) return many_;
    return {few_.data(), count_};
}

// Counting spaces settles the number of fields before any are parted: "a b " has two spaces, so
// three fields, the last empty.
std::optional<counted_field_list> counted_fields(arg_text text, std::size_t least,
                                                 std::size_t most) {
    // One more field than spaces, as fields_of parts them.
    const std::size_t count =
        text ? 1 + static_cast<std::size_t>(std::count(text->begin(), text->end(), ' ')) : 0;
    if (count < least || count > most) {
        print_text(bad_argument_count_text);
        // The noted failure is what makes run_script_line stop a script here.
        note_command_failed();
        return std::nullopt;
    }
    return counted_field_list(text, count);
}

namespace {

// parse_number reads empty text as 0, which would turn an empty field into id 0 or version 0.
std::optional<std::int64_t> typed_number(std::string_view field) {
    return field.empty() ? std::nullopt : parse_number(field);
}

bool in_signed_id_range(std::int64_t v) {
    return v < 0 && v >= std::numeric_limits<std::int32_t>::min();
}

}  // namespace

bool is_signed_id_form(std::string_view field) {
    const std::optional<std::int64_t> v = typed_number(field);
    return v && in_signed_id_range(*v);
}

std::optional<std::uint32_t> parse_id_field(std::string_view field, bool signed_ids) {
    const std::optional<std::int64_t> v = typed_number(field);
    // The cast through 32 bits wraps: -2 becomes 4294967294. Without `signed_ids`, a negative
    // number falls through to the refusal below.
    if (v && signed_ids && in_signed_id_range(*v))
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(*v));
    if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
        print_with_field("Bad id: ", field);
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
}

const entry_layout* typed_version(field_list fields, std::size_t at) {
    if (fields.size() <= at) return nullptr;
    const std::optional<std::int64_t> v = typed_number(fields[at]);
    // The sign is tested before the cast, which would turn -1 into a huge unsigned version.
    return v && *v >= 0 ? find_entry_layout(static_cast<std::uint64_t>(*v)) : nullptr;
}

// A missing field is good with a null layout; a bad one is not good and has already been reported,
// so the caller just returns.
version_choice parse_version_field(field_list fields, std::size_t at) {
    if (fields.size() <= at) return {true, nullptr};
    const entry_layout* layout = typed_version(fields, at);
    if (layout == nullptr) {
        print_with_field("Bad version: ", fields[at]);
        return {false, nullptr};
    }
    return {true, layout};
}

// Writing by length keeps NUL bytes and needs no terminator.
void print_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_with_field(std::string_view before, std::string_view field) {
    note_command_failed();
    print_text(before);
    print_text(field);
    print_text("\n");
}

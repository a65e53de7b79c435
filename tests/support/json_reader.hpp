// A strict reader of JSON Lines for the tests, written apart from the tool's writer: it takes
// only what RFC 8259 allows (no raw control bytes, no lone surrogates, well-formed UTF-8, no
// trailing text) and integers as numbers, which is all the tool prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct json_value {
    enum class kind { null, boolean, integer, string, array, object } type = kind::null;
    bool boolean = false;
    bool negative = false;
    std::uint64_t magnitude = 0;  // of an integer
    std::string text;             // a string's bytes, escapes decoded
    std::vector<json_value> items;
    // An object's members in the order written: their names, and their values.
    std::vector<std::string> names;
    std::vector<json_value> values;

    // The member named `key`; a null value when there is none.
    const json_value& operator[](std::string_view key) const;
    const json_value& operator[](std::size_t index) const { return items.at(index); }
    bool has(std::string_view key) const;
    // An integer as signed 64 bits (the tests' values fit).
    std::int64_t integer() const;
    std::uint64_t number() const;  // fails the test on a negative one
};

// One line's value, or nullopt with what is wrong in `error`.
std::optional<json_value> read_json(std::string_view line, std::string& error);

// Every line of `text` (each ending in "\n"), read; fails the current test at the first line
// that is not one JSON object.
std::vector<json_value> read_json_lines(const std::string& text);

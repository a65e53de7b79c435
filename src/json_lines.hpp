// The answers of the commands as JSON Lines (under -j): one object per line, numbers as
// numbers, every string valid JSON and valid UTF-8 whatever bytes it came from. Built with the
// converters of quota_format, not a JSON library: dump writes one object per entry, and a
// file may hold millions of them.
//
// Every object but the first of a run names the command that printed it and what it is:
// {"command":"dump","type":"entry",...}. The first names the format and its version.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The version of the objects' shape: raised whenever a member changes its meaning or goes.
// Adding members or types does not raise it.
constexpr std::uint32_t json_format_version = 1;
constexpr std::string_view json_format_name = "tallyprobe-jsonl";

// Appends `bytes` as a JSON string, quotes included. '"' and '\\' are escaped; control bytes
// and DEL as \b \f \n \r \t or \u00XX (NUL is \u0000); well-formed UTF-8 passes as it is;
// every byte that does not belong to a well-formed UTF-8 sequence becomes \ufffd, one for
// each such byte.
void append_json_string(std::string& out, std::string_view bytes);

// One object, built member by member into the run's JSON output and ended by end().
// Members are written in the order added. Keys are the tool's own names and are not
// escaped.
class json_object {
public:
    // {"command":<the command being answered>,"type":<type>
    explicit json_object(std::string_view type);
    json_object(const json_object&) = delete;
    json_object& operator=(const json_object&) = delete;

    json_object& number(std::string_view key, std::uint64_t value);
    json_object& signed_number(std::string_view key, std::int64_t value);
    json_object& text(std::string_view key, std::string_view value);
    json_object& boolean(std::string_view key, bool value);
    json_object& null(std::string_view key);
    json_object& numbers(std::string_view key, std::span<const std::uint32_t> values);
    json_object& numbers(std::string_view key, std::span<const std::uint64_t> values);
    // A member whose value is an array of objects: open_array, then for each element
    // open_element, its members, close_element; then close_array. One level deep.
    json_object& open_array(std::string_view key);
    json_object& open_element();
    json_object& close_element();
    json_object& close_array();
    // "}" and the line end.
    void end();

private:
    void start_member(std::string_view key);
    bool first_ = true;        // no member yet in the object or element being built
    bool outer_first_ = true;  // no element yet in the open array
};

// The first line of a run under -j: {"format":"tallyprobe-jsonl","version":1}.
void print_json_format();

// Around each command line under -j: whatever the command prints as text (a refusal, a
// failure, or an answer with no JSON form) is kept rather than printed, and end_json_answer
// prints it as one object: {"type":"error","line":...,"error":...} when the command failed
// (the error empty when it printed nothing), otherwise {"type":"text","line":...,"text":...}
// when it printed any, without the last line end. The objects that the command prints
// itself go straight out, in order.
void begin_json_answer(std::string_view line);
void end_json_answer(bool failed);

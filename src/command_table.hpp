// The rows of the one command table. Each command family adds its rows in its own file; the
// loop looks a word up in them, exactly and case-sensitively, in the order of the help text,
// and print_help lists their help lines in that order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "command_args.hpp"
#include "run_status.hpp"
#include "session.hpp"

// A row: the command's word, its help line, and its handler, which takes the session and either
// the argument text as typed or the fields that the loop has counted. A row with neither handler
// leaves the loop. `about` says in a few lines what the command does, for "help <command>".
struct command {
    std::string_view word, help;
    // The eight commands that the tool began with read the argument text as typed, each by
    // its own rules for missing or extra arguments, which scripts rely on.
    void (*run_text)(session&, arg_text);
    // The others take `least_fields` to `most_fields` fields; the loop refuses any other
    // count with "Bad number of arguments." before the handler runs.
    void (*run_fields)(session&, field_list);
    std::uint8_t least_fields, most_fields;
    std::string_view about;  // lines that each end in a newline; may be empty
};

constexpr command text_command(std::string_view word, std::string_view help,
                               void (*run)(session&, arg_text), std::string_view about = {}) {
    return {word, help, run, nullptr, 0, 0, about};
}

constexpr command field_command(std::string_view word, std::string_view help, std::uint8_t least,
                                std::uint8_t most, void (*run)(session&, field_list),
                                std::string_view about = {}) {
    return {word, help, nullptr, run, least, most, about};
}

// The families' rows, each in the order of the help text. The loop's own ("h", "q") come
// first, then these in the order declared here.
std::span<const command> block_commands();    // ptb, pdq0, pdq1, pi, ww, wl
std::span<const command> tree_commands();     // ph, find, dump
std::span<const command> set_commands();      // set
std::span<const command> check_commands();    // check
std::span<const command> rebuild_commands();  // rebuild
std::span<const command> repair_commands();   // repair, restore
std::span<const command> map_commands();      // map
std::span<const command> convert_commands();  // convert
std::span<const command> usage_commands();    // usage (after help)
std::span<const command> limit_commands();    // limit
std::span<const command> export_commands();   // export
std::span<const command> import_commands();   // import
std::span<const command> diff_commands();     // diff
std::span<const command> merge_limits_commands();  // merge-limits
std::span<const command> report_commands();   // report

// Transcript cases: one row gives the command line, standard input and the quota file's bytes
// before a run, and the exact standard output, standard error, exit status and file bytes
// after it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tool_runner.hpp"

struct transcript {
    std::string name;
    std::vector<std::string> args;          // after argv[0]; "{file}" is the quota file's path
    std::string input;
    std::optional<std::string> file_before;  // nullopt: no file is made
    std::string out, err;
    int status;
    std::optional<std::string> file_after = std::nullopt;  // nullopt: as before
    tool_run how = {};  // streams closed or redirected, a size limit; argv and input as above
};

// The conditions of a row, one field at a time:
// with(&tool_run::close_stderr, true, with(&tool_run::stdin_path, "/")).
template <class field, class value>
tool_run with(field tool_run::*member, value v, tool_run how = {}) {
    how.*member = std::move(v);
    return how;
}

inline std::ostream& operator<<(std::ostream& os, const transcript& t) { return os << t.name; }

// Runs a case with argv[0] "tallyprobe" and checks every stream and the file afterwards.
void expect_transcript(const transcript& t);

// What a session prints: the greeting, then a prompt and the answer for each line read.
std::string served(std::initializer_list<std::string> answers);

// A session on `file` under -r: the commands of `input`, each of `answers` in turn, then "q"
// at the last prompt; nothing on standard error, status 0, the file as it was.
transcript read_only_session(std::string name, const std::string& file, const std::string& input,
                   std::initializer_list<std::string> answers);

// The same without -r; the file afterwards is `after` (nullopt: as it was).
transcript writing_session(std::string name, const std::string& file, const std::string& input,
                           std::initializer_list<std::string> answers,
                           std::optional<std::string> after = std::nullopt);

// A session without -r that reads `input` exactly as typed ("q" is not added) and prints
// exactly `out`, for what the loop does with its lines and the end of input.
transcript typed_session(std::string name, const std::string& file, std::string input,
                         std::string out);

std::string usage_text(const std::string& name);

extern const std::string help_text;

// What the display commands print for bytes that are all zero: the entry lines of `slots`
// empty slots alone, a whole quota block of them, a tree block and the base information.
std::string zero_slots(int slots);
std::string zero_quota_block(int slots);
std::string zero_tree_block();
std::string zero_info();

// "pi" on any file that begins as pattern_bytes does. Byte i is i * 7 + 1: the grace times at
// bytes 8 and 12 are 4e474039 and 6a635c55, the flags at 16 are 867f7871, the block count at
// 20 is a29b948d, then the free block at 24 and the free entry at 28.
std::string pattern_info();

// The name gtest gives a parameterised case.
inline std::string case_name(const testing::TestParamInfo<transcript>& info) {
    return info.param.name;
}

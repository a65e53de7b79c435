// Transcript cases: one row gives the command line, standard input and the quota file's bytes
// before a run, and the exact standard output, standard error, exit status and file bytes
// after it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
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
};

inline std::ostream& operator<<(std::ostream& os, const transcript& t) { return os << t.name; }

// Runs a case with argv[0] "tallyprobe" and checks every stream and the file afterwards.
void expect_transcript(const transcript& t, tool_run how = {});

// What a session prints: the greeting, then a prompt and the answer for each line read.
std::string served(std::initializer_list<std::string> answers);

std::string usage_text(const std::string& name);

extern const std::string help_text;

// The name gtest gives a parameterised case.
inline std::string case_name(const testing::TestParamInfo<transcript>& info) {
    return info.param.name;
}

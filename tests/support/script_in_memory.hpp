// A script (-c lines) run inside the test's own process on a quota file in memory, with
// standard output caught: for the failures that a real file cannot be made to show, such
// as a block that fails to read.
#pragma once

#include <string>
#include <vector>

#include "memory_file.hpp"

struct script_in_memory_run {
    std::string out;  // what the script printed on standard output
    int status;       // the run's exit status
};

// Runs `commands` as a script's lines on `file`, under -j when `json` is set.
script_in_memory_run run_script_in_memory(const std::vector<const char*>& commands,
                                          memory_quota_file& file, bool json = false);

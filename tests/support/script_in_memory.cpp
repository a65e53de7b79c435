/*
 * Points descriptor 1 at a scratch file while run_script works, then restores it and reads back
 * what was printed, leaving the output format at text.
 */
#include "script_in_memory.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "command_loop.hpp"
#include "output.hpp"
#include "record_sink.hpp"
#include "tool_runner.hpp"

script_in_memory_run run_script_in_memory(const std::vector<const char*>& commands,
                                          memory_quota_file& file, bool json) {
    scratch_dir dir;
    const std::string caught = dir.path("out").string();
    // Text buffered earlier must leave now, or it would land in the caught file.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    std::FILE* sink = std::fopen(caught.c_str(), "w");
    dup2(fileno(sink), STDOUT_FILENO);
    std::vector<script_part> parts;
    for (const char* c : commands) parts.push_back({c, -1});
    choose_output_format(json ? output_format::json_lines : output_format::text);
    session s{file, true};
    const script_outcome outcome = run_script(s, parts);
    choose_output_format(output_format::text);
    // Flushed while descriptor 1 still names the file, or the script's last output would escape
    // it.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(sink);
    std::string out = read_file(caught);
    check_run_output(out);
    return {std::move(out), outcome.status};
}

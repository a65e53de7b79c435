// Runs the built tallyprobe binary as a user or a script would, and helpers for the files
// and byte patterns the tests hand it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct tool_run {
    std::vector<std::string> argv;  // argv[0] included; may be empty
    std::string input;              // standard input, through a regular file
    std::string stdin_path;         // when set, standard input comes from this path instead
    std::string stdout_path;        // when set, standard output goes to this path
    bool close_stdin = false;
    bool close_stdout = false;
    bool close_stderr = false;        // then nothing it says is kept: `err` reads ""
    bool stdout_close_fails = false;  // closing standard output fails with EDQUOT
    std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE, bytes
    bool without_permission_override = false;      // as root, yet bound by file modes
    std::string program;                            // when set, run in place of the tool
    std::vector<std::string> environment;           // NAME=value, added to the tool's
    unsigned time_limit_seconds = 0;                // then SIGALRM ends it; 0: none
};

struct tool_result {
    std::string out, err;
    int status;  // exit status, or 128 + the signal that ended it
};

tool_result run_tool(const tool_run& how);

// What every run's standard output is handed to once it has ended (the tests check -j
// output against the records' schema, json_schema.hpp); nothing until it is set.
void check_output_of_runs(void (*check)(const std::string& out));
void check_run_output(const std::string& out);

// The tool run as "tallyprobe ARGS...", `input` on its standard input.
tool_result run_with_args(const std::vector<std::string>& args, const std::string& input);

// The tool run as "tallyprobe [-j] -c COMMAND... PATH", nothing on its standard input.
tool_result run_commands_on(const std::string& path, const std::vector<std::string>& commands,
                            bool json = false);

// The path of the binary under test.
std::string tool_path();

// A fresh directory that is removed with everything in it when the object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::filesystem::path path(const std::string& name) const { return root_ / name; }

private:
    std::filesystem::path root_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

std::string zeros(std::size_t n);

// n bytes in which byte i is (i * 7 + 1) mod 256 mixed with its block number, so that no two
// neighbouring bytes and no two blocks' bytes at the same place are alike.
std::string pattern_bytes(std::size_t n);

// A little-endian integer of `width` bytes, as it lies in a file.
std::string le_bytes(std::uint64_t v, std::size_t width);

// Replaces `at`..`at + bytes.size()` of `file` by `bytes`, growing it as needed.
void put_bytes(std::string& file, std::size_t at, const std::string& bytes);

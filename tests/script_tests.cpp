// Scripts: -c and -f run their commands in order with no greeting and no prompt, each answer
// as a session prints it, stop at the first command that fails, and end with a status that
// tells a clean file (0) from a damaged one (4) and from a command that failed (8).
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <unistd.h>

#include <cstdio>

#include "command_loop.hpp"
#include "fixtures.hpp"
#include "memory_file.hpp"
#include "script_in_memory.hpp"
#include "tool_runner.hpp"
#include "quota_writer.hpp"
#include "transcript.hpp"

namespace {

struct script_row {
    std::string name;
    // "{file}" is the quota file, "{commands}" the command file, "{new}" a path in the same
    // directory that does not exist, "{backup}" one that repair may make; each also inside a
    // word, and in the expected output.
    std::vector<std::string> args;
    std::string commands;  // the command file's bytes
    std::string input;     // standard input
    std::string file_before;
    std::string out, err;
    int status;
    std::optional<std::string> file_after = std::nullopt;  // nullopt: as before
    std::optional<std::uint64_t> size_limit = std::nullopt;  // RLIMIT_FSIZE
};
std::ostream& operator<<(std::ostream& os, const script_row& r) { return os << r.name; }

// Each placeholder in `text` replaced by its path.
std::string with_paths(std::string text, const std::vector<std::pair<std::string, std::string>>& paths) {
    for (const auto& [placeholder, path] : paths)
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + path.size()))
            text.replace(at, placeholder.size(), path);
    return text;
}

void expect_script(const script_row& row) {
    scratch_dir dir;
    const std::string file = dir.path("quota").string();
    const std::string commands = dir.path("commands").string();
    const std::string fresh = dir.path("new").string();
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"{file}", file},
        {"{commands}", commands},
        {"{new}", fresh},
        {"{backup}", dir.path("backup").string()}};
    write_file(file, row.file_before);
    write_file(commands, row.commands);
    tool_run how;
    how.argv = {"tallyprobe"};
    for (const std::string& a : row.args) how.argv.push_back(with_paths(a, paths));
    how.input = row.input;
    how.file_size_limit = row.size_limit;
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, with_paths(row.out, paths));
    EXPECT_EQ(r.err, with_paths(row.err, paths));
    EXPECT_EQ(r.status, row.status);
    // Compared as a whole; a difference of 19 KiB would drown the report.
    EXPECT_TRUE(read_file(file) == row.file_after.value_or(row.file_before)) << "file bytes after";
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "a new file was left";
}

class script : public testing::TestWithParam<script_row> {};
TEST_P(script, run) { expect_script(GetParam()); }

const std::string& sample = sample_bytes();
const std::string repaired =
    "38 entries written in 19 blocks, 0 left out; 0 salvaged from 0 blocks that the tree does "
    "not reach; the old bytes are in {backup}\n";

// The sample with the little-endian value `v` of `width` bytes at byte `at` of block `block`.
std::string patched(const std::string& file, std::size_t block, std::size_t at, std::uint64_t v,
                    std::size_t width = 4) {
    std::string bytes = file;
    put_bytes(bytes, block * 1024 + at, le_bytes(v, width));
    return bytes;
}

const std::string clean_check =
    "Seen: tree blocks 1, 1, 1, 12 (levels 0 to 3); data blocks 3; free blocks 0; entries 38\n"
    "0 faults, 0 warnings\n";
const std::string sample_info =
    "Flags: 00000000\nBlocks: 19 = 13\nFree block: 0\nFree entry: b\nBGrace: 604800\n"
    "IGrace: 604800\n";
const std::string sample_header =
    "Magic: 0xd9c01f11 (user)\nVersion: 1 (72-byte entries, 14 per block)\n";

// id 1000's level 3 word (block 8 word 232) names block 5, which does not hold it.
const std::string misdirected = patched(sample, 8, 928, 5);
const std::string misdirected_check =
    "Fault at block 8 byte 928: word 232 names data block 5, which holds no entry of id 1000 "
    "(referenced but not present): looking up id 1000 fails; 1 id out of the kernel's reach, "
    "none with limits; mend: wl 8 928 7\n"
    "Seen: tree blocks 1, 1, 1, 12 (levels 0 to 3); data blocks 3; free blocks 0; entries 38\n"
    "1 fault, 0 warnings; 1 id the kernel cannot reach, 0 of them with limits\n";
// "Free entry" is 0, so block 11's free slots are off the list: a warning, and no fault.
const std::string off_the_list = patched(sample, 0, 28, 0);
const std::string off_the_list_check =
    "Warning at block 11 byte 0: data block 11 has 4 free slots but is not on the free-entry "
    "list: they are never reused; mend: wl 0 28 11\n"
    "Seen: tree blocks 1, 1, 1, 12 (levels 0 to 3); data blocks 3; free blocks 0; entries 38\n"
    "0 faults, 1 warning\n";
// "Free entry" is 40, past the end of the file.
const std::string bad_free_entry_check =
    "Fault at block 0 byte 28: first block with a free entry 40 is neither 0 nor inside 2 .. 18 "
    "(Blocks 19): quota on refuses the file; mend: wl 0 28 11\n"
    "Warning at block 11 byte 0: data block 11 has 4 free slots but is not on the free-entry "
    "list: they are never reused\n"
    "Seen: tree blocks 1, 1, 1, 12 (levels 0 to 3); data blocks 3; free blocks 0; entries 38\n"
    "1 fault, 1 warning\n";
// The first bytes of a password file: neither magic nor version is known.
const std::string password_file = "root:x:0:0:root:/root:/bin/bash\n";
const std::string password_check =
    "Fault at block 0 byte 0: magic 0x746f6f72 names no quota type (user 0xd9c01f11, group "
    "0xd9c01927, project 0xd9c03f14): quota on refuses the file\n"
    "Fault at block 0 byte 4: version 809138234 is neither 0 nor 1, so check reads nothing "
    "past the header (give the version, 0 or 1, as the last argument): quota on refuses the "
    "file\n"
    "Seen: tree blocks 0, 0, 0, 0 (levels 0 to 3); data blocks 0; free blocks 0; entries 0\n"
    "2 faults, 0 warnings\n";

INSTANTIATE_TEST_SUITE_P(
    statuses, script,
    testing::Values(
        script_row{"clean_check", {"-r", "-c", "check", "{file}"}, "", "", sample, clean_check,
                   "", 0},
        script_row{"warnings_alone", {"-r", "-c", "check", "{file}"}, "", "", off_the_list,
                   off_the_list_check, "", 0},
        // Faults are no failure: the commands after check still run.
        script_row{"faults",
                   {"-r", "-c", "check", "-c", "ph", "{file}"},
                   "",
                   "",
                   misdirected,
                   misdirected_check + sample_header,
                   "",
                   4},
        script_row{"no_quota_file", {"-r", "-c", "check", "{file}"}, "", "", password_file,
                   password_check, "", 4},
        // A failure after faults: both bits.
        script_row{"faults_then_failure",
                   {"-r", "-c", "check", "-c", "nope", "{file}"},
                   "",
                   "",
                   misdirected,
                   misdirected_check + "Unknown command. Type h for help.\n",
                   "",
                   faults_found_status | command_failed_status},
        // A repair after the faults corrects them (the file comes out as the sample it was
        // damaged from), and a check after it that finds nothing keeps that; one that finds
        // faults again says both.
        script_row{"faults_repaired",
                   {"-c", "check", "-c", "repair {backup}", "-c", "check", "{file}"},
                   "",
                   "",
                   misdirected,
                   misdirected_check + repaired + clean_check,
                   "",
                   faults_corrected_status,
                   sample},
        script_row{"faults_again_after_the_repair",
                   {"-c", "check", "-c", "repair {backup}", "-c", "wl 8 928 5", "-c", "check",
                    "{file}"},
                   "",
                   "",
                   misdirected,
                   misdirected_check + repaired + misdirected_check,
                   "",
                   faults_corrected_status | faults_found_status},
        // A repair with no fault found before it corrects nothing that the status knew of.
        script_row{"repair_alone", {"-c", "repair {backup}", "{file}"}, "", "", misdirected,
                   repaired, "", 0, sample},
        // restore puts the sample's bytes back over the damage.
        script_row{"faults_restored",
                   {"-c", "check", "-c", "restore {commands}", "{file}"},
                   sample,
                   "",
                   misdirected,
                   misdirected_check + "19456 bytes written from {commands}: the file holds "
                                       "the backup's bytes\n",
                   "",
                   faults_corrected_status,
                   sample},
        // merge-limits that writes the other file's limits corrects what check found (here a
        // head of the free-entry list past the end, which blocks nothing that it writes); a
        // dry one corrects nothing.
        script_row{"faults_then_merge_limits",
                   {"-c", "check", "-c", "merge-limits {commands}", "{file}"},
                   sample,
                   "",
                   patched(sample, 0, 28, 40),
                   bad_free_entry_check + "0 changed, 0 added, 38 unchanged\n",
                   "",
                   faults_corrected_status},
        script_row{"faults_then_a_dry_merge",
                   {"-c", "check", "-c", "merge-limits {commands} dry", "{file}"},
                   sample,
                   "",
                   patched(sample, 0, 28, 40),
                   bad_free_entry_check + "0 changed, 0 added, 38 unchanged (dry run: nothing was written)\n",
                   "",
                   faults_found_status},
        // A repair that fails leaves the faults and adds its failure.
        script_row{"repair_fails_after_faults",
                   {"-c", "check", "-c", "repair {file}", "{file}"},
                   "",
                   "",
                   misdirected,
                   misdirected_check +
                       "Can't create the backup: File exists; nothing was changed\n",
                   "",
                   faults_found_status | command_failed_status},
        // Standard input is not read when the commands come from -c.
        script_row{"stdin_unread", {"-r", "-c", "pi", "{file}"}, "", "ph\n", sample, sample_info,
                   "", 0},
        script_row{"q_ends_the_run",
                   {"-r", "-c", "pi", "-c", "q", "-c", "nope", "{file}"},
                   "",
                   "",
                   sample,
                   sample_info,
                   "",
                   0},
        // A session keeps status 0 whatever its commands met.
        script_row{"session_keeps_status_0",
                   {"-r", "{file}"},
                   "",
                   "nope\ncheck\n",
                   misdirected,
                   "Ready to serve.\n> Unknown command. Type h for help.\n> " + misdirected_check +
                       "> ",
                   "",
                   0}),
    [](const testing::TestParamInfo<script_row>& row) { return row.param.name; });

// Each kind of failure gives 8, and the run stops there: the "pi" after it never runs.
script_row stops_at(std::string name, std::vector<std::string> args, const std::string& file,
                    std::string answer) {
    std::vector<std::string> argv = std::move(args);
    for (const char* tail : {"-c", "pi", "{file}"}) argv.push_back(tail);
    return {std::move(name), std::move(argv), "", "", file, sample_info + std::move(answer), "",
            8};
}
std::vector<std::string> after_pi(std::vector<std::string> commands) {
    std::vector<std::string> argv = {"-c", "pi"};
    for (std::string& c : commands) {
        argv.push_back("-c");
        argv.push_back(std::move(c));
    }
    return argv;
}

INSTANTIATE_TEST_SUITE_P(
    failures, script,
    testing::Values(
        stops_at("unknown_command", after_pi({"PI"}), sample,
                 "Unknown command. Type h for help.\n"),
        stops_at("empty_command", after_pi({""}), sample, "Unknown command. Type h for help.\n"),
        stops_at("missing_argument", after_pi({"ptb"}), sample, "Bad number of arguments\n"),
        stops_at("counted_fields", after_pi({"dump 1 1"}), sample, "Bad number of arguments.\n"),
        stops_at("bad_id", after_pi({"find x"}), sample, "Bad id: x\n"),
        stops_at("signed_id_on_version_1", after_pi({"find -2"}), sample, "Bad id: -2\n"),
        stops_at("reserved_id", after_pi({"set 4294967295 bhardlimit 1"}), sample,
                 "Can't add an entry for id 4294967295: the kernel never reaches id 4294967295 "
                 "(it reserves it); nothing was written\n"),
        stops_at("bad_block", after_pi({"pdq1 -1"}), sample, "Illegal block number: -1\n"),
        stops_at("short_read", after_pi({"ptb 19"}), sample,
                 "Error occured while reading block 19: No data available\n"),
        script_row{"base_info_unreadable",
                   {"-c", "pi", "-c", "ph", "{file}"},
                   "",
                   "",
                   sample.substr(0, 31),
                   "Can't read base info: No data available\n",
                   "",
                   8},
        script_row{"failed_write",
                   {"-c", "wl 19 0 1", "-c", "pi", "{file}"},
                   "",
                   "",
                   sample,
                   "Can't write value: File too large\n",
                   "",
                   8,
                   std::nullopt,
                   sample.size()},
        stops_at("refused_write", {"-r", "-c", "pi", "-c", "ww 0 0 1"}, sample,
                 "Can't write value: Bad file descriptor\n"),
        stops_at("unknown_header", after_pi({"ph", "dump"}), patched(sample, 0, 4, 2),
                 "Magic: 0xd9c01f11 (user)\nVersion: 2 (unknown)\nUnknown header: magic "
                 "0xd9c01f11, version 2 (give the version, 0 or 1, as the last argument)\n"),
        // set meets a damaged path to the id (block 3 word 3, byte 12, names the root: a
        // loop) and writes nothing.
        stops_at("set_on_a_damaged_path", after_pi({"set 1000 bsoftlimit 1"}),
                 [] {
                     std::string looped = sample;
                     quota_writer::store(looped, 3 * 1024 + 12, 4, 1);
                     return looped;
                 }(),
                 "Level 2: block 3 word 3 -> block 1: a loop back to level 0\n"),
        stops_at("failed_rebuild", after_pi({"rebuild {file}"}), sample,
                 "Can't create the new file: File exists\n"),
        stops_at("failed_repair", after_pi({"repair {file}"}), sample,
                 "Can't create the backup: File exists; nothing was changed\n"),
        stops_at("failed_restore", after_pi({"restore /"}), sample,
                 "Can't read the backup: not a regular file; nothing was changed\n"),
        // A first block with a free entry (byte 28 of block 0) past the end of the file: set
        // can't add the entry, and the script stops there.
        script_row{"refused_new_entry",
                   {"-c", "set 6 bhardlimit 1", "-c", "pi", "{file}"},
                   "",
                   "",
                   [] {
                       std::string bad_head = sample;
                       quota_writer::store(bad_head, 28, 4, 40);
                       return bad_head;
                   }(),
                   "Can't add an entry for id 6: the first block with a free entry, block 40, is "
                   "past the end of the file; nothing was written\n",
                   "",
                   8},
        stops_at("line_too_long", after_pi({std::string(4096, 'p')}), sample, "Line too long.\n")),
    [](const testing::TestParamInfo<script_row>& row) { return row.param.name; });

// -f: a file of commands, or standard input for "-", with blank lines and comments skipped,
// in the order of the command line among the -c commands.
const std::string commented =
    "# the header, then the base information\n"
    "\n"
    "ph\n"
    "   \t \n"
    "  # indented comment\n"
    "pi";  // the last line needs no newline

INSTANTIATE_TEST_SUITE_P(
    files, script,
    testing::Values(
        script_row{"comments_and_blank_lines", {"-r", "-f", "{commands}", "{file}"}, commented,
                   "", sample, sample_header + sample_info, "", 0},
        script_row{"standard_input", {"-r", "-f", "-", "{file}"}, "", commented, sample,
                   sample_header + sample_info, "", 0},
        script_row{"long_names", {"--read-only", "--file=-", "{file}", "--command", "check"}, "",
                   commented, sample, sample_header + sample_info + clean_check, "", 0},
        script_row{"in_command_line_order",
                   {"-r", "-c", "check", "-f", "{commands}", "-c", "ph", "{file}"},
                   commented,
                   "",
                   sample,
                   clean_check + sample_header + sample_info + sample_header,
                   "",
                   0},
        // A command that is no comment: "#" only counts as the first non-blank.
        script_row{"stops_in_the_file",
                   {"-r", "-f", "{commands}", "-c", "ph", "{file}"},
                   "pi\n pi # not a comment\nph\n",
                   "",
                   sample,
                   sample_info + "Unknown command. Type h for help.\n",
                   "",
                   8},
        script_row{"q_in_the_file",
                   {"-r", "-f", "{commands}", "-c", "ph", "{file}"},
                   "pi\nq\nph\n",
                   "",
                   sample,
                   sample_info,
                   "",
                   0},
        script_row{"line_too_long_in_the_file",
                   {"-r", "-f", "-", "{file}"},
                   "",
                   "pi\n" + std::string(4096, '#') + "\npi\n",
                   sample,
                   sample_info + "Line too long.\n",
                   "",
                   8},
        // The command files are opened first: the quota file named is missing too.
        script_row{"missing_command_file",
                   {"-f", "{new}", "{new}"},
                   "",
                   "",
                   sample,
                   "",
                   "tallyprobe: Can't open command file {new}: No such file or directory\n",
                   command_failed_status}),
    [](const testing::TestParamInfo<script_row>& row) { return row.param.name; });

// help <command>: the command's row of the table, its usage line and what it does.
INSTANTIATE_TEST_SUITE_P(
    help, script,
    testing::Values(
        script_row{"check",
                   {"-c", "help check", "{file}"},
                   "",
                   "",
                   sample,
                   "check [0|1] [all] - list every structural fault, at its block and byte\n"
                   "Reads the whole file once and lists each fault and warning at the block and\n"
                   "byte where ww or wl mends it, then what it saw and the totals. The version of\n"
                   "the entries is the header's unless it is given. What one fault explains (the\n"
                   "blocks that a bad word hides) is listed with it; all lists those too.\n",
                   "",
                   0},
        script_row{"an_original_command",
                   {"-c", "help wl", "{file}"},
                   "",
                   "",
                   sample,
                   "wl <blk> <off> <val> - write long ...\n"
                   "Writes the low 32 bits of <val>, least significant byte first, at byte <off>\n"
                   "(0 to 1024) of block <blk>. Numbers are decimal, hexadecimal after 0x, or\n"
                   "octal after a leading 0.\n",
                   "",
                   0},
        script_row{"alone_is_h", {"-c", "help", "{file}"}, "", "", sample, help_text, "", 0},
        script_row{"unknown", {"-c", "help H", "-c", "pi", "{file}"}, "", "", sample,
                   "No such command: H\n", "", 8},
        script_row{"two_words", {"-c", "help ph pi", "{file}"}, "", "", sample,
                   "Bad number of arguments.\n", "", 8}),
    [](const testing::TestParamInfo<script_row>& row) { return row.param.name; });

const std::string long_help =
    "Usage: tallyprobe [OPTION]... FILE\n"
    "Examine and patch a tree-format quota file, or the quota file inside an ext4 image.\n"
    "  -r, --read-only        open FILE read-only: the write commands fail\n"
    "  -t, --type TYPE        FILE is an ext4 filesystem: open its quota inode of TYPE\n"
    "  -c, --command COMMAND  run COMMAND, then end (repeatable); no greeting, no prompt\n"
    "  -f, --file CMDFILE     run the lines of CMDFILE (- for standard input), then end\n"
    "  -j, --json             with -c or -f: print every answer as JSON Lines\n"
    "  -h                     print the usage text, and end with status 1\n"
    "  -V, --version          print the version and what this build has, and end\n"
    "      --help             print this help, and end\n"
    "TYPE is user, group or project. In CMDFILE, blank lines and lines starting\n"
    "with # are skipped. With -c or -f the commands run in the order given, and\n"
    "the run stops at the first that fails. Its exit status adds up: 1 faults\n"
    "found were corrected (by repair, restore or merge-limits), 4 faults are left,\n"
    "8 a command failed or FILE would not open, 16 a usage error, 32 interrupted;\n"
    "0 when nothing was wrong. Without -c or -f, a run that could not start ends\n"
    "with status 1.\n"
    "Type h at the prompt for the commands, or see tallyprobe(1).\n";
const std::string usage = usage_text("tallyprobe");

// --help and the long names; every other argument keeps what getopt says of it.
INSTANTIATE_TEST_SUITE_P(
    options, script,
    testing::Values(
        script_row{"help", {"--help"}, "", "", sample, long_help, "", 0},
        script_row{"help_among_others", {"-r", "{file}", "--help", "-c", "pi"}, "", "", sample,
                   long_help, "", 0},
        script_row{"help_after_a_bad_option", {"-x", "--help"}, "", "", sample, "",
                   "tallyprobe: invalid option -- 'x'\n" + usage, 1},
        script_row{"h_in_a_cluster_is_the_usage", {"-rh", "--help"}, "", "", sample, "", usage,
                   1},
        script_row{"help_with_a_value", {"--help=x", "{file}"}, "", "", sample, "",
                   "tallyprobe: invalid option -- '-'\n" + usage, 1},
        // A unique beginning of a long name is the name; anything else keeps getopt's words.
        script_row{"long_names_cut_short",
                   {"--comm", "pi", "{file}", "--re", "--f=-", "--j"},
                   "",
                   "ph\n",
                   sample,
                   "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n"
                   "{\"command\":\"pi\",\"type\":\"info\",\"flags\":0,\"blocks\":19,"
                   "\"free_block\":0,\"free_entry\":11,\"block_grace\":604800,"
                   "\"inode_grace\":604800}\n"
                   "{\"command\":\"ph\",\"type\":\"header\",\"magic\":3653246737,"
                   "\"quota_type\":\"user\",\"version\":1,\"entry_size\":72,\"per_block\":14}\n",
                   "",
                   0},
        script_row{"help_cut_short", {"--he"}, "", "", sample, long_help, "", 0},
        script_row{"long_name_too_long", {"--helper", "{file}"}, "", "", sample, "",
                   "tallyprobe: invalid option -- '-'\n" + usage, 1},
        script_row{"cut_short_with_a_value_it_takes_none", {"--re=x", "{file}"}, "", "", sample,
                   "", "tallyprobe: invalid option -- '-'\n" + usage, 1},
        script_row{"no_name_at_all", {"--=x", "{file}"}, "", "", sample, "",
                   "tallyprobe: invalid option -- '-'\n" + usage, 1},
        script_row{"long_name_without_its_argument", {"{file}", "--type"}, "", "", sample, "",
                   "tallyprobe: option requires an argument -- 't'\n" + usage, 1},
        // The argument of an option is never read as an option.
        script_row{"option_argument_stays", {"-rc", "--help", "{file}"}, "", "", sample,
                   "Unknown command. Type h for help.\n", "", 8},
        script_row{"command_with_a_value", {"--command=ph", "--json", "{file}"}, "", "", sample,
                   "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n"
                   "{\"command\":\"ph\",\"type\":\"header\",\"magic\":3653246737,"
                   "\"quota_type\":\"user\",\"version\":1,\"entry_size\":72,\"per_block\":14}\n",
                   "", 0},
        script_row{"json_needs_a_script", {"-j", "{file}"}, "", "", sample, "",
                   "-j needs -c or -f.\n" + usage, 1},
        script_row{"json_needs_a_file", {"-j", "-c", "pi"}, "", "", sample, "",
                   "Bad number of arguments.\n" + usage, usage_error_status},
        // A -c anywhere makes a bad option a script's usage error, even before getopt
        // reaches it; -h and a command line without -c or -f keep 1.
        script_row{"bad_option_before_the_script", {"-x", "-c", "pi", "{file}"}, "", "", sample,
                   "", "tallyprobe: invalid option -- 'x'\n" + usage, usage_error_status},
        script_row{"h_in_a_script", {"-c", "pi", "-h", "{file}"}, "", "", sample, "", usage,
                   1},
        script_row{"missing_file", {"-c", "pi", "{new}"}, "", "", sample, "",
                   "tallyprobe: Can't open given file: No such file or directory\n",
                   command_failed_status},
        script_row{"missing_file_in_a_session", {"{new}"}, "", "", sample, "",
                   "tallyprobe: Can't open given file: No such file or directory\n", 1}),
    [](const testing::TestParamInfo<script_row>& row) { return row.param.name; });

// A block that cannot be read fails the command, in the script that reads it: the tool's
// own loop on a file in memory whose block 5 (the four-id tree's data block) fails every
// read, with standard output caught in a file.
TEST(script_unreadable_block, fails_the_command_that_reads_it) {
    const std::string unreadable = "can't read it: Input/output error\n";
    const struct {
        std::vector<const char*> commands;
        std::string out;
        int status = command_failed_status;  // with faults_found_status where check found any
    } rows[] = {
        {{"find 300", "ph"},
         "Level 0: block 1 word 0 -> block 2\nLevel 1: block 2 word 0 -> block 3\n"
         "Level 2: block 3 word 1 -> block 6\nLevel 3: block 6 word 44 -> block 5: " +
             unreadable},
        {{"dump", "ph"},
         // The block is named once, at the first word that names it.
         "Level 3: block 4 word 1 -> block 5: " + unreadable +
             "0 entries listed, 4 bad references skipped; 1 block could not be read\n"},
        // Faults are found too, but a check that could not read the file failed.
        {{"check", "ph"},
         "Fault at block 0 byte 28: block 5 on the free-entry list is a block that the tree "
         "does not reach, not a data block of the tree: adding an entry writes into it\n"
         "Fault at block 4 byte 4: word 1 names block 5 as a data block, which can't be read "
         "(Input/output error): looking up id 1 fails with an I/O error\n"
         "Seen: tree blocks 1, 1, 2, 3 (levels 0 to 3); data blocks 0; free blocks 0; entries "
         "0\n2 faults, 0 warnings; 1 block could not be read (5)\n",
         faults_found_status | command_failed_status},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.commands[0]);
        memory_quota_file file;
        file.bytes = four_id_tree().bytes;
        file.length = file.bytes.size();
        file.failing_block = 5;
        const script_in_memory_run r = run_script_in_memory(row.commands, file);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.status, row.status);
    }
}

}  // namespace

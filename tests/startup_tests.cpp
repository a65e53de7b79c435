// Start-up: the command line, the usage text, opening the file and the exit statuses.
#include <sys/stat.h>
#include <unistd.h>

#include "transcript.hpp"

namespace {

const std::string small_file = pattern_bytes(64);
const std::string bad_count = "Bad number of arguments.\n";

class startup : public testing::TestWithParam<transcript> {};
TEST_P(startup, transcript) { expect_transcript(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    command_line, startup,
    testing::Values(
        transcript{"no_operand", {}, "", small_file, "", bad_count + usage_text("tallyprobe"), 1},
        transcript{"two_operands", {"{file}", "{file}"}, "", small_file, "",
                   bad_count + usage_text("tallyprobe"), 1},
        transcript{"r_without_operand", {"-r"}, "", small_file, "",
                   bad_count + usage_text("tallyprobe"), 1},
        transcript{"help_alone", {"-h"}, "", small_file, "", usage_text("tallyprobe"), 1},
        transcript{"help_with_file", {"-h", "{file}"}, "q\n", small_file, "",
                   usage_text("tallyprobe"), 1},
        transcript{"help_after_r", {"-rh", "{file}"}, "q\n", small_file, "",
                   usage_text("tallyprobe"), 1},
        transcript{"help_before_r", {"-hr", "{file}"}, "q\n", small_file, "",
                   usage_text("tallyprobe"), 1},
        transcript{"help_after_file", {"{file}", "-h"}, "q\n", small_file, "",
                   usage_text("tallyprobe"), 1},
        transcript{"unknown_option", {"-x", "{file}"}, "q\n", small_file, "",
                   "tallyprobe: invalid option -- 'x'\n" + usage_text("tallyprobe"), 1},
        transcript{"long_option_is_unknown", {"--foo", "{file}"}, "q\n", small_file, "",
                   "tallyprobe: invalid option -- '-'\n" + usage_text("tallyprobe"), 1}),
    case_name);

// -r before or after the operand opens read-only: reads work, writes fail with EBADF.
INSTANTIATE_TEST_SUITE_P(
    open_modes, startup,
    testing::Values(
        transcript{"read_write", {"{file}"}, "ww 0 0 0x4142\nq\n", small_file, served({"", ""}),
                   "", 0, "BA" + small_file.substr(2)},
        transcript{"r_before_file", {"-r", "{file}"}, "ww 0 0 1\nq\n", small_file,
                   served({"Can't write value: Bad file descriptor\n", ""}), "", 0},
        transcript{"r_after_file", {"{file}", "-r"}, "wl 0 0 1\nq\n", small_file,
                   served({"Can't write value: Bad file descriptor\n", ""}), "", 0},
        transcript{"r_twice", {"-r", "-r", "{file}"}, "ww 0 0 1\nq\n", small_file,
                   served({"Can't write value: Bad file descriptor\n", ""}), "", 0},
        transcript{"missing_file_is_not_made", {"{file}"}, "q\n", std::nullopt, "",
                   "tallyprobe: Can't open given file: No such file or directory\n", 1},
        transcript{"missing_file_read_only", {"-r", "{file}"}, "q\n", std::nullopt, "",
                   "tallyprobe: Can't open given file: No such file or directory\n", 1},
        transcript{"directory_read_write", {"/"}, "q\n", std::nullopt, "",
                   "tallyprobe: Can't open given file: Is a directory\n", 1}),
    case_name);

tool_result run_with_argv(std::vector<std::string> argv) {
    tool_run how;
    how.argv = std::move(argv);
    return run_tool(how);
}

TEST(startup_name, usage_shows_only_the_last_path_component) {
    for (const std::string argv0 : {"/usr/local/bin/tallyprobe", "./x/y/probe", "probe/"}) {
        SCOPED_TRACE(argv0);
        const std::string shown = argv0.substr(argv0.rfind('/') + 1);
        const tool_result r = run_with_argv({argv0, "-h"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_text(shown));
        EXPECT_EQ(r.status, 1);
    }
}

TEST(startup_name, very_long_program_name_is_cut_to_the_buffer) {
    const std::string long_name(5000, 'n');
    const tool_result r = run_with_argv({"dir/" + long_name, "-h"});
    EXPECT_EQ(r.err, usage_text(long_name.substr(0, 4095)));
    EXPECT_EQ(r.status, 1);
}

// Linux hands a program started with no arguments at all one empty argument (older kernels
// gave argc 0); either way there is no operand and the usage names what it was given.
TEST(startup_name, empty_argument_list) {
    const tool_result r = run_with_argv({});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err == bad_count + usage_text("") || r.err == bad_count + usage_text("tallyprobe"))
        << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(startup_permissions, unwritable_file_does_not_fall_back_to_read_only) {
    scratch_dir dir;
    const auto file = dir.path("quota");
    write_file(file, small_file);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    tool_run how;
    how.argv = {"tallyprobe", file.string()};
    how.input = "q\n";
    how.without_permission_override = true;  // else root writes anything
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tallyprobe: Can't open given file: Permission denied\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(file), small_file);
}

}  // namespace

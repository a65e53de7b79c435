// The command loop: greeting, prompt, command words, whole lines, the end of input, and the
// standard streams when they are missing or failing.
#include "transcript.hpp"

namespace {

using namespace std::string_literals;

const std::string small_file = pattern_bytes(64);
const std::string unknown = "Unknown command. Type h for help.\n";
const std::string too_long = "Line too long.\n";
// Byte i of the pattern is i * 7 + 1: file bytes 8..11 are 39 40 47 4e, and so on.
const std::string pi_of_small_file =
    "Flags: 867f7871\nBlocks: -1566862195 = a29b948d\nFree block: beb7b0a9\n"
    "Free entry: dad3ccc5\nBGrace: 1313292345\nIGrace: 1784896597\n";

class loop : public testing::TestWithParam<transcript> {};
TEST_P(loop, transcript) { expect_transcript(GetParam()); }

transcript session(std::string name, std::string input, std::string out) {
    return {std::move(name), {"{file}"}, std::move(input), small_file, std::move(out), "", 0};
}

INSTANTIATE_TEST_SUITE_P(
    command_words, loop,
    testing::Values(
        session("greeting_and_quit", "q\n", served({""})),
        session("help", "h\nq\n", served({help_text, ""})),
        session("help_ignores_its_argument", "h x\nq\n", served({help_text, ""})),
        session("quit_ignores_its_argument", "q now\nh\n", served({""})),
        session("info_ignores_its_argument", "pi 3\nq\n", served({pi_of_small_file, ""})),
        session("words_are_case_sensitive", "H\nQ\nPi\nq\n", served({unknown, unknown, unknown, ""})),
        session("leading_space_makes_an_empty_word", " q\n h\nq\n", served({unknown, unknown, ""})),
        session("empty_line", "\nq\n", served({unknown, ""})),
        session("prefix_of_a_word", "p\npt\nptbx 0\nqq\nq\n",
                served({unknown, unknown, unknown, unknown, ""})),
        session("carriage_return_is_part_of_the_word", "q\r\nq\n", served({unknown, ""})),
        session("tab_does_not_split", "q\t\nq\n", served({unknown, ""})),
        session("nul_inside_a_word", "q\0\nh\0x\nq\n"s, served({unknown, unknown, ""})),
        session("nul_inside_a_number_is_echoed", "ptb 1\0002\nq\n"s,
                served({"Illegal block number 1\0002\n"s, ""}))),
    case_name);

std::string line_of(std::size_t length, const std::string& start) {
    return start + std::string(length - start.size(), 'x');
}

// A write command padded with leading zeros: the value is octal 0...01, i.e. 1.
std::string padded_write(std::size_t length) {
    const std::string head = "wl 0 0 ";
    return head + std::string(length - head.size() - 1, '0') + "1";
}

INSTANTIATE_TEST_SUITE_P(
    whole_lines, loop,
    testing::Values(
        session("line_of_63", line_of(63, "h ") + "\nq\n", served({help_text, ""})),
        session("line_of_64", line_of(64, "h ") + "\nq\n", served({help_text, ""})),
        session("line_of_4095", line_of(4095, "h ") + "\nq\n", served({help_text, ""})),
        session("line_of_4096_is_not_run", line_of(4096, "h ") + "\nq\n", served({too_long, ""})),
        session("very_long_line_is_one_message", line_of(200000, "h ") + "\nh\nq\n",
                served({too_long, help_text, ""})),
        session("long_line_at_end_of_input", line_of(5000, "q "), served({too_long, ""})),
        transcript{"padded_write_is_written_whole", {"{file}"}, padded_write(4095) + "\nq\n",
                   small_file, served({"", ""}), "", 0,
                   "\x01\0\0\0"s + small_file.substr(4)},
        transcript{"too_long_write_is_not_run", {"{file}"}, padded_write(4096) + "\nq\n",
                   small_file, served({too_long, ""}), "", 0}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    end_of_input, loop,
    testing::Values(
        session("no_input", "", served({""})),
        session("end_after_a_command", "h\n", served({help_text, ""})),
        session("last_line_without_newline_runs", "h", served({help_text, ""})),
        transcript{"last_write_without_newline_runs", {"{file}"}, "ww 0 0 0", small_file,
                   served({"", ""}), "", 0, "\0\0"s + small_file.substr(2)},
        session("nothing_after_quit_runs", "q\nww 0 0 0\n", served({""}))),
    case_name);

TEST(loop_streams, stdin_a_directory_is_a_read_failure) {
    tool_run how;
    how.stdin_path = "/";
    expect_transcript({"", {"{file}"}, "", small_file, served({""}),
                       "tallyprobe: Can't read command: Is a directory\n", 1},
                      how);
}

// The quota file must not take a standard descriptor left closed. Were it given 0, its bytes
// would run as commands (this one would patch itself); given 1, prompts would land in it.
const std::string file_of_commands = "ww 0 0 0x4141\nq\n" + zeros(48);

TEST(loop_streams, stdin_closed) {
    tool_run how;
    how.close_stdin = true;
    expect_transcript({"", {"{file}"}, "", file_of_commands, served({""}),
                       "tallyprobe: Can't read command: Bad file descriptor\n", 1},
                      how);
}

TEST(loop_streams, stdout_closed) {
    tool_run how;
    how.close_stdout = true;
    expect_transcript({"", {"{file}"}, "pi\nh\nq\n", file_of_commands, "",
                       "tallyprobe: Can't write output: Bad file descriptor\n", 1},
                      how);
}

TEST(loop_streams, stdout_on_a_full_device) {
    tool_run how;
    how.stdout_path = "/dev/full";
    expect_transcript({"", {"{file}"}, "pi\nq\n", small_file, "",
                       "tallyprobe: Can't write output: No space left on device\n", 1},
                      how);
}

// Output larger than any buffer, where stdio meets the full device while filling its buffer.
TEST(loop_streams, bulk_output_on_a_full_device) {
    std::string input;
    for (int i = 0; i < 200; ++i) input += "h\n";
    tool_run how;
    how.stdout_path = "/dev/full";
    expect_transcript({"", {"{file}"}, input, small_file, "",
                       "tallyprobe: Can't write output: No space left on device\n", 1},
                      how);
}

}  // namespace

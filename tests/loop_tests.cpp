// The command loop: greeting, prompt, command words, whole lines, the end of input, and the
// standard streams when they are missing or failing.
#include "transcript.hpp"

namespace {

using namespace std::string_literals;

const std::string small_file = pattern_bytes(64);
const std::string unknown = "Unknown command. Type h for help.\n";
const std::string too_long = "Line too long.\n";

class loop : public testing::TestWithParam<transcript> {};
TEST_P(loop, transcript) { expect_transcript(GetParam()); }

// The loop's cases run read-write on one small file, their input exactly as typed.
transcript on_small_file(std::string name, std::string input, std::string out) {
    return typed_session(std::move(name), small_file, std::move(input), std::move(out));
}

INSTANTIATE_TEST_SUITE_P(
    command_words, loop,
    testing::Values(
        on_small_file("greeting_and_quit", "q\n", served({""})),
        on_small_file("help", "h\nq\n", served({help_text, ""})),
        on_small_file("help_ignores_its_argument", "h x\nq\n", served({help_text, ""})),
        on_small_file("quit_ignores_its_argument", "q now\nh\n", served({""})),
        on_small_file("info_ignores_its_argument", "pi 3\nq\n", served({pattern_info(), ""})),
        on_small_file("words_are_case_sensitive", "H\nQ\nPi\nq\n",
                      served({unknown, unknown, unknown, ""})),
        on_small_file("leading_space_makes_an_empty_word", " q\n h\nq\n",
                      served({unknown, unknown, ""})),
        on_small_file("empty_line", "\nq\n", served({unknown, ""})),
        on_small_file("prefix_of_a_word", "p\npt\nptbx 0\nqq\nq\n",
                      served({unknown, unknown, unknown, unknown, ""})),
        on_small_file("carriage_return_is_part_of_the_word", "q\r\nq\n", served({unknown, ""})),
        on_small_file("tab_does_not_split", "q\t\nq\n", served({unknown, ""})),
        on_small_file("nul_inside_a_word", "q\0\nh\0x\nq\n"s, served({unknown, unknown, ""})),
        on_small_file("nul_inside_a_number_is_echoed", "ptb 1\0002\nq\n"s,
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
        on_small_file("line_of_63", line_of(63, "h ") + "\nq\n", served({help_text, ""})),
        on_small_file("line_of_64", line_of(64, "h ") + "\nq\n", served({help_text, ""})),
        on_small_file("line_of_4095", line_of(4095, "h ") + "\nq\n", served({help_text, ""})),
        on_small_file("line_of_4096_is_not_run", line_of(4096, "h ") + "\nq\n",
                      served({too_long, ""})),
        on_small_file("very_long_line_is_one_message", line_of(200000, "h ") + "\nh\nq\n",
                      served({too_long, help_text, ""})),
        on_small_file("long_line_at_end_of_input", line_of(5000, "q "), served({too_long, ""})),
        transcript{"padded_write_is_written_whole", {"{file}"}, padded_write(4095) + "\nq\n",
                   small_file, served({"", ""}), "", 0,
                   "\x01\0\0\0"s + small_file.substr(4)},
        transcript{"too_long_write_is_not_run", {"{file}"}, padded_write(4096) + "\nq\n",
                   small_file, served({too_long, ""}), "", 0}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    end_of_input, loop,
    testing::Values(
        on_small_file("no_input", "", served({""})),
        on_small_file("end_after_a_command", "h\n", served({help_text, ""})),
        on_small_file("last_line_without_newline_runs", "h", served({help_text, ""})),
        transcript{"last_write_without_newline_runs", {"{file}"}, "ww 0 0 0", small_file,
                   served({"", ""}), "", 0, "\0\0"s + small_file.substr(2)},
        on_small_file("nothing_after_quit_runs", "q\nww 0 0 0\n", served({""}))),
    case_name);

// The quota file must not take a standard descriptor left closed. Were it given 0, its bytes
// would run as commands (this one would patch itself); given 1, prompts would land in it;
// given 2, whatever the tool says on standard error.
const std::string file_of_commands = "ww 0 0 0x4141\nq\n" + zeros(48);

std::string two_hundred_helps() {
    std::string input;
    for (int i = 0; i < 200; ++i) input += "h\n";
    return input;
}

const std::string lost_output = "tallyprobe: Can't write output: No space left on device\n";

INSTANTIATE_TEST_SUITE_P(
    standard_streams, loop,
    testing::Values(
        transcript{"stdin_a_directory_is_a_read_failure", {"{file}"}, "", small_file, served({""}),
                   "tallyprobe: Can't read command: Is a directory\n", 1, std::nullopt,
                   with(&tool_run::stdin_path, "/")},
        transcript{"stdin_closed", {"{file}"}, "", file_of_commands, served({""}),
                   "tallyprobe: Can't read command: Bad file descriptor\n", 1, std::nullopt,
                   with(&tool_run::close_stdin, true)},
        transcript{"stdout_closed", {"{file}"}, "pi\nh\nq\n", file_of_commands, "",
                   "tallyprobe: Can't write output: Bad file descriptor\n", 1, std::nullopt,
                   with(&tool_run::close_stdout, true)},
        // A read failure reported on a standard error that is not there: the file keeps its
        // bytes and the status still says 1.
        transcript{"stderr_closed", {"{file}"}, "", file_of_commands, served({""}), "", 1,
                   std::nullopt,
                   with(&tool_run::close_stderr, true, with(&tool_run::stdin_path, "/"))},
        transcript{"stdout_on_a_full_device", {"{file}"}, "pi\nq\n", small_file, "", lost_output,
                   1, std::nullopt, with(&tool_run::stdout_path, "/dev/full")},
        // Output larger than any buffer, where stdio meets the full device while filling it.
        transcript{"bulk_output_on_a_full_device", {"{file}"}, two_hundred_helps(), small_file, "",
                   lost_output, 1, std::nullopt, with(&tool_run::stdout_path, "/dev/full")},
        // Every write went through; only the close says that the output was not kept.
        transcript{"stdout_lost_at_its_close", {"{file}"}, "pi\nq\n", small_file,
                   served({pattern_info(), ""}),
                   "tallyprobe: Can't write output: Disk quota exceeded\n", 1, std::nullopt,
                   with(&tool_run::stdout_close_fails, true)}),
    case_name);

}  // namespace

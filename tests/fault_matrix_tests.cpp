// Odd files and devices in place of the quota file, and hostile input. Each case checks the
// exact message, that the loop goes on to answer the next command, and the file's bytes
// afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "transcript.hpp"

namespace {

using namespace std::string_literals;

// A FIFO in place of the quota file, held open for writing by the test with one line sent
// (an open for reading waits for a writer): nothing can be positioned in it, Linux says so
// before it looks at the open mode, and the line that was sent stays unread.
class fifo : public testing::TestWithParam<transcript> {};

TEST_P(fifo, transcript) {
    scratch_dir dir;
    const auto path = dir.path("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int writer = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string sent = "ww 0 0 1\n";
    ASSERT_EQ(::write(writer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    transcript t = GetParam();
    for (std::string& a : t.args)
        if (a == "{fifo}") a = path.string();
    expect_transcript(t);
    char unread[64];
    const ssize_t n = read(writer, unread, sizeof unread);
    EXPECT_EQ(std::string(unread, n > 0 ? static_cast<std::size_t>(n) : 0), sent);
    close(writer);
}

transcript on_fifo(std::string name, std::vector<std::string> args, std::string input,
                   std::initializer_list<std::string> answers) {
    return {
        std::move(name), std::move(args), std::move(input), std::nullopt, served(answers), "", 0};
}

INSTANTIATE_TEST_SUITE_P(
    cannot_seek, fifo,
    testing::Values(
        on_fifo("read_only", {"-r", "{fifo}"}, "ptb 0\npdq0 1\npi\nww 0 0 1\npi\nq\n",
                {"Error occured while reading block 0: Illegal seek\n",
                 "Error occured while reading block 1: Illegal seek\n",
                 "Can't read base info: Illegal seek\n", "Can't write value: Illegal seek\n",
                 "Can't read base info: Illegal seek\n", ""}),
        on_fifo("read_write_reads", {"{fifo}"}, "ptb 0\npdq1 0\npdq0 3\npi\nq\n",
                {"Error occured while reading block 0: Illegal seek\n",
                 "Error occured while reading block 0: Illegal seek\n",
                 "Error occured while reading block 3: Illegal seek\n",
                 "Can't read base info: Illegal seek\n", ""}),
        on_fifo("read_write_writes", {"{fifo}"}, "ww 0 0 1\nq\n",
                {"Can't write value: Illegal seek\n", ""})),
    case_name);

class fault_matrix : public testing::TestWithParam<transcript> {};
TEST_P(fault_matrix, transcript) { expect_transcript(GetParam()); }

// A directory read-write ("Is a directory" at the open) and /dev/full are covered with the
// start-up and write tests. /dev/zero reads as zeros everywhere and takes every write.
INSTANTIATE_TEST_SUITE_P(
    devices, fault_matrix,
    testing::Values(
        transcript{"directory_read_only", {"-r", "/"}, "ptb 0\npdq1 0\npi\nww 0 0 1\npi\nq\n",
                   std::nullopt,
                   served({"Error occured while reading block 0: Is a directory\n",
                           "Error occured while reading block 0: Is a directory\n",
                           "Can't read base info: Is a directory\n",
                           "Can't write value: Bad file descriptor\n",
                           "Can't read base info: Is a directory\n", ""}),
                   "", 0},
        transcript{"dev_zero", {"/dev/zero"},
                   "ptb 2147483647\npdq0 5\npdq1 0\npi\nwl 7 1024 -1\npi\nq\n", std::nullopt,
                   served({zero_tree_block(), zero_quota_block(21), zero_quota_block(14),
                           zero_info(), "", zero_info(), ""}),
                   "", 0}),
    case_name);

TEST(fault_matrix, stdin_ending_without_a_newline_after_a_long_line) {
    expect_transcript({"", {"{file}"}, "pi\n" + std::string(5000, 'x') + "\nww 0 0 0", zeros(64),
                       served({zero_info(), "Line too long.\n", "", ""}), "", 0, zeros(64)});
}

// 100,000 lines of random bytes (NUL, CR, very long lines, huge and odd numbers) against a
// read-only file: no crash, the file unchanged, and "pi" still answered at the end.
TEST(fault_matrix, hostile_input) {
    std::uint64_t x = 0x2545f4914f6cdd1du;
    auto next = [&x] {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        return x * 0x2545f4914f6cdd1du;
    };
    const char* words[] = {"ptb", "pdq0", "pdq1", "pi", "ww", "wl", "h", "", "P", "qq"};
    const char* numbers[] = {"0", "-1", "0x7fffffff", "2147483648", "99999999999999999999",
                             "010", "0x", " ", "1e3", "-0", "4294967296", "1024", "1025"};
    std::string input;
    for (int line = 0; line < 100000; ++line) {
        const std::uint64_t r = next();
        switch (r % 4) {
            case 0: {  // raw bytes, any of them
                const std::size_t length = next() % 80;
                for (std::size_t i = 0; i < length; ++i) {
                    const char c = static_cast<char>(next() & 0xff);
                    input += c == '\n' ? '\r' : c;
                }
                break;
            }
            case 1:  // very long
                input += std::string(4000 + next() % 200, static_cast<char>('a' + next() % 26));
                break;
            default: {  // command words with odd numbers
                input += words[next() % std::size(words)];
                for (std::uint64_t k = next() % 5; k > 0; --k)
                    input += " "s + numbers[next() % std::size(numbers)];
                if (next() % 7 == 0) input += '\0';
                break;
            }
        }
        // A line that is "q" or starts with "q " would end the session early.
        const std::size_t start = input.rfind('\n') == std::string::npos ? 0 : input.rfind('\n') + 1;
        if (input.compare(start, std::string::npos, "q") == 0 || input.compare(start, 2, "q ") == 0)
            input[start] = 'Q';
        input += '\n';
    }
    input += "pi\n";
    scratch_dir dir;
    const auto file = dir.path("quota");
    const std::string before = pattern_bytes(3 * 1024);
    write_file(file, before);
    tool_run how;
    how.argv = {"tallyprobe", "-r", file.string()};
    how.input = input;
    const tool_result r = run_tool(how);
    const std::string last = "> " + pattern_info() + "> ";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    // One prompt for each of the 100,001 lines and one for the end of input: every line was
    // read as one command, whatever it held. A prompt starts a line or follows one that got
    // no answer (the help text holds "> " too, but never there).
    std::size_t prompts = 0;
    for (std::size_t at = 0; (at = r.out.find("> ", at)) != std::string::npos; at += 2)
        if (r.out[at - 1] == '\n' || r.out.compare(at - 2, 2, "> ") == 0) ++prompts;
    EXPECT_EQ(prompts, 100002u);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(file), before);
}

}  // namespace

// Odd files and devices, limits met inside and before a write, the largest positions, and
// hostile input. Each case checks the exact message, that the loop goes on to answer the
// next command, and the file's bytes afterwards.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "transcript.hpp"

namespace {

using namespace std::string_literals;

const std::string zero_head = "HEAD:\nEntries: 0 Nextblk: 0 Prevblk: 0\nENTRIES:\n";
std::string zero_quota_block(int slots) {
    std::string text = zero_head;
    for (int i = 0; i < slots; ++i) text += "ID: 0 B: 0/0(0)/0 I: 0/0(0)/0\n";
    return text;
}
std::string zero_tree_block() {
    std::string text;
    for (int i = 0; i < 256; ++i) text += "00000000 ";
    return text + "\n";
}
const std::string zero_info =
    "Flags: 00000000\nBlocks: 0 = 0\nFree block: 0\nFree entry: 0\nBGrace: 0\nIGrace: 0\n";

tool_result run_on(const std::vector<std::string>& args, const std::string& input) {
    tool_run how;
    how.argv = {"tallyprobe"};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.input = input;
    return run_tool(how);
}

void expect_run(const tool_result& r, const std::string& out, const std::string& err = "",
                int status = 0) {
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, status);
}

// Opened read-only, a FIFO waits for a writer; with one, nothing can be positioned in it
// (Linux says so before it looks at the read-only mode), and what the writer sent stays
// unread.
TEST(fault_matrix, fifo_with_a_writer) {
    scratch_dir dir;
    const auto fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        // The tool may be gone before the write: take EPIPE here rather than SIGPIPE.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int w = open(fifo.c_str(), O_WRONLY);
        if (w >= 0) {
            (void)!write(w, "ww 0 0 1\n", 9);
            sleep(1);
            close(w);
        }
    });
    const tool_result r =
        run_on({"-r", fifo.string()}, "ptb 0\npdq0 1\npi\nww 0 0 1\npi\nq\n");
    writer.join();
    expect_run(r, served({"Error occured while reading block 0: Illegal seek\n",
                          "Error occured while reading block 1: Illegal seek\n",
                          "Can't read base info: Illegal seek\n",
                          "Can't write value: Illegal seek\n",
                          "Can't read base info: Illegal seek\n", ""}));
}

TEST(fault_matrix, directory_read_only) {
    scratch_dir dir;
    expect_run(run_on({"-r", dir.path("").string()}, "ptb 0\npdq1 0\npi\nww 0 0 1\npi\nq\n"),
               served({"Error occured while reading block 0: Is a directory\n",
                       "Error occured while reading block 0: Is a directory\n",
                       "Can't read base info: Is a directory\n",
                       "Can't write value: Bad file descriptor\n",
                       "Can't read base info: Is a directory\n", ""}));
}

// Directory read-write ("Is a directory" at the open) and /dev/full are covered with the
// start-up and write tests. /dev/zero reads as zeros everywhere and takes every write.
TEST(fault_matrix, dev_zero) {
    expect_run(run_on({"/dev/zero"}, "ptb 2147483647\npdq0 5\npdq1 0\npi\nwl 7 1024 -1\npi\nq\n"),
               served({zero_tree_block(), zero_quota_block(21), zero_quota_block(14), zero_info,
                       "", zero_info, ""}));
}

// The largest block and offset: byte 2^41 of a sparse file.
TEST(fault_matrix, sparse_file_at_the_largest_position) {
    scratch_dir dir;
    const auto file = dir.path("quota");
    write_file(file, pattern_bytes(1024));
    const tool_result r = run_on({file.string()},
                                 "wl 2147483647 1024 0x44434241\nptb 2147483647\n"
                                 "pdq1 2147483647\nww 2147483647 1024 0x4645\npi\nq\n");
    const std::string pi =
        "Flags: 867f7871\nBlocks: -1566862195 = a29b948d\nFree block: beb7b0a9\n"
        "Free entry: dad3ccc5\nBGrace: 1313292345\nIGrace: 1784896597\n";
    expect_run(r, served({"", zero_tree_block(), zero_quota_block(14), "", pi, ""}));

    const int f = open(file.c_str(), O_RDONLY);
    ASSERT_GE(f, 0);
    struct stat st {};
    ASSERT_EQ(fstat(f, &st), 0);
    const off_t end_of_block = off_t{2147483648} * 1024;
    EXPECT_EQ(st.st_size, end_of_block + 4);
    char head[1024], tail[8];
    EXPECT_EQ(pread(f, head, sizeof head, 0), 1024);
    EXPECT_EQ(std::string(head, 1024), pattern_bytes(1024));
    EXPECT_EQ(pread(f, tail, sizeof tail, end_of_block - 4), 8);
    EXPECT_EQ(std::string(tail, 8), "\0\0\0\0EFCD"s);
    close(f);
}

// A file-size limit below the position: nothing is written; the limit inside the value:
// the part below it is.
TEST(fault_matrix, file_size_limit_before_and_inside_a_write) {
    tool_run how;
    how.file_size_limit = 2050;
    std::string after = pattern_bytes(2048);
    after += "\x01\x02"s;
    expect_transcript({"", {"{file}"}, "wl 3 0 1\nww 1 1022 1\nwl 2 0 0x04030201\npi\nq\n",
                       pattern_bytes(2048),
                       served({"Can't write value: File too large\n", "",
                               "Warning: Written only 2 bytes.\n",
                               "Flags: 867f7871\nBlocks: -1566862195 = a29b948d\n"
                               "Free block: beb7b0a9\nFree entry: dad3ccc5\n"
                               "BGrace: 1313292345\nIGrace: 1784896597\n",
                               ""}),
                       "", 0, pattern_bytes(2046) + "\x01\x00"s + "\x01\x02"s},
                      how);
}

TEST(fault_matrix, stdin_ending_without_a_newline_after_a_long_line) {
    expect_transcript({"", {"{file}"}, "pi\n" + std::string(5000, 'x') + "\nww 0 0 0", zeros(64),
                       served({zero_info, "Line too long.\n", "", ""}), "", 0, zeros(64)});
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
    const std::string last =
        "> Flags: 867f7871\nBlocks: -1566862195 = a29b948d\nFree block: beb7b0a9\n"
        "Free entry: dad3ccc5\nBGrace: 1313292345\nIGrace: 1784896597\n> ";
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

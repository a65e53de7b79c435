// Signals that end a session: a read-write -t session on a filesystem with multiple-mount
// protection puts the protection block back to clean before it ends, and holds its lock on
// the image until then; a rebuild that a signal stops removes its partial file. Each ends as
// the signal would have ended it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixtures.hpp"
#include "json_reader.hpp"
#include "quota_writer.hpp"
#include "run_status.hpp"
#include "shell.hpp"
#include "transcript.hpp"

namespace {

using namespace std::chrono_literals;

// The tool running in the background: standard input a pipe that stays open, standard
// output a pipe, standard error a file.
class running_tool {
public:
    running_tool(const std::vector<std::string>& args, const std::string& input,
                 const std::filesystem::path& error_file) {
        int to_tool[2], from_tool[2];
        if (pipe(to_tool) != 0 || pipe(from_tool) != 0) std::abort();
        const std::string binary = tool_path();
        std::vector<std::string> argv = {"tallyprobe"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            const int err = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(to_tool[0], STDIN_FILENO);
            dup2(from_tool[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            for (int fd : {to_tool[0], to_tool[1], from_tool[0], from_tool[1], err}) close(fd);
            execv(binary.c_str(), pointers.data());
            _exit(127);
        }
        close(to_tool[0]);
        close(from_tool[1]);
        to_ = to_tool[1];
        from_ = from_tool[0];
        if (write(to_, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            std::abort();
    }
    ~running_tool() {
        close(to_);
        close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // What the tool printed until `wanted` came, its output closed, or `limit` passed.
    std::string read_until(const std::string& wanted, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got_.find(wanted) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = read(from_, buffer, sizeof buffer);
            if (n <= 0) break;
            got_.append(buffer, static_cast<std::size_t>(n));
        }
        return got_;
    }

    void send_signal(int signal_number) { kill(pid_, signal_number); }

    // The status as a shell gives it (128 + the signal that ended it), or -1 when the tool
    // did not end within `limit`.
    int wait_for_end(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
                return WEXITSTATUS(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(1ms);
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string got_;
};

#ifdef TALLYPROBE_EXT4
const std::string mmp_wait =
    "tallyprobe: the filesystem has multiple-mount protection: opening it for writing takes "
    "11 seconds\n";

class signal_to_image_session : public testing::TestWithParam<int> {};

// After the open completes: a second read-write session is refused while this one holds the
// image, and the signal leaves the protection block clean and the filesystem whole.
TEST_P(signal_to_image_session, leaves_the_protection_block_clean) {
    if (!have_e2fsprogs()) GTEST_SKIP() << "e2fsprogs is missing";
    scratch_dir dir;
    const std::string image = dir.path("image").string();
    ASSERT_EQ(shell(e2fs_path + "mke2fs -q -F -t ext4 -b 1024 -O quota,mmp " + image + " 8M").status, 0);
    const auto first_err = dir.path("first.err");
    running_tool session({"-t", "user", image}, "", first_err);
    EXPECT_EQ(session.read_until("Ready to serve.\n> ", 60s), "Ready to serve.\n> ");
    EXPECT_EQ(read_file(first_err), mmp_wait);
    EXPECT_EQ(shell(e2fs_path + "debugfs -R dump_mmp " + image + " 2>/dev/null | grep '^sequence: '").out,
              "sequence: e24d4d50\n")
        << "the open did not mark the filesystem in use";

    tool_run second;
    second.argv = {"tallyprobe", "-t", "user", image};
    second.input = "q\n";
    const tool_result refused = run_tool(second);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "tallyprobe: Can't open given file: another session has the image open for "
              "writing (its lock is held)\n");
    EXPECT_EQ(refused.status, 1);

    session.send_signal(GetParam());
    EXPECT_EQ(session.wait_for_end(10s), 128 + GetParam());
    EXPECT_EQ(read_file(first_err), mmp_wait);
    EXPECT_EQ(shell(e2fs_path + "debugfs -R dump_mmp " + image + " 2>/dev/null | grep '^sequence: '").out,
              "sequence: ff4d4d50\n");
    const command_output fsck = shell(e2fs_path + "e2fsck -fn " + image);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}

INSTANTIATE_TEST_SUITE_P(signals, signal_to_image_session,
                         testing::Values(SIGTERM, SIGHUP, SIGPIPE, SIGINT),
                         [](const testing::TestParamInfo<int>& row) {
                             return std::string(sigabbrev_np(row.param));
                         });
#endif

// A file of a million ids in `dir`, long enough to walk that a signal lands while a command
// is under way.
std::filesystem::path million_id_file(const scratch_dir& dir) {
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id = 0; id < 1000000; ++id) entries.push_back({id, id % 7 + 1, 0, id});
    const auto file = dir.path("quota");
    write_file(file, quota_writer::write(entries).bytes);
    return file;
}

// A file of a million ids takes long enough to rebuild that the signal lands while the new
// file is being written.
TEST(signal_to_rebuild, removes_the_partial_file) {
    scratch_dir dir;
    const auto file = million_id_file(dir);
    const auto rebuilt = dir.path("rebuilt");
    running_tool session({"-r", file.string()}, "rebuild " + rebuilt.string() + "\n",
                         dir.path("err"));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(rebuilt) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(std::filesystem::exists(rebuilt)) << "the rebuild did not start";
    session.send_signal(SIGTERM);
    EXPECT_EQ(session.wait_for_end(30s), 128 + SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(rebuilt));
    EXPECT_EQ(read_file(dir.path("err")), "");
    // It says that it was stopped, not that a write failed.
    EXPECT_EQ(session.read_until("removed\n", 5s),
              "Ready to serve.\n> Interrupted while writing; the partial file is removed\n");
}

// map's SVG file goes the same way: it is made before the walk, and a signal during the walk
// or the drawing removes it.
TEST(signal_to_map, removes_the_partial_svg_file) {
    scratch_dir dir;
    const auto file = million_id_file(dir);
    const auto svg = dir.path("map.svg");
    running_tool session({"-r", file.string()}, "map " + svg.string() + "\n", dir.path("err"));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(svg) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(std::filesystem::exists(svg)) << "the map did not start";
    session.send_signal(SIGTERM);
    EXPECT_EQ(session.wait_for_end(30s), 128 + SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(svg));
    EXPECT_EQ(read_file(dir.path("err")), "");
    EXPECT_EQ(session.read_until("removed\n", 5s),
              "Ready to serve.\n> Interrupted while writing; the partial file is removed\n");
}

// The tool with `args` (argv[0] included) in the background, its standard output `out`,
// which this closes; standard input and error are the test's own.
pid_t start_tool(std::vector<std::string> args, int out) {
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const std::string binary = tool_path();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        close(out);
        execv(binary.c_str(), pointers.data());
        _exit(127);
    }
    close(out);
    return pid;
}

// A script whose output goes into a pipe that nothing reads ends as a session does there:
// by SIGPIPE, saying nothing, whether its output filled a buffer or not.
TEST(closed_pipe, ends_a_script_by_sigpipe) {
    for (const char* command : {"pi", "h"}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        const pid_t pid = start_tool({"tallyprobe", "-r", "-c", command, sample_path()}, ends[1]);
        ASSERT_GE(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
            << command << ": " << status;
    }
}

// A script that a signal stops while dump runs hands on what it printed up to the block where
// it stopped, then dump's last line: its output is a prefix of the whole dump's, in whole
// lines, not what happened to fill the output buffer. It ends with status 32.
struct stopped_dump_case {
    const char* name;
    std::vector<std::string> options;
    std::string summary_start, summary_end;  // of dump's last line
};

class signal_to_script : public testing::TestWithParam<stopped_dump_case> {};

TEST_P(signal_to_script, ends_its_output_with_dumps_last_line) {
    scratch_dir dir;
    const auto file = million_id_file(dir);
    std::vector<std::string> args = {"tallyprobe", "-r"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.insert(args.end(), {"-c", "dump", file.string()});

    tool_run whole;
    whole.argv = args;
    const tool_result unstopped = run_tool(whole);
    ASSERT_EQ(unstopped.status, 0);

    const auto out = dir.path("out");
    write_file(out, "");
    const pid_t pid = start_tool(args, open(out.c_str(), O_WRONLY));
    ASSERT_GE(pid, 0);
    // Once the first buffer of output is out, the dump is well under way.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::file_size(out) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A script says in its status that a signal ended it, rather than ending by it.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 0) << "the dump ended first";
    EXPECT_EQ(WEXITSTATUS(status), interrupted_status);

    const std::string stopped = read_file(out);
    ASSERT_TRUE(stopped.ends_with('\n'))
        << stopped.substr(stopped.size() - std::min<std::size_t>(stopped.size(), 200));
    const std::size_t last_line = stopped.rfind('\n', stopped.size() - 2) + 1;
    EXPECT_LT(stopped.size(), unstopped.out.size());
    EXPECT_EQ(unstopped.out.compare(0, last_line, stopped, 0, last_line), 0);
    const std::string summary = stopped.substr(last_line);
    EXPECT_TRUE(summary.starts_with(GetParam().summary_start) &&
                summary.ends_with(GetParam().summary_end))
        << summary;
    if (!GetParam().options.empty()) read_json_lines(stopped);
}

INSTANTIATE_TEST_SUITE_P(
    modes, signal_to_script,
    testing::Values(
        stopped_dump_case{"text", {}, "", " entries listed, 0 bad references skipped\n"},
        stopped_dump_case{"json",
                          {"-j"},
                          "{\"command\":\"dump\",\"type\":\"summary\",\"entries\":",
                          ",\"bad_references\":0}\n"}),
    [](const testing::TestParamInfo<stopped_dump_case>& row) { return row.param.name; });

}  // namespace

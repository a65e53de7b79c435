// Driving tallyprobe over pipes one command at a time, as a program would: every answer and
// the next prompt must arrive before the tool waits for the next line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "transcript.hpp"

namespace {

enum class standard_error { inherited, closed };

class pipe_session {
public:
    explicit pipe_session(const std::string& file,
                          standard_error err = standard_error::inherited) {
        int to_tool[2], from_tool[2];
        if (pipe(to_tool) != 0 || pipe(from_tool) != 0) throw std::runtime_error("pipe");
        const std::string binary = tool_path();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(to_tool[0], STDIN_FILENO);
            dup2(from_tool[1], STDOUT_FILENO);
            for (int fd : {to_tool[0], to_tool[1], from_tool[0], from_tool[1]}) close(fd);
            if (err == standard_error::closed) close(STDERR_FILENO);
            execl(binary.c_str(), "tallyprobe", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_tool[0]);
        close(from_tool[1]);
        to_ = to_tool[1];
        from_ = from_tool[0];
    }
    ~pipe_session() {
        if (to_ >= 0) close(to_);
        close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void send(const std::string& line) {
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write to tool");
    }

    // Everything the tool prints until it next shows "> " or closes its output; gives up
    // after ten seconds, returning what came.
    std::string read_until_prompt() {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < 2 || got.compare(got.size() - 2, 2, "> ") != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = read(from_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // The descriptor on which the running tool holds `path` open, or -1.
    int descriptor_of(const std::filesystem::path& path) const {
        const auto wanted = std::filesystem::canonical(path);
        std::error_code ignored;
        const auto fds = "/proc/" + std::to_string(pid_) + "/fd";
        for (const auto& fd : std::filesystem::directory_iterator(fds, ignored))
            if (std::filesystem::read_symlink(fd.path(), ignored) == wanted)
                return std::stoi(fd.path().filename().string());
        return -1;
    }

    void close_input() {
        close(to_);
        to_ = -1;
    }

    int wait_status() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// A quota file of zero bytes in a scratch directory, and the tool serving it over pipes.
class pipe_driver : public testing::Test {
protected:
    explicit pipe_driver(std::size_t size = 2048) { write_file(file, zeros(size)); }
    scratch_dir dir;
    const std::filesystem::path file = dir.path("quota");
};

TEST_F(pipe_driver, each_answer_and_prompt_arrives_before_the_next_line) {
    pipe_session tool(file.string());
    EXPECT_EQ(tool.read_until_prompt(), "Ready to serve.\n> ");
    tool.send("ww 1 4 0x0201\n");  // block 1 is a quota block whose previous block is 0x201
    EXPECT_EQ(tool.read_until_prompt(), "> ");
    tool.send("pdq1 1\n");
    EXPECT_EQ(tool.read_until_prompt(),
              "HEAD:\nEntries: 0 Nextblk: 0 Prevblk: 201\nENTRIES:\n" + zero_slots(14) + "> ");
    tool.send("nonsense\n");
    EXPECT_EQ(tool.read_until_prompt(), "Unknown command. Type h for help.\n> ");
    tool.send("pi\n");
    EXPECT_EQ(tool.read_until_prompt(), zero_info() + "> ");
    tool.send("q\n");
    EXPECT_EQ(tool.read_until_prompt(), "");
    EXPECT_EQ(tool.wait_status(), 0);

    std::string after = zeros(2048);
    after[1028] = '\x01';
    after[1029] = '\x02';
    EXPECT_EQ(read_file(file), after);
}

TEST_F(pipe_driver, a_line_sent_in_pieces_runs_once_whole) {
    pipe_session tool(file.string());
    EXPECT_EQ(tool.read_until_prompt(), "Ready to serve.\n> ");
    tool.send("h");
    tool.send(" x");
    tool.send("\n");
    EXPECT_EQ(tool.read_until_prompt(), help_text + "> ");
    tool.close_input();
    EXPECT_EQ(tool.read_until_prompt(), "");
    EXPECT_EQ(tool.wait_status(), 0);
}

// With standard error closed, the quota file must not take descriptor 2: whatever the tool
// said there while serving (its own messages, a sanitizer's report) would land in the file.
TEST_F(pipe_driver, quota_file_does_not_take_a_closed_stderr) {
    pipe_session tool(file.string(), standard_error::closed);
    EXPECT_EQ(tool.read_until_prompt(), "Ready to serve.\n> ");
    EXPECT_GT(tool.descriptor_of(file), STDERR_FILENO);
    tool.send("q\n");
    EXPECT_EQ(tool.read_until_prompt(), "");
    EXPECT_EQ(tool.wait_status(), 0);
    EXPECT_EQ(read_file(file), zeros(2048));
}

}  // namespace

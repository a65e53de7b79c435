// A real terminal: tallyprobe inside tmux, typed at with send-keys, read back from the screen
// with capture-pane. These check what a person sees: editing, history, search, Ctrl-D.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "shell.hpp"
#include "transcript.hpp"

namespace {

bool have_line_editing() {
#ifdef TALLYPROBE_LINE_EDITING
    return true;
#else
    return false;
#endif
}

// One tallyprobe in a detached tmux session of its own server, 100 columns by 40 lines.
class terminal_session {
public:
    terminal_session(const std::string& file, const scratch_dir& dir)
        : socket_("tallyprobe-test-" + std::to_string(getpid())), status_(dir.path("status")) {
        const std::string command = "HOME=" + dir.path("").string() + " " + tool_path() + " " +
                                    file + "; echo $? > " + status_.string() + "; sleep 60";
        tmux("new-session -d -s t -x 100 -y 40 '" + command + "'");
    }
    ~terminal_session() { tmux("kill-server"); }

    void keys(const std::string& keys) { tmux("send-keys -t t " + keys); }

    // Types one or more whole lines the way a person does: each only once the prompt before
    // it is on the screen (keys typed earlier would reach the terminal before the editor
    // does). `lines` holds one send-keys argument list per line, each ending in Enter.
    void type_lines(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            wait_for_prompt();
            const std::size_t before = prompts();
            keys(line);
            for (int tries = 0; tries < 100 && prompts() == before; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        wait_for_prompt();
    }

    // The screen once it shows `want` (or after five seconds), trailing blank lines dropped.
    std::string screen_when(const std::string& want) {
        std::string shown;
        for (int tries = 0; tries < 100; ++tries) {
            shown = capture();
            if (shown == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return shown;
    }

    // The exit status the shell wrote when tallyprobe ended, or "" if it has not.
    std::string exit_status() {
        for (int tries = 0; tries < 100; ++tries) {
            if (std::filesystem::exists(status_)) {
                const std::string s = read_file(status_);
                if (!s.empty()) return s;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

private:
    // Lines of the screen that begin with the prompt.
    std::size_t prompts() {
        std::istringstream lines(capture());
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) count += line.rfind(">", 0) == 0;
        return count;
    }
    void wait_for_prompt() {
        for (int tries = 0; tries < 100; ++tries) {
            const std::string s = capture();
            if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\n>") == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string tmux(const std::string& args) {
        return shell("tmux -L " + socket_ + " " + args).out;
    }
    std::string capture() {
        std::string s = tmux("capture-pane -p -t t");
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    std::string socket_;
    std::filesystem::path status_;
};

class terminal : public testing::Test {
protected:
    void SetUp() override {
        if (!have_line_editing()) GTEST_SKIP() << "built without libedit: no line editing";
        if (system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux cannot run here";
        write_file(file(), zeros(64));
    }
    std::string file() const { return dir.path("quota").string(); }
    scratch_dir dir;
};

// tmux shows the screen without trailing spaces: the prompt "> " reads ">".
std::string info(const char* flags) {
    return std::string("Flags: ") + flags +
           "\nBlocks: 0 = 0\nFree block: 0\nFree entry: 0\nBGrace: 0\nIGrace: 0";
}

TEST_F(terminal, greeting_prompt_and_a_recalled_command) {
    terminal_session t(file(), dir);
    EXPECT_EQ(t.screen_when("Ready to serve.\n>"), "Ready to serve.\n>");
    t.type_lines({"pi Enter", "Up Enter"});
    const std::string want =
        "Ready to serve.\n> pi\n" + info("00000000") + "\n> pi\n" + info("00000000") + "\n>";
    EXPECT_EQ(t.screen_when(want), want);
}

TEST_F(terminal, edited_line_runs_as_edited) {
    terminal_session t(file(), dir);
    t.type_lines({"'wl 0 16 0x12345' Left BSpace Enter",  // Left and Backspace take the "4"
                  "i C-a p Enter"});                       // Ctrl-A goes to the start: "pi"
    const std::string want =
        "Ready to serve.\n> wl 0 16 0x1235\n> pi\n" + info("00001235") + "\n>";
    EXPECT_EQ(t.screen_when(want), want);
    EXPECT_EQ(read_file(file()), zeros(16) + "\x35\x12" + zeros(46));
}

TEST_F(terminal, history_skips_empty_and_repeated_lines) {
    terminal_session t(file(), dir);
    // Two steps back is the write, not "pi" or the empty line.
    t.type_lines({"'wl 0 16 1' Enter", "pi Enter", "pi Enter", "Enter", "Up Up BSpace 2 Enter",
                  "pi Enter"});
    const std::string want = "Ready to serve.\n> wl 0 16 1\n> pi\n" + info("00000001") +
                             "\n> pi\n" + info("00000001") +
                             "\n>\nUnknown command. Type h for help.\n> wl 0 16 2\n> pi\n" +
                             info("00000002") + "\n>";
    EXPECT_EQ(t.screen_when(want), want);
}

TEST_F(terminal, ctrl_r_finds_an_earlier_line) {
    terminal_session t(file(), dir);
    t.type_lines({"pi Enter", "'wl 0 16 0x55' Enter", "C-r p Enter"});
    const std::string want = "Ready to serve.\n> pi\n" + info("00000000") +
                             "\n> wl 0 16 0x55\n> pi\n" + info("00000055") + "\n>";
    EXPECT_EQ(t.screen_when(want), want);
}

TEST_F(terminal, long_line_is_not_run) {
    terminal_session t(file(), dir);
    t.type_lines({"-l 'wl 0 0 " + std::string(4100, '0') + "1' \\; send-keys -t t Enter",
                  "pi Enter"});
    const std::string shown = t.screen_when("");
    const std::string tail = "Line too long.\n> pi\n" + info("00000000") + "\n>";
    ASSERT_GE(shown.size(), tail.size());
    EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail);
    EXPECT_EQ(read_file(file()), zeros(64));
}

TEST_F(terminal, ctrl_d_at_an_empty_prompt_ends_the_run) {
    terminal_session t(file(), dir);
    t.type_lines({});
    t.keys("C-d");
    EXPECT_EQ(t.exit_status(), "0\n");
    EXPECT_EQ(t.screen_when("Ready to serve.\n> ^D"), "Ready to serve.\n> ^D");
    EXPECT_EQ(read_file(file()), zeros(64));
}

}  // namespace

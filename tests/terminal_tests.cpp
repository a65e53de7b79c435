// A real terminal: tallyprobe inside tmux, typed at with send-keys, read back from the screen
// with capture-pane. These check what a person sees: editing, history, search, Ctrl-D.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "quota_writer.hpp"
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

constexpr std::size_t screen_columns = 100, screen_rows = 40;

// What the screen shows once `text` has scrolled it: each line cut into rows as wide as the
// screen, and the last rows that fit.
std::string scrolled_screen(const std::string& text) {
    std::vector<std::string> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        do {
            rows.push_back(line.substr(0, screen_columns));
            line.erase(0, screen_columns);
        } while (!line.empty());
    }
    const std::size_t first = rows.size() > screen_rows ? rows.size() - screen_rows : 0;
    std::string shown;
    for (std::size_t i = first; i < rows.size(); ++i) shown += (i == first ? "" : "\n") + rows[i];
    return shown;
}

// One tallyprobe in a detached tmux session of its own server, of the size above.
class terminal_session {
public:
    terminal_session(const std::string& file, const scratch_dir& dir)
        : socket_("tallyprobe-test-" + std::to_string(getpid())), status_(dir.path("status")) {
        // The shell outlives a Ctrl-C, which the terminal sends to it too; tallyprobe starts
        // with SIGINT's default action all the same.
        const std::string command = "trap : INT; HOME=" + dir.path("").string() + " " +
                                    tool_path() + " " + file + "; echo $? > " +
                                    status_.string() + "; sleep 60";
        tmux("new-session -d -s t -x " + std::to_string(screen_columns) + " -y " +
             std::to_string(screen_rows) + " '" + command + "'");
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
        return screen_once([&](const std::string& s) { return s == want; });
    }

    // The screen once `shows` holds for it, or after five seconds.
    template <class wanted>
    std::string screen_once(const wanted& shows) {
        std::string shown;
        for (int tries = 0; tries < 100; ++tries) {
            shown = capture();
            if (shows(shown)) break;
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
        screen_once([](const std::string& s) { return s.ends_with("\n>"); });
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

// The line fills more than the screen, which scrolls: each step waits for the whole screen
// it should leave, as a count of the prompts on it cannot tell when the answer has come.
TEST_F(terminal, long_line_is_not_run) {
    terminal_session t(file(), dir);
    const std::string line = "wl 0 0 " + std::string(4100, '0') + "1";
    t.type_lines({});
    t.keys("-l '" + line + "' \\; send-keys -t t Enter");
    std::string seen = "Ready to serve.\n> " + line + "\nLine too long.\n>";
    EXPECT_EQ(t.screen_when(scrolled_screen(seen)), scrolled_screen(seen));
    t.keys("pi Enter");
    seen += " pi\n" + info("00000000") + "\n>";
    EXPECT_EQ(t.screen_when(scrolled_screen(seen)), scrolled_screen(seen));
    EXPECT_EQ(read_file(file()), zeros(64));
}

// Ctrl-C drops the line being typed, and the prompt comes back; nothing of it runs.
TEST_F(terminal, ctrl_c_drops_the_line_being_typed) {
    terminal_session t(file(), dir);
    t.type_lines({});
    t.keys("'wl 0 16 7'");
    t.screen_when("Ready to serve.\n> wl 0 16 7");
    t.keys("C-c");
    t.type_lines({"pi Enter"});
    const std::string want = "Ready to serve.\n> wl 0 16 7^C\n> pi\n" + info("00000000") + "\n>";
    EXPECT_EQ(t.screen_when(want), want);
    t.keys("q Enter");
    EXPECT_EQ(t.exit_status(), "0\n");
    EXPECT_EQ(read_file(file()), zeros(64));
}

// Ctrl-C stops a long dump at its next block: its count says how far it came, the prompt
// comes back and the session goes on.
TEST_F(terminal, ctrl_c_stops_a_long_dump) {
    constexpr std::uint32_t ids = 300000;
    write_file(file(), quota_writer::write(marked_range(1, ids)).bytes);
    terminal_session t(file(), dir);
    t.type_lines({});
    t.keys("dump Enter");
    t.screen_once([](const std::string& s) { return s.find("\nblock ") != std::string::npos; });
    t.keys("C-c");
    const std::string stopped = t.screen_once(
        [](const std::string& s) { return s.ends_with(" skipped\nInterrupted.\n>"); });
    ASSERT_TRUE(stopped.ends_with(" bad references skipped\nInterrupted.\n>")) << stopped;
    const std::size_t count_line = stopped.rfind('\n', stopped.size() - 30) + 1;
    const unsigned long listed = std::stoul(stopped.substr(count_line));
    EXPECT_GT(listed, 0u);
    EXPECT_LT(listed, ids);
    EXPECT_EQ(stopped.substr(count_line),
              std::to_string(listed) + " entries listed, 0 bad references skipped\nInterrupted.\n>");
    t.type_lines({"ph Enter"});
    const std::string header = "\n> ph\nMagic: 0xd9c01f11 (user)\nVersion: 1 (72-byte entries, 14 per block)\n>";
    EXPECT_TRUE(t.screen_once([&](const std::string& s) { return s.ends_with(header); }).ends_with(header));
}

TEST_F(terminal, ctrl_d_at_an_empty_prompt_ends_the_run) {
    terminal_session t(file(), dir);
    t.type_lines({});
    t.keys("C-d");
    EXPECT_EQ(t.exit_status(), "0\n");
    EXPECT_EQ(t.screen_when("Ready to serve.\n> ^D"), "Ready to serve.\n> ^D");
    EXPECT_EQ(read_file(file()), zeros(64));
}

// Tab completes a command word (listing the words when several fit), set's field names
// (with the space before the value) and the quota types.
TEST_F(terminal, tab_completes_commands_fields_and_quota_types) {
    terminal_session t(file(), dir);
    t.type_lines({});
    t.keys("p Tab");
    EXPECT_EQ(t.screen_when("Ready to serve.\n> p\nptb pdq0 pdq1 pi ph\n> p"),
              "Ready to serve.\n> p\nptb pdq0 pdq1 pi ph\n> p");
    t.type_lines({"i Enter", "'set 1 bs' Tab 5 Enter", "'rebuild x g' Tab ' 9' Enter"});
    const std::string want =
        "Ready to serve.\n> p\nptb pdq0 pdq1 pi ph\n> pi\n" + info("00000000") +
        "\n> set 1 bsoftlimit 5\nUnknown header: magic 0x00000000, version 0 (give the version, "
        "0 or 1, as the last argument)\n> rebuild x group 9\nBad version: 9\n>";
    EXPECT_EQ(t.screen_when(want), want);
    EXPECT_EQ(read_file(file()), zeros(64));
}

TEST_F(terminal, help_for_a_command_completed_with_tab) {
    terminal_session t(file(), dir);
    t.type_lines({"'help ch' Tab Enter"});
    const std::string want =
        "Ready to serve.\n> help check\n"
        "check [0|1] [all] - list every structural fault, at its block and byte\n"
        "Reads the whole file once and lists each fault and warning at the block and\n"
        "byte where ww or wl mends it, then what it saw and the totals. The version of\n"
        "the entries is the header's unless it is given. What one fault explains (the\n"
        "blocks that a bad word hides) is listed with it; all lists those too.\n>";
    EXPECT_EQ(t.screen_when(want), want);
}

}  // namespace

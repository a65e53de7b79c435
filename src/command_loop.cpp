// The command table and the one loop that serves it. Lines come from one source: libedit
// when standard input and output are terminals (and the build has it), otherwise a chunked
// reader of standard input, byte for byte the same whatever drives it.
#include "command_loop.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "command_table.hpp"
#include "interrupts.hpp"
#include "line_editor.hpp"
#include "output.hpp"

namespace {

constexpr const char* prompt = "> ";
// A command line may hold this many characters before its newline; a longer one is not run.
constexpr std::size_t longest_command_line = 4095;
constexpr const char* line_too_long = "Line too long.\n";
constexpr std::size_t input_chunk_size = 64 * 1024;

void print_help(arg_text);

// The loop's own rows. The help text is kept as the original prints it; the rows of the
// commands added since follow its ten lines.
constexpr command loop_commands[] = {
    text_command("h", "h - help", print_help),
    text_command("q", "q - quit", nullptr),
};

// The command table: the loop's rows and each family's, in the order of the help text.
std::array<std::span<const command>, 6> command_table() {
    return {loop_commands,  block_commands(), tree_commands(),
            set_commands(), check_commands(), rebuild_commands()};
}

void print_help(arg_text) {
    // Kept as the original prints it.
    std::fputs("Simple utility for debugging quota.\nCommands:\n", stdout);
    for (std::span<const command> family : command_table())
        for (const command& c : family) {
            std::fwrite(c.help.data(), 1, c.help.size(), stdout);
            std::fputc('\n', stdout);
        }
}

const command* find_command(std::string_view word) {
    for (std::span<const command> family : command_table())
        for (const command& c : family)
            if (c.word == word) return &c;
    return nullptr;
}

// Splits at the first space and runs the command. Returns false for "q".
bool run_command_line(std::string_view line) {
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const arg_text argument =
        space == std::string_view::npos ? arg_text{} : arg_text{line.substr(space + 1)};
    const command* c = find_command(word);
    if (c == nullptr) {
        // Kept as the original prints it.
        std::fputs("Unknown command. Type h for help.\n", stdout);
        return true;
    }
    if (c->run_fields != nullptr) {
        const std::optional<std::vector<std::string_view>> fields =
            counted_fields(argument, c->least_fields, c->most_fields);
        if (fields) c->run_fields(*fields);
        return true;
    }
    if (c->run_text == nullptr) return false;
    c->run_text(argument);
    return true;
}

// Where command lines come from. Standard input is read in large chunks so that scripted
// input costs few reads. Output is flushed only before a read, which is the only moment the
// tool may wait: a program on the other end of a pipe sees every answer and the next prompt,
// and bulk input flushes once per chunk, not once per command.
struct line_source {
    line_editor* editor;  // nullptr: the chunked reader below
    char chunk[input_chunk_size];
    std::size_t start = 0, end = 0;
    bool at_end = false;
    char text[longest_command_line];
};

enum class line_status { line, too_long, end, failed };

// Refills the chunk. Returns false on the end of input (setting at_end) or a failure.
bool refill(line_source& in, int& error) {
    flush_output();
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, in.chunk, sizeof in.chunk);
        if (n > 0) {
            in.start = 0;
            in.end = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            in.at_end = true;
            return false;
        }
        if (errno != EINTR || interrupted()) {
            error = errno;
            return false;
        }
    }
}

// The next whole line of standard input, without its newline. A line longer than the buffer
// is read to its end and dropped, so none of it runs. A last line without a newline counts.
line_status read_stream_line(line_source& in, std::string_view& line, int& error) {
    std::size_t length = 0;
    bool too_long = false;
    bool any = false;
    for (;;) {
        if (in.start == in.end) {
            if (in.at_end || !refill(in, error)) {
                if (error != 0) return line_status::failed;
                if (!any) return line_status::end;
                break;
            }
        }
        any = true;
        const char* from = in.chunk + in.start;
        const std::size_t available = in.end - in.start;
        const auto* newline = static_cast<const char*>(std::memchr(from, '\n', available));
        const std::size_t piece = newline ? static_cast<std::size_t>(newline - from) : available;
        if (!too_long && piece > sizeof in.text - length) too_long = true;
        if (!too_long) {
            std::memcpy(in.text + length, from, piece);
            length += piece;
        }
        in.start += piece;
        if (newline) {
            ++in.start;
            break;
        }
    }
    line = {in.text, length};
    return too_long ? line_status::too_long : line_status::line;
}

// A line typed at the terminal: libedit shows the prompt and edits it.
line_status read_terminal_line(line_source& in, std::string_view& line, int& error) {
    flush_output();
    switch (read_edited_line(in.editor, line, error)) {
        case edited_line::end:
            std::fputs("\n", stdout);  // after libedit's "^D": the shell's prompt starts afresh
            return line_status::end;
        case edited_line::failed: return line_status::failed;
        case edited_line::line: break;
    }
    if (line.size() > longest_command_line) return line_status::too_long;
    remember_line(in.editor, line);
    return line_status::line;
}

line_status read_line(line_source& in, std::string_view& line, int& error) {
    if (in.editor != nullptr) return read_terminal_line(in, line, error);
    std::fputs(prompt, stdout);  // libedit shows its own
    return read_stream_line(in, line, error);
}

int serve(line_source& in) {
    for (;;) {
        // A signal that ends the run is noticed before the next line is read or run.
        if (interrupted()) return 0;
        std::string_view line;
        int error = 0;
        switch (read_line(in, line, error)) {
            case line_status::end: return 0;
            case line_status::failed: return interrupted() ? 0 : error;
            case line_status::too_long: std::fputs(line_too_long, stdout); break;
            case line_status::line:
                if (interrupted() || !run_command_line(line)) return 0;
                break;
        }
    }
}

}  // namespace

int run() {
    std::fputs("Ready to serve.\n", stdout);  // kept as the original prints it
    static line_source in;  // 68 KiB: kept off the stack; a fresh start for every run
    in.editor = open_line_editor(prompt);
    in.start = in.end = 0;
    in.at_end = false;
    const int result = serve(in);
    close_line_editor(in.editor);
    return result;
}

// The command table and the one loop that serves it. Lines come from one source: libedit
// when standard input and output are terminals (and the build has it), otherwise a chunked
// reader of standard input, byte for byte the same whatever drives it.
#include "command_loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "check_command.hpp"
#include "line_editor.hpp"
#include "output.hpp"
#include "quota_commands.hpp"
#include "rebuild_command.hpp"
#include "repair_command.hpp"

namespace {

constexpr const char* prompt = "> ";
// A command line may hold this many characters before its newline; a longer one is not run.
constexpr std::size_t longest_command_line = 4095;
constexpr const char* line_too_long = "Line too long.\n";
constexpr std::size_t input_chunk_size = 64 * 1024;

// Command table: the one place that knows each word, its help line and its handler. Lookup
// is exact and case-sensitive, in table order. "q" has no handler: it leaves the loop.
struct command {
    std::string_view word, help;
    void (*run)(arg_text);
};

void print_help(arg_text);

constexpr command commands[] = {
    {"h", "h - help", print_help},
    {"q", "q - quit", nullptr},
    {"ptb", "ptb <blk> - print block as tree block", print_tb},
    {"pdq0", "pdq0 <blk> - print block as quota block of version 0 structures", print_quota_r0},
    {"pdq1", "pdq1 <blk> - print block as quota block of version 1 structures", print_quota_r1},
    {"pi", "pi - print base info", [](arg_text) { print_info(); }},
    {"ww", "ww <blk> <off> <val> - write word to given block on given offset",
     [](arg_text a) { write_bytes(2, a); }},
    {"wl", "wl <blk> <off> <val> - write long ...", [](arg_text a) { write_bytes(4, a); }},
    {"ph", "ph - print header: magic, quota type and version", print_header},
    {"find", "find <id> [0|1] - walk the tree to an id's entry and show it", find_id},
    {"dump", "dump [0|1] - list every entry that the tree reaches", dump_entries},
    {"set", "set <id> <field> <value> [0|1] - set one field of an id's entry", set_field},
    {"check", "check [0|1] - list every structural fault, at its block and byte", check_file},
    {"rebuild", "rebuild <path> [user|group|project] [0|1] - write a sound copy", rebuild_file},
    {"repair", "repair <backup> [user|group|project] [0|1] - rebuild the file in place",
     repair_file},
    {"restore", "restore <backup> - write a backup back into the file", restore_file},
};

void print_help(arg_text) {
    std::fputs("Simple utility for debugging quota.\nCommands:\n", stdout);
    for (const command& c : commands) {
        std::fwrite(c.help.data(), 1, c.help.size(), stdout);
        std::fputc('\n', stdout);
    }
}

const command* find_command(std::string_view word) {
    for (const command& c : commands)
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
        std::fputs("Unknown command. Type h for help.\n", stdout);
        return true;
    }
    if (c->run == nullptr) return false;
    c->run(argument);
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
        if (errno != EINTR) {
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
        std::string_view line;
        int error = 0;
        switch (read_line(in, line, error)) {
            case line_status::end: return 0;
            case line_status::failed: return error;
            case line_status::too_long: std::fputs(line_too_long, stdout); break;
            case line_status::line:
                if (!run_command_line(line)) return 0;
                break;
        }
    }
}

}  // namespace

int run() {
    std::fputs("Ready to serve.\n", stdout);
    static line_source in;  // 68 KiB: kept off the stack; a fresh start for every run
    in.editor = open_line_editor(prompt);
    in.start = in.end = 0;
    in.at_end = false;
    const int result = serve(in);
    close_line_editor(in.editor);
    return result;
}

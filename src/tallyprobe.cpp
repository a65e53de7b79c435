// tallyprobe: examine and patch a quota file by hand. This file is the whole life of a run:
// check the command line, open the file, serve commands from standard input until "q" or the
// end of input, close the file, and make sure that everything printed was really written.
#include "tallyprobe.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "line_editor.hpp"
#include "quota_commands.hpp"

int mode = O_RDWR;

namespace {

constexpr const char* usage_format =
    "Utility for quota debugging.\nUsage:\n%s [-r] file\nBugs to /dev/null\n";
constexpr const char* default_program_name = "tallyprobe";
constexpr std::size_t program_name_size = 4096;

constexpr const char* prompt = "> ";
// A command line may hold this many characters before its newline; a longer one is not run.
constexpr std::size_t longest_command_line = 4095;
constexpr const char* line_too_long = "Line too long.\n";
constexpr std::size_t input_chunk_size = 64 * 1024;

void print_usage(const char* name) { std::fprintf(stderr, usage_format, name); }

[[noreturn]] void usage_failure(const char* name) {
    print_usage(name);
    std::exit(1);
}

[[noreturn]] void argument_count_failure(const char* name) {
    std::fputs("Bad number of arguments.\n", stderr);
    usage_failure(name);
}

const char* program_name(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) return default_program_name;
    const char* slash = std::strrchr(argv[0], '/');
    return slash ? slash + 1 : argv[0];
}

// The first output failure seen, kept so that the final report can name it even when the
// failing write was one that stdio made on its own while its buffer filled.
int output_error = 0;

void flush_output() {
    if (std::fflush(stdout) != 0 && output_error == 0) output_error = errno;
}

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

// Standard input, read in large chunks so that scripted input costs few reads. Output is
// flushed only before a read, which is the only moment the tool may wait: a program on the
// other end of a pipe sees every answer and the next prompt, and bulk input flushes once
// per chunk, not once per command.
struct input_stream {
    char chunk[input_chunk_size];
    std::size_t start = 0, end = 0;
    bool at_end = false;
};

enum class line_status { line, too_long, end, failed };

struct command_line {
    char text[longest_command_line];
    std::size_t length = 0;
    int error = 0;  // with line_status::failed
    std::string_view view() const { return {text, length}; }
};

// Refills the chunk. Returns false on the end of input (setting at_end) or a failure.
bool refill(input_stream& in, int& error) {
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

// Reads the next whole line, without its newline. A line longer than the buffer is read to
// its end and dropped, so none of it runs. A last line without a newline still counts.
line_status read_command_line(input_stream& in, command_line& line) {
    line.length = 0;
    line.error = 0;
    bool too_long = false;
    bool any = false;
    for (;;) {
        if (in.start == in.end) {
            if (in.at_end || !refill(in, line.error)) {
                if (line.error != 0) return line_status::failed;
                if (!any) return line_status::end;
                return too_long ? line_status::too_long : line_status::line;
            }
        }
        any = true;
        const char* from = in.chunk + in.start;
        const std::size_t available = in.end - in.start;
        const auto* newline = static_cast<const char*>(std::memchr(from, '\n', available));
        const std::size_t piece = newline ? static_cast<std::size_t>(newline - from) : available;
        if (!too_long && piece > sizeof line.text - line.length) too_long = true;
        if (!too_long) {
            std::memcpy(line.text + line.length, from, piece);
            line.length += piece;
        }
        in.start += piece;
        if (newline) {
            ++in.start;
            return too_long ? line_status::too_long : line_status::line;
        }
    }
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

// Standard input that is not a terminal (or a build without line editing): the stream
// reader above, byte for byte the same whatever drives it.
int serve_stream() {
    input_stream in;
    command_line line;
    for (;;) {
        std::fputs(prompt, stdout);
        switch (read_command_line(in, line)) {
            case line_status::end: return 0;
            case line_status::failed: return line.error;
            case line_status::too_long: std::fputs(line_too_long, stdout); break;
            case line_status::line:
                if (!run_command_line(line.view())) return 0;
                break;
        }
    }
}

// A terminal on both ends: libedit shows the prompt and edits the line; the line then goes
// the same way as any other.
int serve_terminal(line_editor* editor) {
    for (;;) {
        flush_output();
        std::string_view text;
        int error = 0;
        switch (read_edited_line(editor, text, error)) {
            case edited_line::end:
                std::fputs("\n", stdout);  // after libedit's "^D": the shell's prompt starts afresh
                return 0;
            case edited_line::failed: return error;
            case edited_line::line:
                if (text.size() > longest_command_line) {
                    std::fputs(line_too_long, stdout);
                    break;
                }
                remember_line(editor, text);
                if (!run_command_line(text)) return 0;
                break;
        }
    }
}

}  // namespace

[[noreturn]] void die(int code, const char* fmt, ...) {
    std::fflush(stdout);
    std::fputs("tallyprobe: ", stderr);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::exit(code);
}

void sstrncpy(char* destination, const char* source, std::size_t size) {
    // Copying size - 1 bytes leaves the same result as copying size and then overwriting the
    // last one, and tells the compiler that the cut is meant.
    std::strncpy(destination, source, size - 1);
    destination[size - 1] = '\0';
}

void parse_options(int argc, char** argv) {
    char name[program_name_size];
    sstrncpy(name, program_name(argc, argv), sizeof name);
    // With no arguments at all there is nothing for getopt to read, and no operand.
    if (argc < 1) argument_count_failure(name);
    int option;
    while ((option = getopt(argc, argv, "hr")) != -1) {
        if (option != 'r') usage_failure(name);  // -h, or getopt has already said what is wrong
        mode = O_RDONLY;
    }
    if (argc - 1 != optind) argument_count_failure(name);
}

int run() {
    std::fputs("Ready to serve.\n", stdout);
    line_editor* editor = open_line_editor(prompt);
    const int result = editor != nullptr ? serve_terminal(editor) : serve_stream();
    close_line_editor(editor);
    return result;
}

void finish_output() {
    flush_output();
    if (std::ferror(stdout) == 0) return;
    // stdio drops what it failed to write; without a failure of our own flush to name, the
    // most honest report is a plain I/O error.
    die(1, "Can't write output: %s\n", std::strerror(output_error != 0 ? output_error : EIO));
}

#ifndef TALLYPROBE_NO_MAIN
namespace {

constexpr const char* cant_open_format = "Can't open given file: %s\n";

int open_quota_file(const char* path) {
    int opened = ::open(path, mode);
    if (opened < 0) {
        const int err = errno;
        die(1, cant_open_format, std::strerror(err));
    }
    // Never let the quota file take a standard descriptor that the caller left closed:
    // prompts would be written into it, or its bytes read as commands.
    if (opened <= STDERR_FILENO) {
        const int moved = ::fcntl(opened, F_DUPFD, STDERR_FILENO + 1);
        const int err = errno;
        ::close(opened);
        if (moved < 0) die(1, cant_open_format, std::strerror(err));
        opened = moved;
    }
    return opened;
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit must fail with EFBIG, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    static char output_buffer[64 * 1024];  // bulk dumps write in few, large calls
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

    parse_options(argc, argv);
    fd = open_quota_file(argv[optind]);
    const int read_error = run();
    ::close(fd);
    if (read_error != 0) die(1, "Can't read command: %s\n", std::strerror(read_error));
    finish_output();
    return 0;
}
#endif

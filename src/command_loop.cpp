// The command table and the one loop that serves it. Lines come from one source: libedit
// when standard input and output are terminals (and the build has it), otherwise a chunked
// reader of standard input, byte for byte the same whatever drives it; or, for -c and -f,
// the script's command lines and files.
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
#include "record_sink.hpp"
#include "line_editor.hpp"
#include "output.hpp"
#include "run_status.hpp"

namespace {

constexpr const char* prompt = "> ";
// A command line may hold this many characters before its newline; a longer one is not run.
constexpr std::size_t longest_command_line = 4095;
constexpr const char* line_too_long = "Line too long.\n";
constexpr std::size_t input_chunk_size = 64 * 1024;

constexpr const char* command_interrupted = "Interrupted.\n";
constexpr const char* line_dropped = "^C\n";

void report_line_too_long() {
    std::fputs(line_too_long, stdout);
    note_command_failed();
}

void print_help(session&, arg_text);
void print_command_help(session& s, field_list fields);

// The loop's own rows. The help text is kept as the original prints it; the rows of the
// commands added since follow its ten lines, "help" last.
constexpr command loop_commands[] = {
    text_command("h", "h - help", print_help, "Lists the commands, a line each.\n"),
    text_command("q", "q - quit", nullptr, "Ends the run, as the end of input does.\n"),
};
constexpr command help_commands[] = {
    field_command("help", "help [command] - show a command's usage and what it does", 0, 1,
                  print_command_help,
                  "Prints the command's usage line, then what it does; alone, the list that h\n"
                  "prints.\n"),
};

// The command table: the loop's rows and each family's, in the order of the help text.
std::array<std::span<const command>, 17> command_table() {
    return {loop_commands,      block_commands(),   tree_commands(),   set_commands(),
            check_commands(),   rebuild_commands(), repair_commands(), map_commands(),
            convert_commands(), help_commands,      usage_commands(),  limit_commands(),
            export_commands(),  import_commands(),  diff_commands(),   merge_limits_commands(),
            report_commands()};
}

void print_help(session&, arg_text) {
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

// Tab's words: the commands' at the start of a line and after "help", set's field names for
// its second field (a value follows), the quota types for rebuild's. A command word is
// followed by a space when the command needs a field.
std::vector<completion> completions(std::string_view before) {
    std::vector<completion> words;
    const bool at_start = before.empty();
    if (at_start) {
        for (std::span<const command> family : command_table())
            for (const command& c : family)
                words.push_back({c.word, c.run_fields != nullptr && c.least_fields > 0});
        return words;
    }
    before.remove_suffix(1);  // the space before the word at the cursor
    const std::vector<std::string_view> typed = fields_of(before);
    const std::size_t field = typed.size() - 1;  // the word at the cursor is field `field`
    if (typed[0] == "help" && field == 0) {
        for (std::span<const command> family : command_table())
            for (const command& c : family) words.push_back({c.word, false});
    } else if (typed[0] == "set" && field == 1) {
        for (const entry_field_name& f : settable_entry_fields) words.push_back({f.name, true});
    } else if (typed[0] == "rebuild" && field == 1) {
        for (const quota_type& t : quota_types) words.push_back({t.name, false});
    }
    return words;
}

void print_command_help(session& s, field_list fields) {
    if (fields.empty()) return print_help(s, {});
    const command* c = find_command(fields[0]);
    if (c == nullptr) return print_with_field("No such command: ", fields[0]);
    print_text(c->help);
    print_text("\n");
    print_text(c->about);
}

// Splits at the first space and runs the command. Returns false for "q".
bool run_command_line(session& s, std::string_view line) {
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const arg_text argument =
        space == std::string_view::npos ? arg_text{} : arg_text{line.substr(space + 1)};
    const command* c = find_command(word);
    if (c == nullptr) {
        // Kept as the original prints it.
        std::fputs("Unknown command. Type h for help.\n", stdout);
        note_command_failed();
        return true;
    }
    s.source.begin_command();
    if (c->run_fields != nullptr) {
        const std::optional<counted_field_list> fields =
            counted_fields(argument, c->least_fields, c->most_fields);
        if (fields) c->run_fields(s, fields->view());
        return true;
    }
    if (c->run_text == nullptr) return false;
    c->run_text(s, argument);
    return true;
}

// Where command lines come from. Standard input is read in large chunks so that scripted
// input costs few reads. Output is flushed only before a read, which is the only moment the
// tool may wait: a program on the other end of a pipe sees every answer and the next prompt,
// and bulk input flushes once per chunk, not once per command.
struct line_source {
    line_editor* editor;  // nullptr: the chunked reader below
    int input;            // what the chunked reader reads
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
        const ssize_t n = ::read(in.input, in.chunk, sizeof in.chunk);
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

// At a terminal, Ctrl-C ends only what it interrupts: it drops the line being typed, or stops
// the command at its next block, and the prompt comes back. Elsewhere it ends the run.
bool took_back_ctrl_c(const line_source& in) { return in.editor != nullptr && take_back_ctrl_c(); }

int serve(session& s, line_source& in) {
    for (;;) {
        // A Ctrl-C between two commands stops nothing. A signal that ends the run is noticed
        // before the next line is read or run.
        took_back_ctrl_c(in);
        if (interrupted()) return 0;
        std::string_view line;
        int error = 0;
        switch (read_line(in, line, error)) {
            case line_status::end: return 0;
            case line_status::failed:
                if (took_back_ctrl_c(in)) {
                    std::fputs(line_dropped, stdout);
                    break;
                }
                return interrupted() ? 0 : error;
            case line_status::too_long: report_line_too_long(); break;
            case line_status::line:
                // A line that the editor finished after a Ctrl-C may hold what was typed
                // before it: it is dropped too.
                if (took_back_ctrl_c(in)) {
                    std::fputs(line_dropped, stdout);
                    break;
                }
                if (interrupted() || !run_command_line(s, line)) return 0;
                if (took_back_ctrl_c(in)) std::fputs(command_interrupted, stdout);
                break;
        }
    }
}

// A fresh start of the chunked reader on `input`.
void start_reading(line_source& in, int input) {
    in.input = input;
    in.start = in.end = 0;
    in.at_end = false;
}

enum class script_step { go_on, stop };

// Runs one command line of a script: the script stops after "q" and after a command that
// failed.
script_step run_script_line(session& s, std::string_view line) {
    // A signal that ends the run is noticed before the next line runs, as in a session.
    if (interrupted()) return script_step::stop;
    if (line.size() > longest_command_line) {
        report_line_too_long();
        return script_step::stop;
    }
    if (!run_command_line(s, line)) return script_step::stop;
    return noted_results().failed ? script_step::stop : script_step::go_on;
}

// Runs a line of a script with `run_line`, its answer begun and ended in the sink. A line
// too long to run is answered as one with no text: nothing of it was read as a command, and
// a line of -f keeps nothing of it either.
script_step answer_script_line(session& s, std::string_view line,
                               script_step (*run_line)(session&, std::string_view)) {
    record_sink& out = records();
    out.begin_answer(line.size() > longest_command_line ? std::string_view() : line);
    const script_step step = run_line(s, line);
    out.end_answer(noted_results().failed);
    return step;
}

script_step refuse_long_line(session&, std::string_view) {
    report_line_too_long();
    return script_step::stop;
}

bool is_blank_or_comment(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}

script_step run_command_file(session& s, line_source& in, int input, int& error) {
    start_reading(in, input);
    for (;;) {
        std::string_view line;
        switch (read_stream_line(in, line, error)) {
            case line_status::end: return script_step::go_on;
            case line_status::failed:
                if (interrupted()) error = 0;
                return script_step::stop;
            case line_status::too_long: return answer_script_line(s, line, refuse_long_line);
            case line_status::line:
                if (is_blank_or_comment(line)) break;
                if (answer_script_line(s, line, run_script_line) == script_step::stop)
                    return script_step::stop;
                break;
        }
    }
}

}  // namespace

int run(session& s) {
    std::fputs("Ready to serve.\n", stdout);  // kept as the original prints it
    static line_source in;  // 68 KiB: kept off the stack; a fresh start for every run
    in.editor = open_line_editor(prompt, completions);
    if (in.editor != nullptr) restart_calls_after_ctrl_c();
    start_reading(in, STDIN_FILENO);
    const int result = serve(s, in);
    close_line_editor(in.editor);
    return result;
}

script_outcome run_script(session& s, std::span<const script_part> parts) {
    static line_source in;  // as in run: 68 KiB, kept off the stack
    in.editor = nullptr;
    clear_noted_results();
    int error = 0;
    records().begin_run();
    for (const script_part& part : parts) {
        const script_step step = part.command != nullptr
                                     ? answer_script_line(s, part.command, run_script_line)
                                     : run_command_file(s, in, part.input, error);
        if (step == script_step::stop) break;
    }
    return {error, script_status()};
}

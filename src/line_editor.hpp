// Command lines typed at a terminal: editing, history for the run, and incremental search,
// through libedit when the build has it. Anything that is not a terminal never comes here.
#pragma once

#include <cstddef>
#include <string_view>

struct line_editor;

// True when this build edits lines at a terminal.
bool line_editing_built_in();

// An editor on standard input and output when both are terminals and the build has line
// editing; nullptr otherwise, and the loop then reads standard input itself.
line_editor* open_line_editor(const char* prompt);
void close_line_editor(line_editor* editor);

enum class edited_line { line, end, failed };

// Shows the prompt and reads one line, without its newline. `text` stays valid until the
// next call; `error` is set at `failed`.
edited_line read_edited_line(line_editor* editor, std::string_view& text, int& error);

// Keeps a line for Up, Down and Ctrl-R: not an empty one, nor a repeat of the last one.
void remember_line(line_editor* editor, std::string_view text);

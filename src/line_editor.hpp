// Command lines typed at a terminal: editing, history for the run, and incremental search,
// through libedit when the build has it. Anything that is not a terminal never comes here.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

struct line_editor;

// True when this build edits lines at a terminal.
bool line_editing_built_in();

// A word that Tab may complete the word at the cursor to, and whether the line needs another
// field after it (a space then follows the completed word; a space at the end of a line
// would be an empty field).
struct completion {
    std::string_view word;
    bool field_follows;
};
// The words for the word at the cursor, given the line before it (empty, or ending in a
// space).
using completion_source = std::vector<completion> (*)(std::string_view before);

// An editor on standard input and output when both are terminals and the build has line
// editing; nullptr otherwise, and the loop then reads standard input itself. Tab completes
// the word at the cursor from `complete`'s words: to the word when one fits, to as much as
// all that fit share, or else it lists them.
line_editor* open_line_editor(const char* prompt, completion_source complete);
void close_line_editor(line_editor* editor);

enum class edited_line { line, end, failed };

// Shows the prompt and reads one line, without its newline. `text` stays valid until the
// next call; `error` is set at `failed`.
edited_line read_edited_line(line_editor* editor, std::string_view& text, int& error);

// Keeps a line for Up, Down and Ctrl-R: not an empty one, nor a repeat of the last one.
void remember_line(line_editor* editor, std::string_view text);

// libedit in its Emacs mode, with a history kept in memory for this run only.
#include "line_editor.hpp"

#ifdef TALLYPROBE_LINE_EDITING

#include <histedit.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

// Lines typed in this run that Up, Down and Ctrl-R reach.
constexpr int history_size = 1000;

bool line_editing_built_in() { return true; }

// What the callbacks share: libedit hands them only its EditLine, so this struct is stored there
// as client data and editor_of fetches it back. It owns edit and history, while prompt is a bare
// pointer whose text must outlive the editor.
struct line_editor {
    EditLine* edit;
    History* history;
    HistEvent event;
    const char* prompt;
    completion_source complete;
};

namespace {

line_editor* editor_of(EditLine* edit) {
    void* data = nullptr;
    el_get(edit, EL_CLIENTDATA, &data);
    return static_cast<line_editor*>(data);
}

// The cast only suits libedit's callback type, which returns a plain char*.
char* prompt_of(EditLine* edit) { return const_cast<char*>(editor_of(edit)->prompt); }

// The words that start with `typed`.
std::vector<completion> words_starting(const std::vector<completion>& words,
                                       std::string_view typed) {
    std::vector<completion> fitting;
    for (const completion& c : words)
        if (c.word.starts_with(typed)) fitting.push_back(c);
    return fitting;
}

// How many leading characters all of `words` share (at least one word).
std::size_t shared_length(const std::vector<completion>& words) {
    // Needs a first word to measure against; complete_word calls this with two or more.
    const std::string_view first = words[0].word;
    std::size_t n = first.size();
    for (const completion& c : words) {
        // Cutting each word to n keeps the comparison inside first, and n can only shrink:
        // "block", "blocks", "blue" give 5, 5, then 2.
        const std::string_view w = c.word.substr(0, n);
        n = static_cast<std::size_t>(std::mismatch(w.begin(), w.end(), first.begin()).first -
                                     w.begin());
    }
    return n;
}

// Inserts `text` at the cursor; CC_REFRESH, or CC_ERROR when libedit refuses it.
unsigned char insert_text(EditLine* edit, std::string_view text) {
    // libedit wants a NUL-terminated string, which a piece of a longer word is not.
    const std::string terminated(text);
    return el_insertstr(edit, terminated.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
}

// Tab: completes the word that ends at the cursor.
unsigned char complete_word(EditLine* edit, int) {
    const LineInfo* line = el_line(edit);
    const std::string_view before_cursor(line->buffer,
                                         static_cast<std::size_t>(line->cursor - line->buffer));
    const std::size_t space = before_cursor.rfind(' ');
    // With "set 5 bl" the last space is at 5, so the word starts at 6: typed is "bl" and the
    // completion source is given "set 5 ". Just after a space typed is empty, and every word
    // offered fits.
    const std::size_t start = space == std::string_view::npos ? 0 : space + 1;
    const std::string_view typed = before_cursor.substr(start);
    const std::vector<completion> fitting =
        words_starting(editor_of(edit)->complete(before_cursor.substr(0, start)), typed);
    if (fitting.empty()) return CC_ERROR;
    const std::string_view first = fitting[0].word;
    // Only the missing tail goes in: "bl" with "blocks" adds "ocks", and a space if a field
    // follows.
    if (fitting.size() == 1) {
        return insert_text(
            edit, std::string(first.substr(typed.size())) + (fitting[0].field_follows ? " " : ""));
    }
    // Every fitting word starts with typed, so shared is never shorter than it; when equal, Tab
    // can add nothing and the choices are listed instead.
    const std::size_t shared = shared_length(fitting);
    if (shared > typed.size())
        return insert_text(edit, first.substr(typed.size(), shared - typed.size()));
    std::fputs("\n", stdout);
    for (std::size_t i = 0; i < fitting.size(); ++i) {
        if (i > 0) std::fputs(" ", stdout);
        std::fwrite(fitting[i].word.data(), 1, fitting[i].word.size(), stdout);
    }
    std::fputs("\n", stdout);
    // The list must be out before libedit redraws the prompt and line below it.
    std::fflush(stdout);
    return CC_REDISPLAY;
}

}  // namespace

line_editor* open_line_editor(const char* prompt, completion_source complete) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return nullptr;
    // Both handles start null so that close_line_editor can release a half-built editor.
    auto* editor = new (std::nothrow) line_editor{nullptr, nullptr, {}, prompt, complete};
    if (editor == nullptr) return nullptr;
    editor->history = history_init();
    editor->edit = el_init("tallyprobe", stdin, stdout, stderr);
    if (editor->edit == nullptr || editor->history == nullptr) {
        close_line_editor(editor);
        return nullptr;
    }
    history(editor->history, &editor->event, H_SETSIZE, history_size);
    history(editor->history, &editor->event, H_SETUNIQUE, 1);
    el_set(editor->edit, EL_CLIENTDATA, editor);
    el_set(editor->edit, EL_EDITOR, "emacs");
    el_set(editor->edit, EL_PROMPT, prompt_of);
    // This lets the keys search the history but adds no lines to it; remember_line does that.
    el_set(editor->edit, EL_HIST, history, editor->history);
    // While it reads a line, libedit puts its own signal handlers in place.
    el_set(editor->edit, EL_SIGNAL, 1);
    el_set(editor->edit, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    // The wide form: the narrow one copies the name and help text and never frees them.
    el_wset(editor->edit, EL_ADDFN, L"tallyprobe-complete", L"complete the word at the cursor",
            complete_word);
    // Works only after EL_ADDFN has registered the name.
    el_set(editor->edit, EL_BIND, "^I", "tallyprobe-complete", nullptr);
    el_source(editor->edit, nullptr);  // the user's own libedit settings, if any
    return editor;
}

void close_line_editor(line_editor* editor) {
    if (editor == nullptr) return;
    // The editor goes first, as it still refers to the history.
    if (editor->edit != nullptr) el_end(editor->edit);
    if (editor->history != nullptr) history_end(editor->history);
    delete editor;
}

edited_line read_edited_line(line_editor* editor, std::string_view& text, int& error) {
    int count = 0;
    // Cleared so that an error left by an earlier call is not reported as this one's; if the read
    // fails without setting it, EIO stands in.
    errno = 0;
    const char* line = el_gets(editor->edit, &count);
    if (count < 0) {
        error = errno != 0 ? errno : EIO;
        return edited_line::failed;
    }
    if (line == nullptr || count == 0) return edited_line::end;
    // The view points into libedit's own buffer, so it holds only until the next read.
    text = std::string_view(line, static_cast<std::size_t>(count));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return edited_line::line;
}

void remember_line(line_editor* editor, std::string_view text) {
    if (text.empty()) return;
    // A terminated copy for libedit, which keeps its own, so this one may end here.
    const std::string line(text);
    history(editor->history, &editor->event, H_ENTER, line.c_str());
}

#else  // built without libedit: the loop always reads standard input itself

struct line_editor {};

bool line_editing_built_in() { return false; }

// No editor ever exists in this build, so the functions below have nothing to read or release.
line_editor* open_line_editor(const char*, completion_source) { return nullptr; }
void close_line_editor(line_editor*) {}
edited_line read_edited_line(line_editor*, std::string_view&, int&) { return edited_line::end; }
void remember_line(line_editor*, std::string_view) {}

#endif

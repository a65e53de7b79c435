// libedit in its Emacs mode, with a history kept in memory for this run only.
#include "line_editor.hpp"

#ifdef TALLYPROBE_LINE_EDITING

#include <histedit.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

// Lines typed in this run that Up, Down and Ctrl-R reach.
constexpr int history_size = 1000;

bool line_editing_built_in() { return true; }

struct line_editor {
    EditLine* edit;
    History* history;
    HistEvent event;
    const char* prompt;
};

namespace {

line_editor* editor_of(EditLine* edit) {
    void* data = nullptr;
    el_get(edit, EL_CLIENTDATA, &data);
    return static_cast<line_editor*>(data);
}

char* prompt_of(EditLine* edit) { return const_cast<char*>(editor_of(edit)->prompt); }

}  // namespace

line_editor* open_line_editor(const char* prompt) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return nullptr;
    auto* editor = new (std::nothrow) line_editor{nullptr, nullptr, {}, prompt};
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
    el_set(editor->edit, EL_HIST, history, editor->history);
    el_set(editor->edit, EL_SIGNAL, 1);
    el_set(editor->edit, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    el_source(editor->edit, nullptr);  // the user's own libedit settings, if any
    return editor;
}

void close_line_editor(line_editor* editor) {
    if (editor == nullptr) return;
    if (editor->edit != nullptr) el_end(editor->edit);
    if (editor->history != nullptr) history_end(editor->history);
    delete editor;
}

edited_line read_edited_line(line_editor* editor, std::string_view& text, int& error) {
    int count = 0;
    errno = 0;
    const char* line = el_gets(editor->edit, &count);
    if (count < 0) {
        error = errno != 0 ? errno : EIO;
        return edited_line::failed;
    }
    if (line == nullptr || count == 0) return edited_line::end;
    text = std::string_view(line, static_cast<std::size_t>(count));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return edited_line::line;
}

void remember_line(line_editor* editor, std::string_view text) {
    if (text.empty()) return;
    const std::string line(text);
    history(editor->history, &editor->event, H_ENTER, line.c_str());
}

#else  // built without libedit: the loop always reads standard input itself

struct line_editor {};

bool line_editing_built_in() { return false; }

line_editor* open_line_editor(const char*) { return nullptr; }
void close_line_editor(line_editor*) {}
edited_line read_edited_line(line_editor*, std::string_view&, int&) { return edited_line::end; }
void remember_line(line_editor*, std::string_view) {}

#endif

// Prints the manual page's list of check's finding codes, made from check's own table of
// them (src/check/findings.cpp): each code with its severity, what the file holds and what
// the kernel does about it, marked where the kernel tier has seen the kernel do it (the
// "CODE confirmed" lines of the list that it keeps, tests/kernel/effects.txt). The build puts
// this between the page's two marker lines; a test fails when man/tallyprobe.1 holds
// anything else there.
//   tallyprobe_finding_codes EFFECTS_LIST
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "check/findings.hpp"

namespace {

// The codes that the list says the kernel was seen to confirm.
std::set<std::string, std::less<>> confirmed_codes(const char* path, bool& read) {
    std::set<std::string, std::less<>> codes;
    std::ifstream list(path);
    read = static_cast<bool>(list);
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string code, standing;
        words >> code >> standing;
        if (standing == "confirmed") codes.insert(code);
    }
    return codes;
}

// The text as roff reads it: backslashes and hyphens escaped, each "{field}" in italics.
std::string roff(std::string_view text) {
    std::string out;
    bool in_field = false;
    for (const char c : text) {
        if (c == '{' && !in_field) {
            out += "\\fI";
            in_field = true;
        } else if (c == '}' && in_field) {
            out += "\\fP";
            in_field = false;
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

// `text` as roff input lines of at most 79 bytes, broken at spaces; a line that would start
// with a control character starts with "\&".
std::string filled(const std::string& text) {
    constexpr std::size_t width = 79;
    std::string out, line;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        if (line.empty()) {
            if (!word.empty() && (word[0] == '.' || word[0] == '\'')) word = "\\&" + word;
            line = word;
        } else {
            line += " " + word;
        }
        start = end + 1;
    }
    if (!line.empty()) out += line + "\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tallyprobe_finding_codes EFFECTS_LIST\n";
        return 2;
    }
    bool read = false;
    const auto confirmed = confirmed_codes(argv[1], read);
    if (!read) {
        std::cerr << "tallyprobe_finding_codes: can't read " << argv[1] << "\n";
        return 1;
    }
    std::string page;
    for (const finding_kind& kind : finding_kinds()) {
        page += ".TP\n.B " + roff(kind.name) + "\n";
        page += filled(std::string(severity_word(kind.level)) + ": " + roff(kind.text) + ".");
        if (kind.effect.empty()) continue;
        page += ".br\n" + filled("Effect: " + roff(kind.effect) +
                                  (confirmed.contains(kind.name) ? " (seen under the kernel tier)."
                                                                 : "."));
    }
    std::fwrite(page.data(), 1, page.size(), stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

// The kernel tier's list of check's effects (effects.txt beside this file), as both the kernel
// tier's table and the fast check of check's rows read it.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kernel_effects {

// A line of the list: "confirmed", "unobservable" or "pending", and why for the last two.
struct standing {
    std::string word, why;
};

// The list's lines by code; a code listed twice gets the word "twice". An unreadable list is
// empty.
inline std::map<std::string, standing> read_list(const std::string& path) {
    std::ifstream in(path);
    std::map<std::string, standing> list;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string code;
        standing s;
        fields >> code >> s.word;
        std::getline(fields >> std::ws, s.why);
        if (!list.emplace(code, s).second) list[code].word = "twice";
    }
    return list;
}

}  // namespace kernel_effects

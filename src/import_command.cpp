// import: the limits of an export file (or of dump -j's lines), given to the open file as
// merge-limits gives them, once the whole file has been read and every line checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "limit_changes.hpp"
#include "limit_file.hpp"

namespace {

// The whole of the file at `path`, or nullopt after saying why it can't be read.
std::optional<std::string> read_whole_file(const std::string& path) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::printf("Can't open the import file: %s; nothing was written\n", std::strerror(errno));
        note_command_failed();
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::printf("Can't read the import file: %s; nothing was written\n",
                        std::strerror(errno));
            note_command_failed();
            ::close(in);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(in);
    return text;
}

void import_limits(session& s, field_list fields) {
    const std::optional<std::string> text = read_whole_file(std::string(fields[0]));
    if (!text) return;
    const limit_file_read read = read_limit_file(*text);
    if (!read.error.empty()) {
        std::printf("Can't import: %s; nothing was written\n", read.error.c_str());
        note_command_failed();
        return;
    }
    std::vector<limit_change> changes;
    changes.reserve(read.entries.size());
    for (const quota_entry& e : read.entries) changes.push_back(limits_from(e));
    const std::optional<limit_result> result = apply_limit_changes(s, changes, false);
    if (result) print_limit_result(*result, false, true, false);
}

constexpr command rows[] = {
    field_command("import", "import <path> - take the limits of an export file", 1, 1,
                  import_limits,
                  "Reads the export file <path> (or the lines of dump -j) whole, refusing it at\n"
                  "the first bad line, then gives each id its four limits, and the grace times\n"
                  "that its usage there shows running, as merge-limits does; the last line\n"
                  "counts the ids changed, added and unchanged.\n"),
};

}  // namespace

std::span<const command> import_commands() { return rows; }

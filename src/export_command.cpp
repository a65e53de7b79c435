// export: every entry that the kernel would find, as the export file (limit_file.hpp), on
// standard output or into a new file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "limit_file.hpp"
#include "output.hpp"
#include "quota_tree.hpp"
#include "record_sink.hpp"
#include "tree_open.hpp"

namespace {

// The entries that the tree places where their ids lead, and the references it skipped.
class placed_entries : public entry_visitor {
public:
    // Keeps only a reference, so the tree_file must outlive the visitor.
    explicit placed_entries(const tree_file& file) : file_(file) {}

    // Each bad reference adds to skipped, but only an unreadable one sets the flag that later
    // marks the command failed.
    void on_bad_reference(const tree_step& step) override {
        ++skipped;
        if (step.verdict == reference_verdict::unreadable) unreadable = true;
    }
    // Entries that are not placed are dropped here without adding to skipped, which counts
    // references alone.
    void on_entry(const listed_entry& entry) override {
        if (entry.placed) entries.push_back(decode_entry(entry.block, *file_.entries, entry.slot));
    }

    std::vector<quota_entry> entries;
    std::uint64_t skipped = 0;
    bool unreadable = false;

private:
    const tree_file& file_;
};

// Writes all of `text` to a new file at `path`: "" or why not.
std::string write_new_file(const std::string& path, std::string_view text) {
    // O_EXCL makes the open fail when the path already exists, so an earlier export is never
    // overwritten.
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) return std::strerror(errno);
    std::size_t done = 0;
    int err = 0;
    // A write may take only part of the text: if 4096 of 10000 bytes go out, done becomes 4096 and
    // the next call offers the other 5904. An interrupted write leaves both done and err alone, so
    // it is tried again.
    while (done < text.size() && err == 0) {
        const ssize_t n = ::write(out, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) err = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // Errors that the system delays past write() can surface here. It is skipped after a failed
    // write, which keeps the first error as the one returned.
    if (err == 0 && ::fsync(out) != 0) err = errno;
    // The descriptor is closed whatever happened before, but its error counts only when there is
    // no earlier one.
    if (::close(out) != 0 && err == 0 && errno != EINTR) err = errno;
    return err == 0 ? std::string() : std::strerror(err);
}

void export_entries(session& s, field_list fields) {
    const opened_tree opened =
        open_tree(s.source, {nullptr, nullptr, header_use::version_unless_typed});
    if (!opened.ok()) {
        print_open_failure(s.source, opened.failure, "give the version in the header first");
        return;
    }
    placed_entries walk(opened.file);
    walk_entries(opened.file, walk);
    // Puts the entries in id order whatever order the walk met them in; being stable, it leaves
    // entries with equal ids in walk order.
    std::stable_sort(walk.entries.begin(), walk.entries.end(),
                     [](const quota_entry& a, const quota_entry& b) { return a.id < b.id; });
    output_text text;
    text.text(limit_file_header());
    for (const quota_entry& e : walk.entries) put_limit_file_line(text, e);
    // Noted before the two outputs part ways, so an unreadable block marks the command failed on
    // standard output and with a file alike.
    if (walk.unreadable) note_command_failed();
    const std::string skipped =
        walk.skipped == 0 ? std::string()
                          : "; " + count_of(walk.skipped, "bad reference", "bad references") +
                                " skipped: check the file";
    if (fields.empty()) {
        text.print();
        // The + 2 steps over the "; " that the text starts with.
        if (walk.skipped != 0) warn("export: %s", skipped.c_str() + 2);
        return;
    }
    const std::string path(fields[0]);
    if (const std::string why = write_new_file(path, text.view()); !why.empty()) {
        std::printf("Can't create the export file: %s; nothing was exported\n", why.c_str());
        note_command_failed();
        return;
    }
    // Reached only once the whole file has been written, synced and closed without error.
    records().export_summary({fields[0], walk.entries.size(), walk.skipped});
}

// With 0 to 1 fields allowed, an empty list is valid and selects standard output.
constexpr command rows[] = {
    field_command("export", "export [<path>] - list every entry's limits, usage and grace times",
                  0, 1, export_entries,
                  "Lists every entry that the kernel finds, in id order, as tab-separated text\n"
                  "with a header line (id, bsoftlimit, bhardlimit, isoftlimit, ihardlimit,\n"
                  "curspace, curinodes, btime, itime), on standard output or into the new file\n"
                  "<path>, which must not exist. import reads it back.\n"),
};

}  // namespace

std::span<const command> export_commands() { return rows; }

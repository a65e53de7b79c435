// The second file, opened read-only beside the session's source and walked as the open file
// is; or, when it is no quota file, read as an export.
#include "other_file.hpp"


#include <algorithm>
#include <cerrno>
#include <cstring>

#include "limit_file.hpp"
#include "quota_source.hpp"
#include "source_open.hpp"
#include "session.hpp"
#include "tree_open.hpp"

namespace {

// Turns the walk's callbacks into an entry_list. It holds references to both the file and the
// list, so they must outlive the walk.
class placed_lister : public entry_visitor {
public:
    explicit placed_lister(const tree_file& file, entry_list& out) : file_(file), out_(out) {}
    // Each bad reference is counted, whatever its verdict; only an unreadable block also sets the
    // flag by which callers know that entries may be missing.
    void on_bad_reference(const tree_step& step) override {
        ++out_.bad_references;
        if (step.verdict == reference_verdict::unreadable) out_.unreadable = true;
    }
    void on_entry(const listed_entry& entry) override {
        // An entry that its own id's words don't lead to is left out, since a lookup by id would
        // not find it.
        if (entry.placed)
            out_.entries.push_back(decode_entry(entry.block, *file_.entries, entry.slot));
    }

private:
    const tree_file& file_;
    entry_list& out_;
};

// `line` must not be empty: ok() looks at nothing but `failure`, so an empty line would pass for
// success.
entry_list failed(std::string line) {
    entry_list out;
    out.failure = std::move(line);
    return out;
}

std::string open_failure_line(const tree_open_failure& failure) {
    switch (failure.step) {
        case open_step::size: return std::string("can't get its size: ") + std::strerror(failure.error);
        case open_step::header:
            return std::string("can't read its header: ") + std::strerror(failure.error);
        case open_step::base_info:
            return std::string("can't read its base info: ") + std::strerror(failure.error);
        default: return "its header names no quota type and version that it knows";
    }
}

// The entries of the quota file in `source`.
entry_list entries_of(quota_source& source, std::string& failure_words) {
    // `failure_words` is written only on failure, so callers start with an empty string and take
    // one that is still empty as success.
    const opened_tree opened =
        open_tree(source, {nullptr, nullptr, header_use::version_unless_typed});
    if (!opened.ok()) {
        failure_words = open_failure_line(opened.failure);
        return {};
    }
    entry_list out = placed_entries_of(opened.file);
    if (opened.header) out.type = find_quota_type(opened.header->magic);
    return out;
}

// Looks at the first 8 bytes only: a little-endian magic, then a little-endian version, and both
// must be known ones.
bool reads_as_quota_header(quota_source& source) {
    unsigned char bytes[8];
    const io_result r = read_at(source, bytes, sizeof bytes, 0);
    // A file shorter than 8 bytes is simply not a quota file, so a tiny export can still be tried
    // as text.
    if (r.error != 0 || r.done != sizeof bytes) return false;
    const std::uint32_t magic = static_cast<std::uint32_t>(load_le(bytes, 4));
    const std::uint32_t version = static_cast<std::uint32_t>(load_le(bytes + 4, 4));
    return find_quota_type(magic) != nullptr && find_entry_layout(version) != nullptr;
}

// Needs no file size: it reads until a read yields 0 bytes. A file of 100,000 bytes comes as
// 65,536, then 34,464, then 0. `error` is set only when nullopt is returned.
std::optional<std::string> read_all(quota_source& source, int& error) {
    std::string text;
    unsigned char buffer[65536];
    for (std::int64_t at = 0;;) {
        const io_result r = read_at(source, buffer, sizeof buffer, at);
        if (r.error != 0) {
            error = r.error;
            return std::nullopt;
        }
        if (r.done == 0) return text;
        text.append(reinterpret_cast<const char*>(buffer), r.done);
        // Moves on by what was really read, so a short read neither skips nor repeats bytes.
        at += static_cast<std::int64_t>(r.done);
    }
}

}  // namespace

// `bad_references` and `unreadable` come back filled beside the entries, so a damaged file gives a
// partial list, not a failure.
entry_list placed_entries_of(const tree_file& file) {
    entry_list out;
    placed_lister lister(file, out);
    walk_entries(file, lister);
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const quota_entry& a, const quota_entry& b) { return a.id < b.id; });
    return out;
}

entry_list open_file_entries(session& s) {
    std::string why;
    entry_list out = entries_of(s.source, why);
    if (!why.empty()) return failed("Can't read the open file: " + why + "\n");
    return out;
}

entry_list other_file_entries(session&, field_list fields, std::size_t at, bool exports_too,
                              std::size_t& typed_fields) {
    // Set before anything can fail, so that the caller can judge its remaining fields even when
    // this call returns a failure.
    typed_fields = 1;
    const std::string path(fields[at]);
    const quota_type* image_type = nullptr;
    // A word that names no quota type is no error here: it isn't counted in `typed_fields`, and
    // the caller decides what it means.
    if (fields.size() > at + 1) image_type = find_quota_type_named(fields[at + 1]);
    if (image_type != nullptr) typed_fields = 2;
    const source_open_result opened = open_source_read_only(path.c_str(), image_type);
    if (!opened.ok()) return failed(opened.failure);
    quota_source& other = *opened.source;
    entry_list out;
    // The header decides how the file is read; text is tried only when these bytes don't make a
    // quota header.
    if (reads_as_quota_header(other)) {
        std::string why;
        out = entries_of(other, why);
        if (!why.empty()) out = failed("Can't read " + path + ": " + why + "\n");
    } else if (!exports_too || image_type != nullptr) {
        // A typed quota type also leads here, even where exports are taken: it says that the path
        // is an image holding a quota file, so the content is not tried as text.
        out = failed("Can't read " + path +
                     ": it is not a quota file (its header names no quota type and version)\n");
    } else {
        int error = 0;
        const std::optional<std::string> text = read_all(other, error);
        if (!text) {
            // The source words its own error, so it is asked while it is still open.
            out = failed("Can't read " + path + ": " + other.error_text(error) + "\n");
        } else {
            limit_file_read read = read_limit_file(*text);
            if (!read.error.empty()) {
                out = failed("Can't read " + path +
                             ": neither a quota file nor an export: " + read.error + "\n");
            } else {
                out.entries = std::move(read.entries);
                // Puts an export in the same ascending order as a walked file. Nothing is dropped:
                // entries of equal id would stay, in the order they were read.
                std::stable_sort(
                    out.entries.begin(), out.entries.end(),
                    [](const quota_entry& a, const quota_entry& b) { return a.id < b.id; });
            }
        }
    }
    // Failures after the open are stored in `out` instead of returned, so that every one of them
    // passes this close. An early return added above would skip it.
    other.close();
    return out;
}

// Types are compared by address, so both pointers must come from the same set of quota_type
// objects. A missing type on either side matches anything.
std::string type_mismatch(const entry_list& open, const entry_list& other, std::string_view name) {
    if (open.type == nullptr || other.type == nullptr || open.type == other.type) return {};
    return std::string(name) + " holds " + std::string(other.type->name) +
           " quota, the open file " + std::string(open.type->name) + " quota";
}

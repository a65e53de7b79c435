// ph, find and dump. They read only whole records that lie inside the file, through
// open_tree and the one walk of quota_tree, and never follow a block twice.
#include "tree_commands.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "block_containers.hpp"
#include "command_table.hpp"
#include "output.hpp"
#include "quota_format.hpp"
#include "quota_lookup.hpp"
#include "quota_slots.hpp"
#include "quota_source.hpp"
#include "record_sink.hpp"
#include "tree_open.hpp"

namespace {

// A block that can't be read leaves the command unfinished, and a script's status says so.
void note_if_unreadable(const tree_step& step) {
    if (step.verdict == reference_verdict::unreadable) note_command_failed();
}

// dump's walk: each data block's entries when it is first reached, each level 3 word whose
// id its data block does not hold, each bad reference, handed to the sink as they come; then
// the counts.
class entry_lister : public entry_visitor {
public:
    explicit entry_lister(const tree_file& file) : file_(file), out_(records()) {}

    void on_bad_reference(const tree_step& step) override {
        ++skipped_;
        note_if_unreadable(step);
        const bool named_before =
            step.verdict == reference_verdict::unreadable && !unreadable_.insert(step.target);
        out_.bad_reference({step, file_, named_before});
    }

    void on_entry(const listed_entry& entry) override {
        const entry_layout& layout = *file_.entries;
        const quota_entry e = decode_entry(entry.block, layout, entry.slot);
        out_.listed_entry({entry.via.target, entry.slot, entry.placed, e, layout});
        ++listed_;
    }

    void on_absent(const tree_step& via) override { out_.absent_id(via); }

    void finish() { out_.dump_summary({listed_, skipped_, unreadable_.size()}); }

private:
    const tree_file& file_;
    record_sink& out_;
    unsigned long long listed_ = 0, skipped_ = 0;
    block_set unreadable_;
};

// The file as find and dump walk it, or nullopt after saying why it cannot be had.
std::optional<tree_file> open_for_walk(quota_source& source, const entry_layout* typed) {
    const opened_tree opened =
        open_tree(source, {typed, nullptr, header_use::version_unless_typed});
    if (opened.ok()) return opened.file;
    print_open_failure(source, opened.failure, version_hint);
    return std::nullopt;
}

constexpr command rows[] = {
    field_command("ph", "ph - print header: magic, quota type and version", 0, 0, print_header,
                  "Prints the magic with the quota type that it names, and the version with\n"
                  "the size of its entries.\n"),
    field_command("find", "find <id> [0|1] - walk the tree to an id's entry and show it", 1, 2,
                  find_id,
                  "Walks the tree from the root to the entry of <id>: a line for each level,\n"
                  "then each field of the entry with its byte, or why the walk stopped. The\n"
                  "version of the entries is the header's unless it is given.\n"),
    field_command("dump", "dump [0|1] - list every entry that the tree reaches", 0, 1, dump_entries,
                  "Lists every used slot of every data block that the tree reaches, each block\n"
                  "once, and every bad reference, which it skips; the last line counts both.\n"),
};

}  // namespace

std::span<const command> tree_commands() { return rows; }

void print_header(session& s, field_list) {
    int error = 0;
    const std::optional<std::int64_t> size = file_size(s.source, error);
    if (!size) {
        print_open_failure(s.source, {open_step::size, error, {}}, {});
        return;
    }
    const std::optional<quota_header> header = read_header(s.source, *size, error);
    if (!header) {
        print_open_failure(s.source, {open_step::header, error, {}}, {});
        return;
    }
    records().header(*header, find_quota_type(header->magic));
}

void find_id(session& s, field_list fields) {
    const std::optional<std::uint32_t> id = parse_entry_id(s.source, fields, 1);
    if (!id) return;
    const version_choice version = parse_version_field(fields, 1);
    if (!version.good) return;
    const std::optional<tree_file> file = open_for_walk(s.source, version.layout);
    if (!file) return;
    lookup_cache cache;  // its blocks are read before they are looked at: no need to clear them
    const lookup found = find_entry(*file, *id, cache);
    if (!found.entry) note_if_unreadable(found.steps[found.step_count - 1]);
    record_sink& out = records();
    for (std::size_t i = 0; i < found.step_count; ++i) out.find_step(found.steps[i], *file);
    if (found.entry) out.found_entry(found, *file->entries);
}

void dump_entries(session& s, field_list fields) {
    const version_choice version = parse_version_field(fields, 0);
    if (!version.good) return;
    const std::optional<tree_file> file = open_for_walk(s.source, version.layout);
    if (!file) return;
    entry_lister lister(*file);
    walk_entries(*file, lister);
    lister.finish();  // a block that could not be read noted the failure already
}

// usage: the entries that the tree reaches where their ids' own words lead (the entries that
// the kernel finds), each id's first, set beside what one scan of the filesystem counts for
// each owner, in ascending id order. Three kinds of difference: an entry whose usage is not
// the filesystem's, an owner without an entry, an entry with usage whose owner has no inode.
// An entry of no usage whose owner has no inode (limits kept for later) is no difference.
#include <cstdio>

#include "command_table.hpp"
#include "output.hpp"
#include "owner_usage.hpp"
#include "quota_tree.hpp"
#include "record_sink.hpp"
#include "tree_open.hpp"

namespace {

// The entries' usage, as the kernel would read it: the first placed entry of each id.
class entry_usage_lister : public entry_visitor {
public:
    explicit entry_usage_lister(const entry_layout& layout) : layout_(layout) {}

    void on_entry(const listed_entry& entry) override {
        if (!entry.placed) return;
        const quota_entry e = decode_entry(entry.block, layout_, entry.slot);
        usage.try_emplace(entry.id, owner_usage{e.inodes_in_use, e.space_in_use});
    }

    usage_by_owner usage;

private:
    const entry_layout& layout_;
};

unsigned long long differences(const usage_summary_record& t) {
    return t.differ + t.missing + t.without_inodes;
}

bool same_usage(const owner_usage& a, const owner_usage& b) {
    return a.inodes == b.inodes && a.space == b.space;
}

// Both lists in ascending id order, side by side.
usage_summary_record compare_usage(const usage_by_owner& entries, const usage_by_owner& held) {
    record_sink& printer = records();
    usage_summary_record totals{held.size(), entries.size()};
    auto e = entries.begin();
    auto h = held.begin();
    while (e != entries.end() || h != held.end()) {
        if (h == held.end() || (e != entries.end() && e->first < h->first)) {
            if (e->second.inodes != 0 || e->second.space != 0) {
                printer.usage_without_inodes(e->first, e->second);
                ++totals.without_inodes;
            }
            ++e;
        } else if (e == entries.end() || h->first < e->first) {
            printer.usage_missing(h->first, h->second);
            ++totals.missing;
            ++h;
        } else {
            if (!same_usage(e->second, h->second)) {
                printer.usage_differs(e->first, e->second, h->second);
                ++totals.differ;
            }
            ++e;
            ++h;
        }
    }
    return totals;
}

void compare_with_filesystem(session& s, field_list fields) {
    if (!s.source.holds_filesystem()) {
        std::printf("usage needs an ext4 image: open it with -t TYPE\n");
        note_command_failed();
        return;
    }
    const version_choice version = parse_version_field(fields, 0);
    if (!version.good) return;
    const opened_tree opened =
        open_tree(s.source, {version.layout, nullptr, header_use::version_unless_typed});
    if (!opened.ok()) {
        print_open_failure(s.source, opened.failure, version_hint);
        return;
    }
    entry_usage_lister lister(*opened.file.entries);
    const entry_walk_counts walked = walk_entries(opened.file, lister);
    usage_by_owner held;
    const std::string why = s.source.count_owner_usage(held);
    if (!why.empty()) {
        std::printf("%s: %s\n", usage_count_failure, why.c_str());
        note_command_failed();
        return;
    }
    usage_summary_record totals = compare_usage(lister.usage, held);
    totals.unreadable_blocks = walked.unreadable;
    records().usage_summary(totals);
    if (walked.unreadable != 0) note_command_failed();
    if (differences(totals) != 0) note_faults_found();
}

constexpr command rows[] = {
    field_command("usage",
                  "usage [0|1] - under -t, compare the entries' usage with the filesystem's", 0, 1,
                  compare_with_filesystem,
                  "Counts what the filesystem holds for each owner (its inodes, and the bytes of\n"
                  "their blocks, as the kernel charges them) and lists every id whose entry\n"
                  "differs, every owner without an entry and every entry with usage but no\n"
                  "inodes; the last line counts them. Needs an ext4 image (-t).\n"),
};

}  // namespace

std::span<const command> usage_commands() { return rows; }

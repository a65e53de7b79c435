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
#include "usage_compare.hpp"

namespace {

// The differences, handed to the sink in id order, and their counts.
usage_summary_record list_differences(const usage_by_owner& entries, const usage_by_owner& held) {
    record_sink& out = records();
    usage_summary_record totals{held.size(), entries.size()};
    for (const usage_difference& d : compare_usage(entries, held)) {
        out.put_difference(d);
        ++(d.kind == usage_difference_kind::other_usage ? totals.differ
           : d.kind == usage_difference_kind::no_entry  ? totals.missing
                                                        : totals.without_inodes);
    }
    return totals;
}

unsigned long long differences(const usage_summary_record& t) {
    return t.differ + t.missing + t.without_inodes;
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
    entry_walk_counts walked;
    const usage_by_owner entries = entries_usage(opened.file, walked);
    usage_by_owner held;
    const std::string why = s.source.count_owner_usage(held);
    if (!why.empty()) {
        std::printf("%s: %s\n", usage_count_failure, why.c_str());
        note_command_failed();
        return;
    }
    usage_summary_record totals = list_differences(entries, held);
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

// diff: what differs, id by id, between the open file and another one, opened read-only.
#include <cstdio>
#include <string>

#include "command_table.hpp"
#include "other_file.hpp"
#include "record_sink.hpp"

namespace {

// Compares through the member pointers in compared_fields and stops at the first inequality. A
// member missing from that list can differ without the pair being reported.
bool same_fields(const quota_entry& a, const quota_entry& b) {
    for (const auto slot : compared_fields)
        if (a.*slot != b.*slot) return false;
    return true;
}

void diff_files(session& s, field_list fields) {
    std::size_t typed = 0;
    const entry_list other = other_file_entries(s, fields, 0, false, typed);
    // typed counts the leading fields that other_file_entries took, so fields[typed] is the first
    // one left over. Testing this before other.ok() reports a stray argument ahead of any failure
    // with the other file.
    if (fields.size() > typed) {
        print_with_field("Bad argument: ", fields[typed]);
        return;
    }
    if (!other.ok()) {
        print_text(other.failure);
        note_command_failed();
        return;
    }
    const entry_list open = open_file_entries(s);
    if (!open.ok()) {
        print_text(open.failure);
        note_command_failed();
        return;
    }
    const std::string name(fields[0]);
    if (const std::string why = type_mismatch(open, other, name); !why.empty()) {
        std::printf("Can't compare: %s\n", why.c_str());
        note_command_failed();
        return;
    }
    record_sink& out = records();
    difference_summary_record counts{0, 0, 0, 0, fields[0]};
    std::size_t i = 0, j = 0;
    // A merge of two lists, which relies on both being in ascending id order. With ids 1, 3 open
    // and 2, 3 in the other, 1 counts as only_open, 2 as only_other, and the 3s are compared. An
    // id held twice on one side and once on the other pairs once, and its second copy counts as
    // missing from the other file.
    while (i < open.entries.size() || j < other.entries.size()) {
        // A null pointer marks a list that has run out. The branches below test for null before
        // reading an id, and the loop condition rules out both being null.
        const quota_entry* a = i < open.entries.size() ? &open.entries[i] : nullptr;
        const quota_entry* b = j < other.entries.size() ? &other.entries[j] : nullptr;
        if (b == nullptr || (a != nullptr && a->id < b->id)) {
            out.entry_difference({static_cast<std::uint32_t>(a->id), a, nullptr, fields[0]});
            ++counts.only_open;
            ++i;
        } else if (a == nullptr || b->id < a->id) {
            out.entry_difference({static_cast<std::uint32_t>(b->id), nullptr, b, fields[0]});
            ++counts.only_other;
            ++j;
        } else {
            if (same_fields(*a, *b)) {
                ++counts.same;
            } else {
                out.entry_difference({static_cast<std::uint32_t>(a->id), a, b, fields[0]});
                ++counts.differ;
            }
            ++i;
            ++j;
        }
    }
    out.difference_summary(counts);
    // Differences and unreadable blocks are noted separately, since entries lost to an unreadable
    // block can make the counts incomplete even when nothing differs.
    if (counts.differ + counts.only_open + counts.only_other != 0) note_faults_found();
    if (open.unreadable || other.unreadable) note_command_failed();
}

// The bounds 1 and 2 make the loop refuse an empty field list, which lets diff_files index
// fields[0] unchecked.
constexpr command rows[] = {
    field_command("diff", "diff <other> [user|group|project] - compare the entries of two files",
                  1, 2, diff_files,
                  "Compares every entry that the kernel finds in the open file with those of the\n"
                  "quota file <other>, opened read-only: a line for each id that differs (each\n"
                  "field, limits first, the open file's value before the other's) and for each\n"
                  "id that one file lacks, then the counts. In a script, any difference makes\n"
                  "the exit status 4.\n"),
};

}  // namespace

std::span<const command> diff_commands() { return rows; }

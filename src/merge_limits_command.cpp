// merge-limits: the limits of another file (a quota file, an export, dump -j's lines), opened
// read-only, given to the open file as import gives them.
#include <cstdio>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "limit_changes.hpp"
#include "other_file.hpp"
#include "run_status.hpp"

namespace {

// Everything that can refuse the merge (a stray word, a file that can't be had, a type mismatch)
// is tested before apply_limit_changes, the one call here that is handed changes.
void merge_limits(session& s, field_list fields) {
    std::size_t typed = 0;
    // Comes ahead of the check of the remaining words because only this call learns, through
    // `typed`, whether the second field was a quota type. `typed` is set even when the file can't
    // be had.
    const entry_list from = other_file_entries(s, fields, 0, true, typed);
    bool dry = false;
    if (fields.size() > typed) {
        // With `f user dry`, `typed` is 2 and fields[2] must be "dry"; with `f dry` it is 1. `f x`
        // blames x, and `f dry x` blames x too, as the word after a valid "dry".
        if (fields[typed] != "dry" || fields.size() > typed + 1) {
            print_with_field("Bad argument: ", fields[fields[typed] != "dry" ? typed : typed + 1]);
            return;
        }
        dry = true;
    }
    if (!from.ok()) {
        print_text(from.failure);
        note_command_failed();
        return;
    }
    const std::string name(fields[0]);
    // An export has no type to compare, so the open file is walked only when the other file's
    // header gave one.
    if (from.type != nullptr) {
        const entry_list open = open_file_entries(s);
        if (const std::string why = type_mismatch(open, from, name); !why.empty()) {
            std::printf("Can't merge the limits: %s; nothing was written\n", why.c_str());
            note_command_failed();
            return;
        }
    }
    std::vector<limit_change> changes;
    changes.reserve(from.entries.size());
    for (const quota_entry& e : from.entries) changes.push_back(limits_from(e));
    const std::optional<limit_result> result = apply_limit_changes(s, changes, dry);
    if (result) print_limit_result(*result, false, true, dry);
    // Entries found around an unreadable block are still applied, but the command counts as failed
    // because some ids may be absent from the list.
    if (from.unreadable) note_command_failed();
    // Limits written whole from a file that was read whole mend what a check found.
    if (result && !dry && !from.unreadable) note_faults_corrected();
}

constexpr command rows[] = {
    field_command("merge-limits",
                  "merge-limits <from> [user|group|project] [dry] - take another file's limits", 1,
                  3, merge_limits,
                  "Gives every id of <from> (a quota file, an export, or the lines of dump -j,\n"
                  "opened read-only) its four limits there, and the grace times that its usage\n"
                  "there shows running, keeping the open file's usage; ids that the open file\n"
                  "lacks get an entry as set adds one. With dry it lists what would change and\n"
                  "writes nothing. The last line counts the ids changed, added and unchanged.\n"),
};

}  // namespace

std::span<const command> merge_limits_commands() { return rows; }

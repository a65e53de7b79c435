// report: a table of the entries for people, with each owner's name where the system resolves
// it, the space in human units and the state of each grace period.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "human_units.hpp"
#include "other_file.hpp"
#include "owner_report.hpp"
#include "record_sink.hpp"
#include "session.hpp"

namespace {

// The defaults filter nothing: a bare report covers ids 0 to 4294967295, both ends included.
struct report_request {
    bool over = false, limited = false;
    std::uint32_t first = 0, last = 4294967295u;
};

// An id as typed, quietly: nullopt past 32 bits or for anything but a number.
std::optional<std::uint32_t> quiet_id(std::string_view text) {
    // The bound is tested on the 64-bit value, before the cast: 4294967296 would otherwise narrow
    // to id 0.
    const std::optional<std::uint64_t> v = parse_unsigned_number(text);
    if (!v || *v > 4294967295u) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// "1000" or "1000-1999".
bool parse_range(std::string_view field, report_request& r) {
    // Without a dash, find gives npos and substr takes the whole field, so "1000" becomes the
    // range 1000 to 1000.
    const std::size_t dash = field.find('-');
    const std::optional<std::uint32_t> first = quiet_id(field.substr(0, dash));
    if (!first) return false;
    std::optional<std::uint32_t> last = first;
    if (dash != std::string_view::npos) last = quiet_id(field.substr(dash + 1));
    // A backward range such as 1999-1000 is refused; r is written only once both ends are good.
    if (!last || *last < *first) return false;
    r.first = *first;
    r.last = *last;
    return true;
}

// The words may come in any order, but each once: a second "over" or a second range falls through
// to "Bad argument". A leading digit marks a field as ids, so its errors read "Bad ids".
std::optional<report_request> parse_report_fields(field_list fields) {
    report_request r;
    bool range_seen = false;
    for (const std::string_view f : fields) {
        if (f == "over" && !r.over) {
            r.over = true;
        } else if (f == "limited" && !r.limited) {
            r.limited = true;
        } else if (!range_seen && !f.empty() && f[0] >= '0' && f[0] <= '9') {
            range_seen = true;
            if (!parse_range(f, r)) {
                print_with_field("Bad ids: ", f);
                return std::nullopt;
            }
        } else {
            print_with_field("Bad argument: ", f);
            return std::nullopt;
        }
    }
    return r;
}

bool has_limits(const quota_entry& e) {
    return e.block_soft_limit != 0 || e.block_hard_limit != 0 || e.inode_soft_limit != 0 ||
           e.inode_hard_limit != 0;
}

void report(session& s, field_list fields) {
    const std::optional<report_request> request = parse_report_fields(fields);
    if (!request) return;
    const entry_list open = open_file_entries(s);
    if (!open.ok()) {
        print_text(open.failure);
        note_command_failed();
        return;
    }
    // Taken once, so that every row's grace state is judged at the same moment.
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    record_sink& out = records();
    out.report_header();
    std::uint64_t listed = 0;
    for (const quota_entry& e : open.entries) {
        // The range ends at 4294967295 at most, so an id that passes here loses nothing in the
        // cast to 32 bits below.
        if (e.id < request->first || e.id > request->last) continue;
        const grace_state space = space_grace(e, now), inodes = inode_grace(e, now);
        // An entry is dropped only when space and inodes are both under; with limited typed too,
        // it must pass both filters.
        if (request->over && space.kind == grace_kind::under && inodes.kind == grace_kind::under)
            continue;
        if (request->limited && !has_limits(e)) continue;
        // Looked up after the filters, so skipped entries cost no name lookup.
        const std::string name = owner_name(open.type, static_cast<std::uint32_t>(e.id));
        out.report_row({e, name, space, inodes});
        ++listed;
    }
    out.report_summary(listed);
    // Unreadable parts don't stop the table: the rows found are still printed, and the command
    // then counts as failed.
    if (open.unreadable) note_command_failed();
}

constexpr command rows[] = {
    field_command("report", "report [over] [limited] [<ids>] - a table of usage and limits", 0, 3,
                  report,
                  "Lists every entry that the kernel finds, one line per id: its owner's name\n"
                  "where the system resolves it, the space used and its limits in human units,\n"
                  "the inodes used and their limits, and the state of each grace period.\n"
                  "over keeps the ids over a soft limit, limited those with limits, and <ids>\n"
                  "one id or a range (1000-1999).\n"),
};

}  // namespace

std::span<const command> report_commands() { return rows; }

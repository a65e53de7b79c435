// The check command: opens the file as the other commands that follow the tree do, runs
// the checks of quota_check and prints their findings.
#include "check_command.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "command_table.hpp"
#include "header_evidence.hpp"
#include "interrupts.hpp"
#include "output.hpp"
#include "quota_check.hpp"
#include "record_sink.hpp"
#include "tree_open.hpp"
#include "usage_compare.hpp"

namespace {

// Counts the findings, and notes what a script's exit status takes from them: faults found,
// and a block that could not be read, which leaves the check unfinished.
finding_totals total_findings(const check_report& report, std::size_t usage_warnings) {
    finding_totals totals;
    totals.warnings = usage_warnings;
    for (const check_finding& f : report.findings) {
        if (!f.folded)
            (kind_of(f.code).level == severity::fault ? totals.faults : totals.warnings) += 1;
        totals.unreachable += f.unreachable;
        totals.limited += f.limited;
        if (f.error != 0) note_command_failed();
    }
    if (!report.unreadable_blocks.empty()) note_command_failed();
    if (totals.faults > 0) note_faults_found();
    return totals;
}

// The file opened as the version that its data blocks show, for a header whose version is
// unknown; nullopt when they show none.
std::optional<opened_tree> open_as_the_entries_show(quota_source& source) {
    opened_tree opened = open_tree(source, {&entry_layouts[1], nullptr, header_use::checked});
    if (!opened.ok()) return std::nullopt;
    const header_evidence e =
        weigh_header(opened.file, opened.info.free_block, evidence_depth::sample);
    if (e.version == nullptr) return std::nullopt;
    opened.file.entries = e.version;
    return opened;
}

void report_findings(const check_report& report, const tree_file& file, bool everything,
                     std::span<const usage_difference> usage = {}) {
    const finding_totals totals = total_findings(report, usage.size());
    record_sink& out = records();
    for (const check_finding& f : report.findings) out.finding({f, file, everything});
    if (!usage.empty()) out.usage_warnings(usage, everything);
    out.check_summary({report.seen, totals, report.unreadable_blocks});
}

bool finds_faults(const check_report& report) {
    return std::any_of(report.findings.begin(), report.findings.end(), [](const check_finding& f) {
        return kind_of(f.code).level == severity::fault;
    });
}

// Under -t, when the file holds no fault (a file with faults wants repair, which writes the
// filesystem's usage): how the entries that the kernel finds differ from what the filesystem
// holds. Nothing where the filesystem's usage is not counted; a count that fails is said, and
// fails the command.
std::vector<usage_difference> usage_differences(quota_source& source, const check_report& report) {
    if (!source.holds_filesystem() || !source.usage_not_counted().empty() || finds_faults(report))
        return {};
    entry_walk_counts walked;
    const usage_by_owner entries = entries_usage(report.read_as, walked);
    usage_by_owner held;
    if (const std::string why = source.count_owner_usage(held); !why.empty()) {
        std::printf("%s: %s\n", usage_count_failure, why.c_str());
        note_command_failed();
        return {};
    }
    return compare_usage(entries, held);
}

constexpr command rows[] = {
    field_command("check",
                  "check [0|1] [all] - list every structural fault, at its block and byte", 0, 2,
                  check_file,
                  "Reads the whole file once and lists each fault and warning at the block and\n"
                  "byte where ww or wl mends it, then what it saw and the totals. The version of\n"
                  "the entries is the header's unless it is given. What one fault explains (the\n"
                  "blocks that a bad word hides) is listed with it; all lists those too.\n"),
};

constexpr std::string_view everything_word = "all";

}  // namespace

std::span<const command> check_commands() { return rows; }

void check_file(session& s, field_list fields) {
    const bool everything = !fields.empty() && fields.back() == everything_word;
    if (everything) fields = fields.first(fields.size() - 1);
    if (fields.size() > 1) return print_with_field("Bad field: ", fields[1]);
    const version_choice version = parse_version_field(fields, 0);
    if (!version.good) return;
    // The header is checked too when the version is typed.
    opened_tree opened = open_tree(s.source, {version.layout, nullptr, header_use::checked});
    // A version that cannot be known is a fault; unless the entries show theirs, the check
    // ends at the header.
    if (opened.failure.step == open_step::unknown_header) {
        const std::optional<opened_tree> shown = open_as_the_entries_show(s.source);
        if (!shown) {
            report_findings(check_header_alone(opened.failure.header, s.source.required_type()),
                            tree_file{0, 0, nullptr, 0, &s.source},
                            everything);
            return;
        }
        opened = *shown;
    }
    if (!opened.ok()) {
        print_open_failure(s.source, opened.failure, version_hint);
        return;
    }
    const check_input input{opened.file, *opened.header, opened.info, opened.size,
                            version.layout != nullptr};
    const check_report report = check_quota_file(input);
    // A walk that a signal stopped leaves blocks unreached that are not leaked: what the rules
    // made of it is not the file's state, and is not printed.
    if (interrupted()) return;
    const std::vector<usage_difference> usage = usage_differences(s.source, report);
    if (interrupted()) return;
    report_findings(report, report.read_as, everything, usage);
}

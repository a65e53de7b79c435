// The check command: opens the file as the other commands that follow the tree do, runs
// the checks of quota_check and prints their findings.
#include "check_command.hpp"

#include <cstdio>
#include <optional>

#include "command_table.hpp"
#include "header_evidence.hpp"
#include "interrupts.hpp"
#include "json_lines.hpp"
#include "output.hpp"
#include "quota_check.hpp"
#include "tree_open.hpp"

namespace {

// The findings that stand on their own counted by severity (one for each cause: what a fault
// explains is folded into it), and the ids that the kernel cannot reach.
struct finding_totals {
    unsigned long long faults = 0, warnings = 0, unreachable = 0, limited = 0;
};

// Counts the findings, and notes what a script's exit status takes from them: faults found,
// and a block that could not be read, which leaves the check unfinished.
finding_totals total_findings(const check_report& report) {
    finding_totals totals;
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

// Ascending blocks as runs, "6, 9 to 11": the first few runs, then how many blocks more.
std::string block_runs(const std::vector<std::uint32_t>& blocks) {
    constexpr std::size_t most_runs = 8;
    std::string out;
    std::size_t runs = 0, at = 0;
    for (; at < blocks.size() && runs < most_runs; ++runs) {
        std::size_t end = at + 1;
        while (end < blocks.size() && blocks[end] == blocks[end - 1] + 1) ++end;
        if (runs != 0) out += ", ";
        out += std::to_string(blocks[at]);
        if (end - at > 1) out += " to " + std::to_string(blocks[end - 1]);
        at = end;
    }
    if (at < blocks.size())
        out += format_text(", and %s more", count_of(blocks.size() - at, "block", "blocks").c_str());
    return out;
}

// What a fault explains is listed only when everything is asked for.
void print_report(const check_report& report, const tree_file& file, const finding_totals& totals,
                  bool everything) {
    for (const check_finding& f : report.findings)
        if (!f.folded || everything) std::printf("%s\n", finding_line(f, file).c_str());
    const check_counts& seen = report.seen;
    std::printf(
        "Seen: tree blocks %llu, %llu, %llu, %llu (levels 0 to 3); data blocks %llu; free "
        "blocks %llu; entries %llu\n",
        static_cast<unsigned long long>(seen.tree_blocks[0]),
        static_cast<unsigned long long>(seen.tree_blocks[1]),
        static_cast<unsigned long long>(seen.tree_blocks[2]),
        static_cast<unsigned long long>(seen.tree_blocks[3]),
        static_cast<unsigned long long>(seen.data_blocks),
        static_cast<unsigned long long>(seen.free_blocks),
        static_cast<unsigned long long>(seen.entries));
    std::printf("%s, %s", count_of(totals.faults, "fault", "faults").c_str(),
                count_of(totals.warnings, "warning", "warnings").c_str());
    if (totals.unreachable != 0)
        std::printf("; %s the kernel cannot reach, %llu of them with limits",
                    count_of(totals.unreachable, "id", "ids").c_str(), totals.limited);
    // A block that could not be read may hide anything: the check is not complete. Each is
    // named here, whether a finding names it or not.
    const std::vector<std::uint32_t>& unreadable = report.unreadable_blocks;
    if (!unreadable.empty())
        std::printf("; %s could not be read (%s)",
                    count_of(unreadable.size(), "block", "blocks").c_str(),
                    block_runs(unreadable).c_str());
    std::printf("\n");
}

// Under -j: one object per finding, those that a fault explains too, then the counts.
void print_report_json(const check_report& report, const tree_file& file,
                       const finding_totals& totals) {
    for (const check_finding& f : report.findings) {
        const finding_kind& kind = kind_of(f.code);
        json_object object("finding");
        object.text("kind", kind.level == severity::fault ? "fault" : "warning")
            .text("code", kind.name)
            .number("block", f.block)
            .number("byte", f.byte)
            .text("message", describe_finding(f, file) + describe_reach(f) + describe_fold(f));
        if (f.unreachable != 0)
            object.number("unreachable_ids", f.unreachable).number("with_limits", f.limited);
        if (f.hides != 0)
            object.number("hides_blocks", f.hides)
                .number("hides_first", f.hides_first)
                .number("hides_last", f.hides_last);
        if (f.folded) object.number("cause_block", f.cause_block).number("cause_byte", f.cause_byte);
        // The mend as the text form ends in it, without "; mend: ": the command to type.
        if (f.mend_width != 0) object.text("mend", mend_command(f));
        object.end();
    }
    const check_counts& seen = report.seen;
    json_object("summary")
        .numbers("tree_blocks", seen.tree_blocks)
        .number("data_blocks", seen.data_blocks)
        .number("free_blocks", seen.free_blocks)
        .number("entries", seen.entries)
        .number("faults", totals.faults)
        .number("warnings", totals.warnings)
        .number("unreachable_ids", totals.unreachable)
        .number("unreachable_with_limits", totals.limited)
        .end();
}

// The file opened as the version that its data blocks show, for a header whose version is
// unknown; nullopt when they show none.
std::optional<opened_tree> open_as_the_entries_show() {
    opened_tree opened = open_tree({&entry_layouts[1], nullptr, header_use::checked});
    if (!opened.ok()) return std::nullopt;
    const header_evidence e =
        weigh_header(opened.file, opened.info.free_block, evidence_depth::sample);
    if (e.version == nullptr) return std::nullopt;
    opened.file.entries = e.version;
    return opened;
}

void report_findings(const check_report& report, const tree_file& file, bool everything) {
    const finding_totals totals = total_findings(report);
    if (json_output())
        print_report_json(report, file, totals);
    else
        print_report(report, file, totals, everything);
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

void check_file(field_list fields) {
    const bool everything = !fields.empty() && fields.back() == everything_word;
    if (everything) fields = fields.first(fields.size() - 1);
    if (fields.size() > 1) return print_with_field("Bad field: ", fields[1]);
    const version_choice version = parse_version_field(fields, 0);
    if (!version.good) return;
    // The header is checked too when the version is typed.
    opened_tree opened = open_tree({version.layout, nullptr, header_use::checked});
    // A version that cannot be known is a fault; unless the entries show theirs, the check
    // ends at the header.
    if (opened.failure.step == open_step::unknown_header) {
        const std::optional<opened_tree> shown = open_as_the_entries_show();
        if (!shown) {
            report_findings(check_header_alone(opened.failure.header), tree_file{0, 0, nullptr},
                            everything);
            return;
        }
        opened = *shown;
    }
    if (!opened.ok()) {
        print_open_failure(opened.failure, version_hint);
        return;
    }
    const check_input input{opened.file, *opened.header, opened.info, opened.size,
                            version.layout != nullptr};
    const check_report report = check_quota_file(input);
    // A walk that a signal stopped leaves blocks unreached that are not leaked: what the rules
    // made of it is not the file's state, and is not printed.
    if (interrupted()) return;
    report_findings(report, report.read_as, everything);
}

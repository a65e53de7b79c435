// The check command: opens the file as the other commands that follow the tree do, runs
// the checks of quota_check and prints their findings.
#include "check_command.hpp"

#include <cstdio>

#include "command_table.hpp"
#include "interrupts.hpp"
#include "output.hpp"
#include "quota_check.hpp"
#include "tree_open.hpp"

namespace {

void print_report(const check_report& report, const tree_file& file) {
    unsigned long long faults = 0, warnings = 0;
    for (const check_finding& f : report.findings) {
        const severity level = kind_of(f.code).level;
        (level == severity::fault ? faults : warnings) += 1;
        // A block that could not be read leaves the check unfinished.
        if (f.error != 0) note_command_failed();
        const std::string_view word = severity_word(level);
        std::printf("%.*s at block %u byte %u: %s\n", static_cast<int>(word.size()), word.data(),
                    static_cast<unsigned>(f.block), static_cast<unsigned>(f.byte),
                    describe_finding(f, file).c_str());
    }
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
    if (faults > 0) note_faults_found();
    std::printf("%s, %s\n", count_of(faults, "fault", "faults").c_str(),
                count_of(warnings, "warning", "warnings").c_str());
}

constexpr command rows[] = {
    field_command("check", "check [0|1] - list every structural fault, at its block and byte", 0, 1,
                  check_file,
                  "Reads the whole file once and lists each fault and warning at the block and\n"
                  "byte where ww or wl mends it, then what it saw and the totals. The version of\n"
                  "the entries is the header's unless it is given.\n"),
};

}  // namespace

std::span<const command> check_commands() { return rows; }

void check_file(field_list fields) {
    const version_choice version = parse_version_field(fields, 0);
    if (!version.good) return;
    // The header is checked too when the version is typed.
    const opened_tree opened = open_tree({version.layout, nullptr, header_use::checked});
    // A version that cannot be known is a fault, and the check ends at the header.
    if (opened.failure.step == open_step::unknown_header) {
        print_report(check_header_alone(opened.failure.header), tree_file{0, 0, nullptr});
        return;
    }
    if (!opened.ok()) {
        print_open_failure(opened.failure, version_hint);
        return;
    }
    const check_input input{opened.file, *opened.header, opened.info};
    const check_report report = check_quota_file(input);
    // A walk that a signal stopped leaves blocks unreached that are not leaked: what the rules
    // made of it is not the file's state, and is not printed.
    if (interrupted()) return;
    print_report(report, input.file);
}

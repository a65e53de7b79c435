// The check command: opens the file as the other commands that follow the tree do, runs
// the checks of quota_check and prints their findings.
#include "check_command.hpp"

#include <cstdio>

#include "quota_check.hpp"

namespace {

void print_report(const check_report& report, const check_input& input) {
    std::uint64_t faults = 0, warnings = 0;
    for (const check_finding& f : report.findings) {
        const severity level = kind_of(f.code).level;
        (level == severity::fault ? faults : warnings) += 1;
        const std::string_view word = severity_word(level);
        std::printf("%.*s at block %u byte %u: %s\n", static_cast<int>(word.size()), word.data(),
                    static_cast<unsigned>(f.block), static_cast<unsigned>(f.byte),
                    describe_finding(f, input.file).c_str());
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
    std::printf("%llu faults, %llu warnings\n", static_cast<unsigned long long>(faults),
                static_cast<unsigned long long>(warnings));
}

}  // namespace

void check_file(arg_text text) {
    const std::optional<std::vector<std::string_view>> fields = counted_fields(text, 0, 1);
    if (!fields) return;
    const version_choice version = parse_version_field(*fields, 0);
    if (!version.good) return;
    // The header is checked too when the version is typed.
    tree_file_parts parts;
    parts.header_too = true;
    const std::optional<tree_file> file = open_tree(version.layout, &parts);
    if (!file) return;
    const check_input input{*file, *parts.header, parts.info};
    print_report(check_quota_file(input), input);
}

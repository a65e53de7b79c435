// report: the table's exact lines (names through the system's name service, human units, the
// grace periods' states), its filters, its records under -j, and its refusals.
#include <ctime>
#include <string>
#include <vector>

#include "quota_writer.hpp"
#include "transcript.hpp"

namespace {

// Builds small quota files in a scratch directory, runs one report command on each through -c with
// empty standard input, and compares the printed text and, for the table, the exit status. The
// table test feeds one three-entry file to a list of commands, whose expected outputs are put
// together from shared row strings. The record test builds its own file, because its grace times
// must be fixed numbers to appear in exact output.
tool_result run_on(const std::string& path, const std::string& command, bool json = false) {
    std::vector<std::string> args;
    if (json) args.push_back("-j");
    args.insert(args.end(), {"-c", command, path});
    return run_with_args(args, "");
}

// Id 0 (root, a name every system has) with usage alone; 3999999999, which no one is named,
// over both soft limits, its space grace running for 3 days and 2 hours more, its inode grace
// over; 3999999998 under its limits.
std::string report_file(std::uint64_t now) {
    quota_writer::entry root{0};
    root.curspace = 16384;
    root.curinodes = 3;
    quota_writer::entry over{3999999999u};
    over.bsoftlimit = 4;
    over.bhardlimit = 8;
    // Space is in bytes but block limits are in KiB: 5121 is over the soft limit of 4 * 1024 =
    // 4096 and under the hard limit of 8192. The odd byte also keeps the figure from shortening to
    // 5K.
    over.curspace = 5 * 1024 + 1;
    // The 2 spare hours keep the answer at "3 days left" although the tool reads the clock later
    // than the test does.
    over.btime = now + 3 * 86400 + 7200;
    over.isoftlimit = 2;
    over.curinodes = 3;
    over.itime = 1000;
    quota_writer::entry under{3999999998u};
    under.bsoftlimit = 1024;
    under.bhardlimit = 2 * 1024 * 1024;
    under.curspace = 1024 * 1024;
    under.curinodes = 1;
    under.isoftlimit = 1000;
    under.ihardlimit = 2000;
    return quota_writer::write({root, under, over}).bytes;
}

const std::string head =
    "ID/NAME             SPACE     SOFT     HARD   INODES     SOFT     HARD  GRACE\n";
const std::string root_row =
    "root                  16K        0        0        3        0        0\n";
// Space units step by 1024 and inode units by 1000: a hard limit of 2 * 1024 * 1024 KiB prints as
// 2G, an inode limit of 2000 as 2k.
const std::string under_row =
    "3999999998             1M       1M       2G        1       1k       2k\n";
const std::string over_row =
    "3999999999           5121       4K       8K        3        2        0  space: over soft "
    "limit, 3 days left; inodes: grace expired\n";

TEST(report, table_filters_and_refusals) {
    scratch_dir dir;
    const auto path = dir.path("quota");
    write_file(path, report_file(static_cast<std::uint64_t>(std::time(nullptr))));
    struct row {
        std::string command, out;
        int status;
    };
    // 4294967295 is accepted as the end of a range, while 4294967296 no longer fits in 32 bits and
    // is refused.
    const std::vector<row> rows = {
        {"report", head + root_row + under_row + over_row + "3 ids listed\n", 0},
        {"report over", head + over_row + "1 id listed\n", 0},
        {"report limited 3999999998-4294967295", head + under_row + over_row + "2 ids listed\n", 0},
        {"report 0", head + root_row + "1 id listed\n", 0},
        {"report 5-1", "Bad ids: 5-1\n", 8},
        {"report 4294967296", "Bad ids: 4294967296\n", 8},
        {"report over over", "Bad argument: over\n", 8},
        {"report everything", "Bad argument: everything\n", 8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        const tool_result t = run_on(path.string(), r.command);
        EXPECT_EQ(t.out, r.out);
        EXPECT_EQ(t.status, r.status);
    }
}

TEST(report, records_with_raw_numbers) {
    scratch_dir dir;
    const auto path = dir.path("quota");
    quota_writer::entry e{3999999999u};
    e.bsoftlimit = 4;
    e.curspace = 8192;
    e.isoftlimit = 1;
    e.curinodes = 2;
    // A time long past gives "expired" with 0 left; itime stays 0, so the inodes, 2 against a soft
    // limit of 1, are just "over".
    e.btime = 1000;
    quota_writer::entry root{0};
    root.curinodes = 1;
    write_file(path, quota_writer::write({root, e}).bytes);
    const tool_result t = run_on(path.string(), "report over", true);
    EXPECT_EQ(t.out,
              "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n"
              "{\"command\":\"report\",\"type\":\"report\",\"id\":3999999999,\"name\":null,"
              "\"curspace\":8192,\"bsoftlimit\":4,\"bhardlimit\":0,\"curinodes\":2,"
              "\"isoftlimit\":1,\"ihardlimit\":0,\"btime\":1000,\"itime\":0,\"space_grace\":"
              "\"expired\",\"space_grace_left\":0,\"inode_grace\":\"over\",\"inode_grace_left\":0}\n"
              "{\"command\":\"report\",\"type\":\"summary\",\"ids\":1}\n");
    // Id 0 has no limits and is missing from the records above, so a second run shows a name that
    // is not null.
    const tool_result all = run_on(path.string(), "report 0", true);
    EXPECT_NE(all.out.find("\"id\":0,\"name\":\"root\","), std::string::npos) << all.out;
}

}  // namespace

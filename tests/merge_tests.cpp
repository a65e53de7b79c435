// diff and merge-limits on pairs of plain files of the tests' own writer (both versions,
// sparse 32-bit ids): diff's exact lines and records both ways, merge-limits from a quota
// file as import does from its export, dry runs, and the refusals, which leave the file as
// it was.
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "quota_writer.hpp"
#include "transcript.hpp"

namespace {

// Each entry gets the same hard limit of 100 and the same single inode, so two entries for one id
// can differ only in bsoftlimit and curspace. That is why the diff expectations below name just
// those two fields.
quota_writer::entry entry_of(std::uint32_t id, std::uint64_t bsoft, std::uint64_t space) {
    quota_writer::entry e{id};
    e.bsoftlimit = bsoft;
    e.bhardlimit = 100;
    e.curspace = space;
    e.curinodes = 1;
    return e;
}

// Returns the bytes of a complete quota file and leaves writing them to disk to the caller, so a
// test can also use the result as the exact contents it expects after a command.
std::string file_of(std::vector<quota_writer::entry> entries, int version,
                    std::uint32_t magic = quota_writer::user_magic) {
    quota_writer::options how;
    how.version = version;
    how.magic = magic;
    return quota_writer::write(std::move(entries), how).bytes;
}

// Format versions of the two files in a pair; they vary independently, so a diff across versions
// is covered too.
struct versions {
    int left, right;
};

class diff_pairs : public testing::TestWithParam<versions> {};

// Ids 1 (only on the left), 70000 (the same), 2147483648 (other limit and usage) and
// 4294967294 (only on the right), read each way.
TEST_P(diff_pairs, every_difference_both_ways) {
    const versions v = GetParam();
    scratch_dir dir;
    const auto left = dir.path("left"), right = dir.path("right");
    write_file(left, file_of({entry_of(1, 5, 1024), entry_of(70000, 7, 2048),
                              entry_of(2147483648u, 9, 4096)},
                             v.left));
    write_file(right, file_of({entry_of(70000, 7, 2048), entry_of(2147483648u, 11, 5120),
                               entry_of(4294967294u, 3, 0)},
                              v.right));
    // Kept to show at the end that three diffs, with this file as the open one, the other one and
    // both, changed none of its bytes.
    const std::string before = read_file(left);
    const tool_result r = run_commands_on(left.string(), {"diff " + right.string()});
    // Lines come in ascending id order, with ids above 2147483647 compared and printed as
    // unsigned. The text form puts both changed fields of an id on one line, and id 70000 appears
    // only in the count of equal ids.
    EXPECT_EQ(r.out, "ID 1: only in the open file\n"
                     "ID 2147483648: bsoftlimit 9 -> 11, curspace 4096 -> 5120\n"
                     "ID 4294967294: only in " + right.string() + "\n"
                     "1 id differs, 1 only in the open file, 1 only in " + right.string() +
                         ", 1 the same\n");
    // Status 4 means that differences were found; the comparison of the file with itself below
    // ends with 0.
    EXPECT_EQ(r.status, 4);
    // The roles swap here: the right file is open, so id 1 is now only in "other" and bsoftlimit
    // reads open 11, other 9. The JSON form gives each differing field its own record, so id
    // 2147483648 has two.
    const tool_result back = run_commands_on(right.string(), {"diff " + left.string()}, true);
    EXPECT_EQ(back.out,
              "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n"
              "{\"command\":\"diff\",\"type\":\"only_in\",\"id\":1,\"file\":\"other\"}\n"
              "{\"command\":\"diff\",\"type\":\"difference\",\"id\":2147483648,\"field\":\"bsoftlimit\",\"open\":11,\"other\":9}\n"
              "{\"command\":\"diff\",\"type\":\"difference\",\"id\":2147483648,\"field\":\"curspace\",\"open\":5120,\"other\":4096}\n"
              "{\"command\":\"diff\",\"type\":\"only_in\",\"id\":4294967294,\"file\":\"open\"}\n"
              "{\"command\":\"diff\",\"type\":\"summary\",\"differ\":1,\"only_in_open\":1,\"only_in_other\":1,\"same\":1}\n");
    EXPECT_EQ(back.status, 4);
    const tool_result same = run_commands_on(left.string(), {"diff " + left.string()});
    EXPECT_EQ(same.out, "0 ids differ, 0 only in the open file, 0 only in " + left.string() +
                            ", 3 the same\n");
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(read_file(left), before);
}

INSTANTIATE_TEST_SUITE_P(versions, diff_pairs,
                         testing::Values(versions{1, 1}, versions{0, 0}, versions{0, 1},
                                         versions{1, 0}),
                         [](const testing::TestParamInfo<versions>& row) {
                             // Gives names such as v0_v1, made only of letters, digits and
                             // underscores as googletest requires.
                             return "v" + std::to_string(row.param.left) + "_v" +
                                    std::to_string(row.param.right);
                         });

// merge-limits from a quota file gives what import gives from its export; dry writes nothing.
TEST(merge_limits, from_a_quota_file_and_dry) {
    scratch_dir dir;
    const auto open = dir.path("open"), from = dir.path("from");
    write_file(open, file_of({entry_of(5, 0, 9216), entry_of(70000, 0, 2048)}, 1));
    // Usage here is deliberately 0 where the open file has 9216 and 2048. Id 70000 has equal
    // limits in both files, so it must count as unchanged although its usage differs.
    write_file(from, file_of({entry_of(5, 8, 0), entry_of(70000, 0, 0), entry_of(4294967294u, 3, 0)}, 0));
    const std::string before = read_file(open);
    const tool_result dry = run_commands_on(open.string(), {"merge-limits " + from.string() + " dry"});
    EXPECT_EQ(dry.out, "ID 5: bsoftlimit 0 -> 8 (block 5 slot 0)\n"
                       "ID 4294967294: bsoftlimit 0 -> 3, bhardlimit 0 -> 100 (new entry at block "
                       "5 slot 2)\n"
                       "1 changed, 1 added, 1 unchanged (dry run: nothing was written)\n");
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(read_file(open), before);
    const tool_result r = run_commands_on(open.string(), {"merge-limits " + from.string()});
    // The real run must print the same lines as the dry one, less the note in brackets. The search
    // includes the word dry because earlier lines also contain " (".
    EXPECT_EQ(r.out, dry.out.substr(0, dry.out.find(" (dry")) + "\n");
    // Limits come from the other file and usage stays that of the open one: id 5 ends with
    // bsoftlimit 8 and its old 9216 bytes.
    quota_writer::entry five = entry_of(5, 8, 9216), far = entry_of(70000, 0, 2048),
                        last = entry_of(4294967294u, 3, 0);
    // An id added by the merge brings no usage along, so the inode that entry_of sets has to be
    // cleared.
    last.curinodes = 0;
    // Compares the whole file, so the version stays 1 although the source was version 0, and the
    // new entry must sit where the writer itself would put it.
    EXPECT_EQ(read_file(open), file_of({five, far, last}, 1));
    EXPECT_EQ(run_commands_on(open.string(), {"check"}).status, 0);
    // Merging the same limits a second time finds nothing left to do.
    const tool_result again = run_commands_on(open.string(), {"merge-limits " + from.string()});
    EXPECT_EQ(again.out, "0 changed, 0 added, 3 unchanged\n");
}

TEST(merge_limits, refusals_leave_the_file_unchanged) {
    scratch_dir dir;
    const auto open = dir.path("open"), group = dir.path("group"), junk = dir.path("junk");
    const std::string bytes = file_of({entry_of(5, 0, 9216)}, 1);
    write_file(open, bytes);
    write_file(group, file_of({entry_of(5, 8, 0)}, 1, quota_writer::group_magic));
    write_file(junk, "not quota\n");
    struct row {
        std::string command, out;
    };
    // Nothing is created at this path, so opening it fails.
    const std::string missing = dir.path("missing").string();
    const std::vector<row> rows = {
        {"merge-limits " + group.string(),
         "Can't merge the limits: " + group.string() +
             " holds group quota, the open file user quota; nothing was written\n"},
        {"diff " + group.string(),
         "Can't compare: " + group.string() + " holds group quota, the open file user quota\n"},
        {"merge-limits " + junk.string(),
         "Can't read " + junk.string() +
             ": neither a quota file nor an export: line 1: neither an export's header (id, "
             "bsoftlimit, ... parted by tabs) nor a line of dump -j\n"},
        {"diff " + junk.string(),
         "Can't read " + junk.string() +
             ": it is not a quota file (its header names no quota type and version)\n"},
        {"diff " + missing, "Can't open given file: No such file or directory\n"},
        {"merge-limits " + group.string() + " wet", "Bad argument: wet\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        const tool_result t = run_commands_on(open.string(), {r.command});
        EXPECT_EQ(t.out, r.out);
        // A refusal ends with 8, which a script can tell from the 4 of a diff that found
        // differences.
        EXPECT_EQ(t.status, 8);
        // Checked after every row, since all rows share one open file and each must start from the
        // same bytes.
        EXPECT_EQ(read_file(open), bytes);
    }
}

}  // namespace

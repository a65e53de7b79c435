// limit, export and import: the exact answers, the bytes of the file afterwards (an entry
// added as set adds it), the round trip of an export through import on pairs of files of the
// tests' own writer (both versions, sparse 32-bit ids), and the refusals, which leave the
// file as it was.
#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "quota_writer.hpp"
#include "transcript.hpp"

namespace {

const std::string& sample = sample_bytes();

// In the sample, id 1000's entry is slot 2 of block 7: ihard at byte 8 of it, isoft 16,
// bhard 32, bsoft 40 (version 1, 8 bytes each). It has no limits.
constexpr std::size_t entry_1000 = 7 * 1024 + 160;

std::string with_limits(std::string file, std::size_t entry, std::uint64_t bsoft,
                        std::uint64_t bhard, std::uint64_t isoft, std::uint64_t ihard) {
    quota_writer::store(file, entry + 40, 8, bsoft);
    quota_writer::store(file, entry + 32, 8, bhard);
    quota_writer::store(file, entry + 16, 8, isoft);
    quota_writer::store(file, entry + 8, 8, ihard);
    return file;
}

std::string version_0_file() {
    quota_writer::options v0;
    v0.version = 0;
    return quota_writer::write(marked_range(1, 5), v0).bytes;
}

class limit_command : public testing::TestWithParam<transcript> {};
TEST_P(limit_command, transcript) { expect_transcript(GetParam()); }

const std::string no_write = "; nothing was written\n";

INSTANTIATE_TEST_SUITE_P(
    limits, limit_command,
    testing::Values(
        writing_session("four_limits_in_units", sample, "limit 1000 1G 2G 1k 2k\n",
                        {"ID 1000: bsoftlimit 0 -> 1048576, bhardlimit 0 -> 2097152, isoftlimit "
                         "0 -> 1000, ihardlimit 0 -> 2000 (block 7 slot 2)\n"},
                        with_limits(sample, entry_1000, 1048576, 2097152, 1000, 2000)),
        writing_session("dash_keeps_a_limit", sample,
                        "limit 1000 1 2 3 4\nlimit 1000 - 0x10 - 7\nlimit 1000 - - - -\n",
                        {"ID 1000: bsoftlimit 0 -> 1, bhardlimit 0 -> 2, isoftlimit 0 -> 3, "
                         "ihardlimit 0 -> 4 (block 7 slot 2)\n",
                         "ID 1000: bhardlimit 2 -> 16, ihardlimit 4 -> 7 (block 7 slot 2)\n",
                         "ID 1000: unchanged (block 7 slot 2)\n"},
                        with_limits(sample, entry_1000, 1, 16, 3, 7)),
        writing_session("no_entry_and_no_limits", sample, "limit 77 0 - 0 -\n",
                        {"ID 77: no entry, and no limits to give it\n"}),
        // Refusals: the file as it was.
        writing_session("fraction", sample, "limit 1000 1.5G 0 0 0\n", {"Bad value: 1.5G\n"}),
        writing_session("space_unit_on_inodes", sample, "limit 1000 0 0 3K 0\n",
                        {"Bad value: 3K\n"}),
        writing_session("inode_unit_on_space", sample, "limit 1000 0 2k 0 0\n",
                        {"Bad value: 2k\n"}),
        writing_session("id_past_32_bits", sample, "limit 4294967296 1 1 1 1\n",
                        {"Bad id: 4294967296\n"}),
        writing_session("unit_on_the_id", sample, "limit 1K 1 1 1 1\n", {"Bad id: 1K\n"}),
        writing_session("reserved_id", sample, "limit 4294967295 1 1 1 1\n",
                        {"Can't give the limits: can't add an entry for id 4294967295: the "
                         "kernel never reaches id 4294967295 (it reserves it)" +
                         no_write}),
        writing_session("wider_than_version_0", version_0_file(), "limit 3 4T - - -\n",
                        {"Can't give the limits: id 3: bsoftlimit 4294967296 does not fit a "
                         "version 0 entry" +
                         no_write}),
        writing_session("too_few_fields", sample, "limit 1000 1 2 3\n",
                        {"Bad number of arguments.\n"}),
        transcript{"read_only", {"-r", "{file}"}, "limit 1000 1 2 3 4\nq\n", sample,
                   served({"Can't write the file: Bad file descriptor\n", ""}), "", 0}),
    case_name);

// An entry added by limit is the entry that set adds, field after field.
TEST(limit, new_entry_is_the_one_set_adds) {
    scratch_dir dir;
    const auto by_limit = dir.path("limit"), by_set = dir.path("set");
    write_file(by_limit, sample);
    write_file(by_set, sample);
    const tool_result l = run_commands_on(by_limit.string(), {"limit 77777 4M 8M 10 20"});
    EXPECT_EQ(l.out,
              "ID 77777: bsoftlimit 0 -> 4096, bhardlimit 0 -> 8192, isoftlimit 0 -> 10, "
              "ihardlimit 0 -> 20 (new entry at block 11 slot 10)\n");
    EXPECT_EQ(l.status, 0);
    const tool_result s = run_commands_on(by_set.string(),
                                 {"set 77777 bsoftlimit 4096", "set 77777 bhardlimit 8192",
                                  "set 77777 isoftlimit 10", "set 77777 ihardlimit 20"});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(read_file(by_limit), read_file(by_set));
    const tool_result j = run_commands_on(by_set.string(), {"limit 77777 - 16M - -"}, true);
    EXPECT_EQ(j.out,
              "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n"
              "{\"command\":\"limit\",\"type\":\"limit\",\"id\":77777,\"added\":false,\"block\":"
              "11,\"slot\":10,\"changes\":[{\"field\":\"bhardlimit\",\"before\":8192,\"after\":"
              "16384}]}\n");
}

// A pair of files of the same ids: `limited` has limits and running grace times, `plain`
// only the usage; `extra` ids are in `limited` alone.
struct file_pair {
    const char* name;
    int version;
    std::vector<std::uint32_t> ids, extra;
};

quota_writer::entry limited_entry(std::uint32_t id) {
    quota_writer::entry e{id};
    e.bsoftlimit = id % 2 == 1 ? 4 : 5;  // 5 KiB in use: over it for odd ids only
    e.bhardlimit = 100 + id % 11;
    e.isoftlimit = 2;
    e.ihardlimit = 9;
    e.curspace = 5 * 1024;
    e.curinodes = 3;  // over the inode soft limit: the inode grace runs
    e.btime = 1800000000 + id % 5;
    e.itime = 1800000100;
    return e;
}

// The plain entry after the import: the limits, and the grace times that ran.
quota_writer::entry merged_entry(std::uint32_t id) {
    quota_writer::entry e = limited_entry(id);
    if (id % 2 == 0) e.btime = 0;
    return e;
}

quota_writer::entry plain_entry(std::uint32_t id) {
    quota_writer::entry e{id};
    e.curspace = 5 * 1024;
    e.curinodes = 3;
    return e;
}

std::string written_file(const std::vector<std::uint32_t>& ids, int version,
                         quota_writer::entry (*make)(std::uint32_t)) {
    std::vector<quota_writer::entry> entries;
    for (const std::uint32_t id : ids) entries.push_back(make(id));
    quota_writer::options how;
    how.version = version;
    return quota_writer::write(entries, how).bytes;
}

class export_import : public testing::TestWithParam<file_pair> {};

std::string export_of(std::vector<quota_writer::entry> entries) {
    std::string text =
        "id\tbsoftlimit\tbhardlimit\tisoftlimit\tihardlimit\tcurspace\tcurinodes\tbtime\titime\n";
    std::sort(entries.begin(), entries.end(),
              [](const quota_writer::entry& a, const quota_writer::entry& b) { return a.id < b.id; });
    for (const quota_writer::entry& e : entries) {
        for (const std::uint64_t v : {std::uint64_t(e.id), e.bsoftlimit, e.bhardlimit,
                                      e.isoftlimit, e.ihardlimit, e.curspace, e.curinodes, e.btime})
            text += std::to_string(v) + "\t";
        text += std::to_string(e.itime) + "\n";
    }
    return text;
}

std::string export_of(const std::vector<std::uint32_t>& ids,
                      quota_writer::entry (*make)(std::uint32_t)) {
    std::vector<quota_writer::entry> entries;
    for (const std::uint32_t id : ids) entries.push_back(make(id));
    return export_of(entries);
}

// The plain file after the import: its usage, the limited file's limits and the grace times
// that ran there; the ids that it lacked, added with no usage.
std::string merged_export(const file_pair& p) {
    std::vector<quota_writer::entry> entries;
    for (const std::uint32_t id : p.ids) entries.push_back(merged_entry(id));
    for (const std::uint32_t id : p.extra) {
        quota_writer::entry e = merged_entry(id);
        e.curspace = e.curinodes = 0;
        entries.push_back(e);
    }
    return export_of(entries);
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// export of the limited file, imported into the plain one: the limits, the grace times that
// ran, the usage as it was; the very bytes that the writer makes of them where the ids are
// the same.
TEST_P(export_import, round_trip) {
    const file_pair& p = GetParam();
    scratch_dir dir;
    std::vector<std::uint32_t> all = p.ids;
    all.insert(all.end(), p.extra.begin(), p.extra.end());
    const auto limited = dir.path("limited"), plain = dir.path("plain"),
               exported = dir.path("limits.tsv");
    write_file(limited, written_file(all, p.version, limited_entry));
    write_file(plain, written_file(p.ids, p.version, plain_entry));
    const tool_result e = run_commands_on(limited.string(), {"export " + exported.string()});
    EXPECT_EQ(e.out, std::to_string(all.size()) + " entries exported to " + exported.string() +
                         "\n");
    EXPECT_EQ(read_file(exported), export_of(all, limited_entry));

    const tool_result i = run_commands_on(plain.string(), {"import " + exported.string()});
    EXPECT_EQ(i.status, 0) << i.out;
    EXPECT_TRUE(ends_with(i.out, std::to_string(p.ids.size()) + " changed, " +
                                     std::to_string(p.extra.size()) + " added, 0 unchanged\n"))
        << i.out;
    if (p.extra.empty()) {
        EXPECT_EQ(read_file(plain), written_file(all, p.version, merged_entry));
    }
    EXPECT_EQ(run_commands_on(plain.string(), {"export"}).out, merged_export(p));
    EXPECT_EQ(run_commands_on(plain.string(), {"check"}).status, 0);
    // Once more: nothing to change, nothing written.
    const std::string before = read_file(plain);
    const tool_result twice = run_commands_on(plain.string(), {"import " + exported.string()});
    EXPECT_EQ(twice.out, "0 changed, 0 added, " + std::to_string(all.size()) + " unchanged\n");
    EXPECT_EQ(read_file(plain), before);
}

// dump -j's lines do as well as an export.
TEST_P(export_import, from_dump_json_lines) {
    const file_pair& p = GetParam();
    scratch_dir dir;
    std::vector<std::uint32_t> all = p.ids;
    all.insert(all.end(), p.extra.begin(), p.extra.end());
    const auto limited = dir.path("limited"), plain = dir.path("plain"),
               lines = dir.path("dump.jsonl");
    write_file(limited, written_file(all, p.version, limited_entry));
    write_file(plain, written_file(p.ids, p.version, plain_entry));
    write_file(lines, run_commands_on(limited.string(), {"dump"}, true).out);
    const tool_result i = run_commands_on(plain.string(), {"import " + lines.string()});
    EXPECT_EQ(i.status, 0) << i.out;
    EXPECT_EQ(run_commands_on(plain.string(), {"export"}).out, merged_export(p));
}

std::vector<std::uint32_t> spread_ids() {
    return {0, 1, 999, 70000, 16777216, 2147483648u, 4294967294u};
}

INSTANTIATE_TEST_SUITE_P(
    pairs, export_import,
    testing::Values(file_pair{"version_1_same_ids", 1, count_up(1, 40), {}},
                    file_pair{"version_0_same_ids", 0, count_up(1, 40), {}},
                    file_pair{"version_1_sparse_32_bit_ids", 1, spread_ids(), {}},
                    file_pair{"version_0_sparse_32_bit_ids", 0, spread_ids(), {}},
                    file_pair{"version_1_ids_added", 1, count_up(1, 20), {50, 3000000000u}},
                    file_pair{"version_0_ids_added", 0, {5}, count_up(6, 60)}),
    [](const testing::TestParamInfo<file_pair>& row) { return std::string(row.param.name); });

// Every bad line refuses the whole file, with its number, and the file stays as it was.
TEST(import, refusals_leave_the_file_unchanged) {
    const std::string header =
        "id\tbsoftlimit\tbhardlimit\tisoftlimit\tihardlimit\tcurspace\tcurinodes\tbtime\titime\n";
    const std::string good = "1000\t1\t2\t3\t4\t0\t0\t0\t0\n";
    struct row {
        const char* name;
        std::string text, why;
    };
    const std::vector<row> rows = {
        {"no_header", good, "line 1: neither an export's header (id, bsoftlimit, ... parted by "
                            "tabs) nor a line of dump -j"},
        {"empty", "", "the file is empty: not an export"},
        {"few_fields", header + good + "1001\t1\t2\n", "line 3: 3 fields, not 9"},
        {"many_fields", header + "1001\t1\t2\t3\t4\t5\t6\t7\t8\t9\n", "line 2: 10 fields, not 9"},
        {"id_past_32_bits", header + "4294967296\t1\t2\t3\t4\t0\t0\t0\t0\n",
         "line 2: bad id \"4294967296\": ids are at most 4294967295"},
        {"unit_on_the_id", header + "1K\t1\t2\t3\t4\t0\t0\t0\t0\n", "line 2: bad id \"1K\""},
        {"unit_on_a_time", header + good + "7\t1\t2\t3\t4\t0\t0\t7d\t0\n",
         "line 3: bad btime \"7d\""},
        {"space_unit_on_inodes", header + "7\t1\t2\t3K\t4\t0\t0\t0\t0\n",
         "line 2: bad isoftlimit \"3K\""},
        {"an_id_twice", header + good + "\n" + good, "line 4: id 1000 again (first on line 2)"},
        {"not_json", "{\"type\":\"entry\",\"id\":1\n", "line 1: not a JSON object"},
        {"json_entry_without_a_field",
         "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n{\"command\":\"dump\",\"type\":"
         "\"entry\",\"block\":5,\"slot\":0,\"misplaced\":false,\"id\":1,\"bhardlimit\":1}\n",
         "line 2: an entry without bsoftlimit"},
    };
    scratch_dir dir;
    const auto quota = dir.path("quota"), limits = dir.path("limits");
    write_file(quota, sample);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(limits, r.text);
        const tool_result i = run_commands_on(quota.string(), {"import " + limits.string()});
        EXPECT_EQ(i.out, "Can't import: " + r.why + no_write);
        EXPECT_EQ(i.status, 8);
        EXPECT_EQ(read_file(quota), sample);
    }
    // Units where the fields take them, a "\r" at the line ends and empty lines are good.
    write_file(limits, header + "\r\n\n1000\t1G\t2G\t1k\t2k\t0\t0\t0\t0\r\n");
    const tool_result i = run_commands_on(quota.string(), {"import " + limits.string()});
    EXPECT_EQ(i.out,
              "ID 1000: bsoftlimit 0 -> 1048576, bhardlimit 0 -> 2097152, isoftlimit 0 -> 1000, "
              "ihardlimit 0 -> 2000 (block 7 slot 2)\n1 changed, 0 added, 0 unchanged\n");
}

TEST(export_, into_a_file_that_exists_is_refused) {
    scratch_dir dir;
    const auto quota = dir.path("quota"), there = dir.path("there");
    write_file(quota, sample);
    write_file(there, "keep");
    const tool_result e = run_commands_on(quota.string(), {"export " + there.string()});
    EXPECT_EQ(e.out, "Can't create the export file: File exists; nothing was exported\n");
    EXPECT_EQ(e.status, 8);
    EXPECT_EQ(read_file(there), "keep");
}

}  // namespace

// convert: the shipped sample to version 0 and back, which gives e2fsprogs' own bytes again;
// files of the tests' own writer with ids past 2^31, a group type and grace times and flags
// of their own, both ways; the refusal of values that a version 0 entry can't hold and their
// clamp; and the other refusals. Each with its exact answer and status, and the files that it
// leaves. (The damaged files that rebuild keeps entries of, salvage included, are converted
// in rebuild_tests.)
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "quota_writer.hpp"
#include "tool_runner.hpp"
#include "transcript.hpp"

namespace {

const std::string& sample = sample_bytes();
const std::string sample_counts =
    "38 entries written in 18 blocks, 0 left out; 0 salvaged from 0 blocks that the tree does not "
    "reach\n";

// tallyprobe -r with each of `commands` as a -c, on `file`.
tool_result run_commands(const std::string& file, const std::vector<std::string>& commands,
                         bool json = false) {
    tool_run how;
    how.argv = {"tallyprobe", "-r"};
    if (json) how.argv.push_back("-j");
    for (const std::string& c : commands) how.argv.insert(how.argv.end(), {"-c", c});
    how.argv.push_back(file);
    return run_tool(how);
}

// The lines of dump without their "block B slot S: ", which differ between the versions.
std::vector<std::string> dumped_entries(const std::string& file) {
    const tool_result r = run_commands(file, {"dump"});
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        const std::size_t id = line.find("ID: ");
        lines.push_back(id == std::string::npos ? line : line.substr(id));
        at = end + 1;
    }
    return lines;
}

TEST(convert, sample_to_version_0_and_back_gives_its_bytes) {
    scratch_dir dir;
    const std::string original = dir.path("sample").string(), v0 = dir.path("v0").string(),
                      back = dir.path("back").string();
    write_file(original, sample);
    const tool_result to_0 = run_commands(original, {"convert " + v0 + " 0"});
    EXPECT_EQ(to_0.out, sample_counts);
    EXPECT_EQ(to_0.err, "");
    EXPECT_EQ(to_0.status, 0);
    EXPECT_EQ(read_file(original), sample);

    const tool_result looked = run_commands(v0, {"ph", "pi", "check"});
    EXPECT_EQ(looked.out,
              "Magic: 0xd9c01f11 (user)\nVersion: 0 (48-byte entries, 21 per block)\n"
              "Flags: 00000000\nBlocks: 18 = 12\nFree block: 0\nFree entry: 8\nBGrace: 604800\n"
              "IGrace: 604800\n"
              "Seen: tree blocks 1, 1, 1, 12 (levels 0 to 3); data blocks 2; free blocks 0; "
              "entries 38\n0 faults, 0 warnings\n");
    EXPECT_EQ(looked.status, 0);
    EXPECT_EQ(dumped_entries(v0), dumped_entries(original));

    const tool_result to_1 = run_commands(v0, {"convert " + back + " 1"});
    EXPECT_EQ(to_1.out,
              "38 entries written in 19 blocks, 0 left out; 0 salvaged from 0 blocks that the "
              "tree does not reach\n");
    EXPECT_EQ(to_1.status, 0);
    EXPECT_TRUE(read_file(back) == sample) << "the sample's bytes, as e2fsprogs wrote them";
}

// Ids that version 0 prints signed, in a group file whose grace times and flags are its own:
// each version converts to exactly what the tests' writer makes of the entries in the other.
TEST(convert, ids_past_2_31_and_the_header_kept_both_ways) {
    const std::vector<quota_writer::entry> entries =
        marked_ids({0, 1, 2147483647, 2147483648u, 2147483649u, 4294967294u});
    const auto file_of = [&entries](int version) {
        quota_writer::options how;
        how.version = version;
        how.magic = quota_writer::group_magic;
        how.block_grace = 3600;
        how.inode_grace = 86400;
        std::string bytes = quota_writer::write(entries, how).bytes;
        quota_writer::store(bytes, 16, 4, 1);  // flags
        return bytes;
    };
    for (const int from : {0, 1}) {
        SCOPED_TRACE(from);
        scratch_dir dir;
        const std::string source = dir.path("source").string(), out = dir.path("out").string();
        write_file(source, file_of(from));
        const tool_result r =
            run_commands(source, {"convert " + out + " " + std::to_string(1 - from)});
        EXPECT_EQ(r.out,
                  "6 entries written in 15 blocks, 0 left out; 0 salvaged from 0 blocks that "
                  "the tree does not reach\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(out) == file_of(1 - from));
    }
}

// The sample with values past 32 bits: id 1000's entry (block 7 byte 160) and id 1001's
// (byte 232), bhardlimit 32 bytes in, isoftlimit 16, bsoftlimit 40.
std::string with_wide_values() {
    std::string bytes = sample;
    quota_writer::store(bytes, 7 * 1024 + 160 + 32, 8, 1099511627776u);
    quota_writer::store(bytes, 7 * 1024 + 160 + 16, 8, 4294967296u);
    quota_writer::store(bytes, 7 * 1024 + 232 + 40, 8, 18446744073709551615u);
    return bytes;
}

TEST(convert, values_that_version_0_cannot_hold_are_refused_or_clamped) {
    scratch_dir dir;
    const std::string wide = dir.path("wide").string(), out = dir.path("out").string(),
                      plain = dir.path("plain").string(), original = dir.path("sample").string();
    write_file(wide, with_wide_values());
    const tool_result refused = run_commands(wide, {"convert " + out + " 0", "pi"});
    EXPECT_EQ(refused.out,
              "id 1000 bhardlimit 1099511627776 does not fit a version 0 entry\n"
              "id 1000 isoftlimit 4294967296 does not fit a version 0 entry\n"
              "id 1001 bsoftlimit 18446744073709551615 does not fit a version 0 entry\n"
              "3 values do not fit; nothing was written (convert <path> 0 clamp stores the "
              "largest value each field holds)\n");
    EXPECT_EQ(refused.err, "");
    EXPECT_EQ(refused.status, 8);
    EXPECT_FALSE(std::filesystem::exists(out));

    const tool_result clamped = run_commands(wide, {"convert " + out + " 0 clamp"});
    EXPECT_EQ(clamped.out,
              "id 1000 bhardlimit 1099511627776 clamped to 4294967295\n"
              "id 1000 isoftlimit 4294967296 clamped to 4294967295\n"
              "id 1001 bsoftlimit 18446744073709551615 clamped to 4294967295\n" +
                  sample_counts);
    EXPECT_EQ(clamped.status, 0);
    // The sample's version 0 file, but for those three fields: id 1000 in block 5 slot 16
    // (byte 784; bhardlimit 16 bytes in, isoftlimit 8), id 1001 in slot 17 (bsoftlimit at
    // byte 832 + 20).
    write_file(original, sample);
    ASSERT_EQ(run_commands(original, {"convert " + plain + " 0"}).status, 0);
    std::string want = read_file(plain);
    quota_writer::store(want, 5 * 1024 + 784 + 16, 4, 4294967295u);
    quota_writer::store(want, 5 * 1024 + 784 + 8, 4, 4294967295u);
    quota_writer::store(want, 5 * 1024 + 832 + 20, 4, 4294967295u);
    EXPECT_TRUE(read_file(out) == want);

    std::filesystem::remove(out);
    const tool_result json = run_commands(wide, {"convert " + out + " 0 clamp"}, true);
    EXPECT_EQ(json.out,
              "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n"
              "{\"command\":\"convert\",\"type\":\"clamped\",\"id\":1000,\"field\":\"bhardlimit\","
              "\"value\":1099511627776,\"stored\":4294967295}\n"
              "{\"command\":\"convert\",\"type\":\"clamped\",\"id\":1000,\"field\":\"isoftlimit\","
              "\"value\":4294967296,\"stored\":4294967295}\n"
              "{\"command\":\"convert\",\"type\":\"clamped\",\"id\":1001,\"field\":\"bsoftlimit\","
              "\"value\":18446744073709551615,\"stored\":4294967295}\n"
              "{\"command\":\"convert\",\"type\":\"convert\",\"path\":\"" +
                  out +
                  "\",\"version\":0,\"entries\":38,\"blocks\":18,\"left_out\":0,\"salvaged\":0,"
                  "\"blocks_not_reached\":0,\"blocks_not_read\":0}\n");
    EXPECT_TRUE(read_file(out) == want);
}

TEST(convert, refusals_write_nothing) {
    scratch_dir dir;
    const std::string taken = dir.path("taken").string(), file = dir.path("file").string(),
                      damaged = dir.path("damaged").string(), fresh = dir.path("new").string();
    write_file(taken, "x");
    write_file(file, sample);
    std::string unknown = sample;
    quota_writer::store(unknown, 0, 4, 0xd9c01f12);
    write_file(damaged, unknown);
    tool_run how;
    how.argv = {"tallyprobe", "-r", file};
    how.input = "convert " + fresh + " 1\nconvert " + fresh + " 2\nconvert " + fresh +
                " x\nconvert " + fresh + " 0 clamps\nconvert " + fresh + "\nconvert " + fresh +
                " 0 clamp x\nconvert " + taken + " 0\nconvert " + fresh + std::string(1, '\0') +
                " 0\nq\n";
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out,
              served({"The file is version 1 already; nothing was written\n", "Bad version: 2\n",
                      "Bad version: x\n", "Bad option: clamps\n", "Bad number of arguments.\n",
                      "Bad number of arguments.\n", "Can't create the new file: File exists\n",
                      "Bad path: " + fresh + std::string(1, '\0') + "\n", ""}));
    EXPECT_EQ(r.status, 0);
    const tool_result header = run_commands(damaged, {"convert " + fresh + " 0"});
    EXPECT_EQ(header.out,
              "Unknown header: magic 0xd9c01f12, version 1 (rebuild it first, naming "
              "the quota type and the version)\n");
    EXPECT_EQ(header.status, 8);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(read_file(taken), "x");
}

}  // namespace

// rebuild: damaged files made by the tests' own writer, each with the damage planted at
// positions spelled out here; the new file must be exactly what the writer makes of the
// entries that survive the damage, dump must list exactly those, and check must find nothing.
// Then the refusals and a failed write, each of which leaves the directory as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "fixtures.hpp"
#include "quota_rebuild.hpp"
#include "rebuild_pipeline.hpp"
#include "quota_writer.hpp"
#include "transcript.hpp"

namespace {

// "1 entry", "38 entries": the count that dump and rebuild print.
std::string entry_count(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

using namespace std::string_literals;
using quota_writer::store;

quota_writer::options version(int v, std::uint32_t magic = quota_writer::user_magic) {
    quota_writer::options how;
    how.version = v;
    how.magic = magic;
    return how;
}

// What dump prints for a clean file of `entries` that the writer laid out as `file`.
std::string expected_dump(const quota_writer::file& file,
                          const std::vector<quota_writer::entry>& entries, int v) {
    std::map<std::uint32_t, quota_writer::entry> by_id;
    for (const auto& e : entries) by_id[e.id] = e;
    std::string out;
    for (const quota_writer::placement& p : file.placed) {
        const quota_writer::entry& e = by_id.at(p.id);
        // The writer keeps an all-zero entry by an inode time of 1.
        const bool all_zero = e.id == 0 && e.bhardlimit == 0 && e.bsoftlimit == 0 &&
                              e.curspace == 0 && e.ihardlimit == 0 && e.isoftlimit == 0 &&
                              e.curinodes == 0 && e.btime == 0 && e.itime == 0;
        char line[256];
        std::snprintf(
            line, sizeof line,
            v == 0 ? "block %u slot %zu: ID: %d B: %llu/%llu(%llu)/%llu I: %llu/%llu(%llu)/%llu\n"
                   : "block %u slot %zu: ID: %u B: %llu/%llu(%llu)/%llu I: %llu/%llu(%llu)/%llu\n",
            p.data_block, p.slot, p.id, static_cast<unsigned long long>(e.curspace),
            static_cast<unsigned long long>(e.bsoftlimit), static_cast<unsigned long long>(e.btime),
            static_cast<unsigned long long>(e.bhardlimit),
            static_cast<unsigned long long>(e.curinodes),
            static_cast<unsigned long long>(e.isoftlimit),
            static_cast<unsigned long long>(all_zero ? 1 : e.itime),
            static_cast<unsigned long long>(e.ihardlimit));
        out += line;
    }
    return out + entry_count(file.placed.size()) + " listed, 0 bad references skipped\n";
}

// Files of many kilobytes, compared without printing them whole: the first byte that
// differs, by block and offset.
void expect_same_bytes(const std::string& got, const std::string& want) {
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g == got.end() && w == want.end()) return;
    const auto at = static_cast<std::size_t>(g - got.begin());
    ADD_FAILURE() << "sizes " << got.size() << " and " << want.size()
                  << "; first difference at block " << at / 1024 << " byte " << at % 1024;
}

// What check prints for a clean file that the writer laid out: no finding, after what it
// saw (the tree blocks of each level and the data blocks that the placements name).
std::string expected_check(const quota_writer::file& file) {
    std::array<std::set<std::uint32_t>, 4> tree_blocks;
    std::set<std::uint32_t> data_blocks;
    for (const quota_writer::placement& p : file.placed) {
        for (std::size_t level = 0; level < 4; ++level)
            tree_blocks[level].insert(p.tree_blocks[level]);
        data_blocks.insert(p.data_block);
    }
    return "Seen: tree blocks 1, " + std::to_string(tree_blocks[1].size()) + ", " +
           std::to_string(tree_blocks[2].size()) + ", " + std::to_string(tree_blocks[3].size()) +
           " (levels 0 to 3); data blocks " + std::to_string(data_blocks.size()) +
           "; free blocks 0; entries " + std::to_string(file.placed.size()) +
           "\n0 faults, 0 warnings\n";
}

struct rebuild_case {
    std::string name;
    std::string damaged;                    // the open file
    std::string arguments;                  // after the new file's path
    std::vector<quota_writer::entry> kept;  // what the new file holds
    quota_writer::options how;              // how the new file's header reads
    std::string left_out;                   // rebuild's lines before its last one
    unsigned left_out_count, blocks_not_reached;
    std::uint32_t flags = 0;
    unsigned salvaged = 0;  // of the entries kept
    std::string effect = "";  // the line after the summary: what the kernel does about it
};
std::ostream& operator<<(std::ostream& os, const rebuild_case& c) { return os << c.name; }

// The base of the version 1 cases: the four-id tree (fixtures.hpp: ids 1 and 2 by blocks 2,
// 3, 4; 300 by 2, 3, 6; 70000 by 2, 7, 8; every entry in data block 5, slots 0 to 3;
// "Blocks" 9).
const std::vector<quota_writer::entry> four = marked_ids(four_ids);
const std::string four_bytes = four_id_tree().bytes;

std::string with_words(std::string bytes,
                       std::initializer_list<std::array<std::uint32_t, 3>> words) {
    for (const auto& [block, word, value] : words) store(bytes, block * 1024 + 4 * word, 4, value);
    return bytes;
}

// Version 1 slot S of block B starts at byte B * 1024 + 16 + 72 * S; the id lies at its start,
// the inodes in use 24 bytes into it.
std::string with_entry(std::string bytes, std::uint32_t block, std::uint32_t slot, std::uint32_t id,
                       std::uint64_t inodes) {
    const std::size_t at = block * 1024 + 16 + 72 * slot;
    store(bytes, at, 4, id);
    store(bytes, at + 24, 8, inodes);
    return bytes;
}

const std::string duplicate_effect =
    "The kernel reads the entry kept of each id that an entry left out held\n";

std::vector<rebuild_case> cases() {
    std::vector<rebuild_case> all;
    // Id 300's level 3 word (block 6 word 44) past the end: its entry still lies in block 5.
    all.push_back({"level_3_word_past_the_end", with_words(four_bytes, {{6, 44, 100}}), "", four,
                   version(1), "", 0, 0});
    // A second tree block and a loop: every entry is still reached once.
    all.push_back({"shared_tree_block_and_loop", with_words(four_bytes, {{3, 5, 6}, {8, 114, 2}}),
                   "", four, version(1), "", 0, 0});
    // Two entries of id 300 in block 5: the tree reaches the one in slot 2.
    all.push_back(
        {"second_entry_of_a_reached_id", with_entry(four_bytes, 5, 4, 300, 9), "", four, version(1),
         "Left out block 5 slot 4 (id 300): the tree reaches id 300 at block 5 slot 2\n", 1, 0, 0,
         0, duplicate_effect});
    // Two entries of id 500, which the tree does not reach: the first is kept.
    {
        std::vector<quota_writer::entry> kept = four;
        quota_writer::entry e500{500};
        e500.curinodes = 7;
        kept.push_back(e500);
        all.push_back(
            {"two_entries_of_an_unreached_id",
             with_entry(with_entry(four_bytes, 5, 4, 500, 7), 5, 5, 500, 8), "", kept, version(1),
             "Left out block 5 slot 5 (id 500): block 5 slot 4 holds id 500 too and comes first\n",
             1, 0, 0, 0, duplicate_effect});
    }
    // Ids 1 to 20: 1 to 14 fill block 5, 15 to 20 lie in block 6. Slot 13 of block 5 (byte
    // 952), id 14's entry, now says 16: dump lists it before the entry that the tree reaches
    // for 16, in block 6 slot 1. Id 14 is lost with it, and named.
    {
        std::string bytes = quota_writer::write(marked_range(1, 20)).bytes;
        store(bytes, 5 * 1024 + 952, 4, 16);
        std::vector<quota_writer::entry> kept = marked_range(1, 13);
        for (const auto& e : marked_range(15, 20)) kept.push_back(e);
        all.push_back(
            {"reached_entry_listed_second", bytes, "", kept, version(1),
             "Left out block 5 slot 13 (id 16): the tree reaches id 16 at block 6 slot 1\n"
             "Left out id 14: its words lead to block 5, which holds no entry of it "
             "(overwritten)\n",
             1, 0, 0, 0,
             "The kernel reads the entry kept of each id that an entry left out held; it finds "
             "no entry of the ids left out: no limits hold for them, and it counts their usage "
             "from 0 as it changes\n"});
    }
    // A block on the free-block list (9) holding a stale copy of block 5, and a block past
    // "Blocks" (10): neither is read.
    {
        std::string bytes = four_bytes + four_bytes.substr(5 * 1024, 1024) + std::string(1024, 'x');
        store(bytes, 20, 4, 10);  // Blocks
        store(bytes, 24, 4, 9);   // first free block
        all.push_back({"free_and_leaked_blocks_not_read", bytes, "", four, version(1), "", 0, 2});
    }
    // An entry of id 0 whose only bytes that are not 0 are the reserved 4..7 of slot 4 (block
    // 5 byte 304): kept, and stored with an inode time of 1 so that it stays visible.
    {
        std::string bytes = four_bytes;
        store(bytes, 5 * 1024 + 304 + 4, 4, 0xdeadbeef);
        std::vector<quota_writer::entry> kept = four;
        kept.push_back({0});
        all.push_back(
            {"id_0_with_nothing_but_reserved_bytes", bytes, "", kept, version(1), "", 0, 0});
    }
    // Version 0, ids 1 to 22 and 70000: 1 to 21 fill block 5, 22 and 70000 lie in block 6
    // (70000 by 2 word 1 -> 7, 7 word 17 -> 8). Word 0 of block 2 is past "Blocks" (9, in a
    // file of 10 blocks): 1 to 22 are cut off from the tree; 22 is found in block 6 by way of
    // 70000, and the 21 entries of block 5, a full data block that nothing reaches, are
    // salvaged. Not reached: 3, 4, 5 and 9.
    {
        std::vector<quota_writer::entry> entries = marked_range(1, 22);
        entries.push_back(marked(70000));
        std::string bytes =
            quota_writer::write(entries, version(0)).bytes + std::string(1024, '\0');
        store(bytes, 2 * 1024, 4, 9);
        all.push_back({"version_0_subtree_cut_off", bytes, "", entries, version(0), "", 0, 4, 0,
                       21});
    }
    // Version 0 with a header of neither a known magic nor a known version, named after the
    // path; the grace times and flags (file bytes 8..19) are kept.
    {
        quota_writer::options how = version(0, quota_writer::group_magic);
        how.block_grace = 3600;
        how.inode_grace = 7200;
        std::string bytes = quota_writer::write(marked_ids({1, 2, 300}), how).bytes;
        store(bytes, 0, 4, 0x12345678);
        store(bytes, 4, 4, 7);
        store(bytes, 16, 4, 5);
        all.push_back({"version_0_header_named", bytes, " group 0", marked_ids({1, 2, 300}), how,
                       "", 0, 0, 5});
    }
    // The state that the kernel leaves after deletions, as the tests' writer deletes: with s
    // slots a block, ids 1 .. 4s + 4 and 70000 .. 70002 in data blocks 5 to 9, less 3, 4,
    // s + 5, 2s + 1 .. 3s and 70000 .. 70002. Data block 7 (with the bytes of the entry
    // deleted last still in it) and tree blocks 10 and 11 are on the free-block list, blocks
    // 6, 5 and 9 on the free-entry list: the new file is the compact one of what is left.
    for (int v : {0, 1}) {
        const std::uint32_t s = v == 0 ? 21 : 14;
        std::vector<quota_writer::entry> entries = marked_range(1, 4 * s + 4);
        for (const auto& e : marked_range(70000, 70002)) entries.push_back(e);
        quota_writer::file w = quota_writer::write(entries, version(v));
        std::set<std::uint32_t> gone = {3, 4, s + 5, 70000, 70001, 70002};
        for (std::uint32_t id = 2 * s + 1; id <= 3 * s; ++id) gone.insert(id);
        for (std::uint32_t id : gone) quota_writer::remove(w, id);
        std::vector<quota_writer::entry> kept;
        for (const auto& e : entries)
            if (gone.count(e.id) == 0) kept.push_back(e);
        all.push_back({"after_deletions_version_" + std::to_string(v), w.bytes, "", kept,
                       version(v), "", 0, 3});
        // The same with the root zeroed and the free-block list lost (byte 24 of block 0):
        // nothing is reached, and the live data blocks 5, 6, 8 and 9 are salvaged. Block 7,
        // freed with its count at 0 and its last entry (of 70002) still in it, is not, and
        // neither is anything deleted.
        std::string cut = w.bytes;
        std::fill_n(cut.begin() + 1024, 1024, '\0');
        store(cut, 24, 4, 0);
        all.push_back({"after_deletions_root_zeroed_version_" + std::to_string(v), cut, "", kept,
                       version(v), "", 0, static_cast<unsigned>(cut.size() / 1024 - 2), 0,
                       static_cast<unsigned>(kept.size())});
    }
    // A partial last block after the nine blocks of the base: a data block whose head counts
    // 2 entries (bytes 9216 + 8) and whose two whole slots hold ids 900 and 901, the third
    // slot cut 30 bytes in. Both are salvaged; with a count of 1 that its slots contradict,
    // neither is.
    for (const std::uint32_t count : {2u, 1u}) {
        std::string bytes = four_bytes + std::string(16 + 2 * 72 + 30, '\0');
        store(bytes, 9 * 1024 + 8, 2, count);
        store(bytes, 9 * 1024 + 16, 4, 900);
        store(bytes, 9 * 1024 + 16 + 24, 8, 9);
        store(bytes, 9 * 1024 + 16 + 72, 4, 901);
        store(bytes, 9 * 1024 + 16 + 72 + 24, 8, 10);
        std::vector<quota_writer::entry> kept = four;
        if (count == 2) {
            quota_writer::entry e900{900}, e901{901};
            e900.curinodes = 9;
            e901.curinodes = 10;
            kept.push_back(e900);
            kept.push_back(e901);
        }
        all.push_back({"partial_last_block_count_" + std::to_string(count), bytes, "", kept,
                       version(1), "", 0, 1, 0, count == 2 ? 2u : 0u});
    }
    // Ids 1, 70000 and 16777216 in data block 5, which only id 1's words reach (blocks 2, 3
    // and 4): the others' words in the root (byte 1028) and in block 2 (byte 2052) are 0, and
    // the file ends after block 5 ("Blocks" 6). Both are kept though misplaced, and the new
    // file gives each its own path: 11 blocks.
    {
        const std::vector<quota_writer::entry> three = marked_ids({1, 70000, 16777216});
        std::string bytes = quota_writer::write(three).bytes.substr(0, 6 * 1024);
        store(bytes, 20, 4, 6);
        store(bytes, 1024 + 4, 4, 0);
        store(bytes, 2 * 1024 + 4, 4, 0);
        all.push_back({"entries_under_one_path", bytes, "", three, version(1), "", 0, 0});
    }
    // Bytes 4 to 7 of each version 1 entry hold nothing: the new file has zeros there, the
    // fields as they were (id 2 in slot 1 of block 5, from byte 5216; id 70000 in slot 3).
    {
        std::string bytes = four_bytes;
        store(bytes, 5 * 1024 + 16 + 72 + 4, 4, 0xa1b2c3d4);
        store(bytes, 5 * 1024 + 16 + 3 * 72 + 4, 1, 0x5e);
        all.push_back({"reserved_entry_bytes_cleared", bytes, "", four, version(1), "", 0, 0});
    }
    // Ids 0, 1, 2, 300 and 70000, with id 0's level 3 word (block 4 word 0) naming block 7,
    // the level 2 block that id 70000's lookup alone passes: a slot of its words whose id
    // bytes are 0 is no entry of id 0, and the real one in block 5 slot 0 is kept.
    for (int v : {0, 1}) {
        const std::vector<quota_writer::entry> five = marked_ids({0, 1, 2, 300, 70000});
        all.push_back({"id_0_word_names_a_lone_tree_block_version_" + std::to_string(v),
                       with_words(quota_writer::write(five, version(v)).bytes, {{4, 0, 7}}), "",
                       five, version(v), "", 0, 0});
    }
    // Nothing but block 0: no root to read, and a new file of an empty tree.
    all.push_back({"root_past_the_end", four_bytes.substr(0, 1024), "", {}, version(1), "", 0, 0});
    // A known magic with an unknown version: the version alone is named.
    {
        std::string bytes = quota_writer::write(marked_ids({7, 8}), version(0)).bytes;
        store(bytes, 4, 4, 3);
        all.push_back(
            {"version_named_alone", bytes, " 0", marked_ids({7, 8}), version(0), "", 0, 0});
    }
    return all;
}

class rebuild_damaged : public testing::TestWithParam<rebuild_case> {};

// The file that the writer makes of what a case keeps, with the case's flags.
quota_writer::file rebuilt_file(const rebuild_case& c) {
    quota_writer::file want = quota_writer::write(c.kept, c.how);
    store(want.bytes, 16, 4, c.flags);
    return want;
}

// Rebuild's last line for a case, without its line end.
std::string rebuild_summary(const rebuild_case& c, const quota_writer::file& want) {
    return entry_count(c.kept.size()) + " written in " + std::to_string(want.blocks) +
           " blocks, " + std::to_string(c.left_out_count) + " left out; " +
           std::to_string(c.salvaged) + " salvaged from " + std::to_string(c.blocks_not_reached) +
           (c.blocks_not_reached == 1 ? " block that the tree does not reach"
                                      : " blocks that the tree does not reach");
}

// The new file dumps what the case keeps, and checks clean.
void expect_sound_file(const std::string& path, const rebuild_case& c,
                       const quota_writer::file& want) {
    expect_same_bytes(read_file(path), want.bytes);
    tool_run how;
    how.argv = {"tallyprobe", "-r", path};
    how.input = "dump\ncheck\nq\n";
    const tool_result looked = run_tool(how);
    EXPECT_EQ(looked.out,
              served({expected_dump(want, c.kept, c.how.version), expected_check(want), ""}));
}

TEST_P(rebuild_damaged, keeps_what_dump_lists) {
    const rebuild_case& c = GetParam();
    scratch_dir dir;
    const std::string damaged = dir.path("damaged").string(), rebuilt = dir.path("new").string();
    write_file(damaged, c.damaged);
    const quota_writer::file want = rebuilt_file(c);

    tool_run how;
    how.argv = {"tallyprobe", "-r", damaged};
    how.input = "rebuild " + rebuilt + c.arguments + "\nq\n";
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, served({c.left_out + rebuild_summary(c, want) + "\n" + c.effect, ""}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(damaged), c.damaged);
    ASSERT_TRUE(std::filesystem::exists(rebuilt));
    expect_sound_file(rebuilt, c, want);
}

// repair writes the same file over the open one, after copying the damaged bytes to the
// backup; the file grows or shrinks to the new file's size.
TEST_P(rebuild_damaged, repair_writes_it_in_place) {
    const rebuild_case& c = GetParam();
    scratch_dir dir;
    const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
    write_file(quota, c.damaged);
    const quota_writer::file want = rebuilt_file(c);

    tool_run how;
    how.argv = {"tallyprobe", quota};
    how.input = "repair " + backup + c.arguments + "\nq\n";
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, served({c.left_out + rebuild_summary(c, want) + "; the old bytes are in " +
                                 backup + "\n" + c.effect,
                             ""}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(backup), c.damaged);
    expect_sound_file(quota, c, want);
}

INSTANTIATE_TEST_SUITE_P(rebuild, rebuild_damaged, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<rebuild_case>& row) {
                             return row.param.name;
                         });

// convert writes the same entries, salvage and all, in the other version: exactly the file
// that the writer makes of them in that version, with the header's type, grace times and
// flags. (The cases whose header must be named are rebuilt, not converted.)
class convert_damaged : public testing::TestWithParam<rebuild_case> {};

rebuild_case in_the_other_version(rebuild_case c) {
    c.how.version = 1 - c.how.version;
    return c;
}

TEST_P(convert_damaged, writes_what_rebuild_keeps_in_the_other_version) {
    const rebuild_case c = in_the_other_version(GetParam());
    scratch_dir dir;
    const std::string damaged = dir.path("damaged").string(), converted = dir.path("new").string();
    write_file(damaged, c.damaged);
    const quota_writer::file want = rebuilt_file(c);

    tool_run how;
    how.argv = {"tallyprobe", "-r", "-c",
                "convert " + converted + " " + std::to_string(c.how.version), damaged};
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, c.left_out + rebuild_summary(c, want) + "\n" + c.effect);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(damaged), c.damaged);
    ASSERT_TRUE(std::filesystem::exists(converted));
    expect_sound_file(converted, c, want);
}

std::vector<rebuild_case> cases_with_known_headers() {
    std::vector<rebuild_case> known;
    for (const rebuild_case& c : cases())
        if (c.arguments.empty()) known.push_back(c);
    return known;
}

INSTANTIATE_TEST_SUITE_P(convert, convert_damaged, testing::ValuesIn(cases_with_known_headers()),
                         [](const testing::TestParamInfo<rebuild_case>& row) {
                             return row.param.name;
                         });

// The names in a directory with the bytes of each plain file, to show that a run left it
// as it was.
std::map<std::string, std::string> contents(const std::filesystem::path& dir) {
    std::map<std::string, std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names[e.path().filename().string()] =
            e.is_regular_file() ? read_file(e.path()) : std::string("<directory>");
    return names;
}

struct refusal {
    std::string name;
    std::string file;   // the open file
    std::string input;  // "{dir}" is the scratch directory
    std::string answer;
    bool without_write_permission = false;
    std::optional<std::uint64_t> file_size_limit = std::nullopt;
};
std::ostream& operator<<(std::ostream& os, const refusal& r) { return os << r.name; }

std::string unknown_header() {
    std::string bytes = four_bytes;
    store(bytes, 0, 4, 0xd9c01f12);
    return bytes;
}

const std::vector<refusal> refusals = {
    {"existing_file", four_bytes, "rebuild {dir}/taken\n",
     "Can't create the new file: File exists\n"},
    {"directory", four_bytes, "rebuild {dir}/sub\n", "Can't create the new file: File exists\n"},
    {"path_ending_in_a_slash", four_bytes, "rebuild {dir}/new/\n",
     "Can't create the new file: Is a directory\n"},
    {"missing_directory", four_bytes, "rebuild {dir}/none/new\n",
     "Can't create the new file: No such file or directory\n"},
    {"unwritable_directory", four_bytes, "rebuild {dir}/sub/new\n",
     "Can't create the new file: Permission denied\n", true},
    {"unknown_header", unknown_header(), "rebuild {dir}/new\nrebuild {dir}/new 1\n",
     "Unknown header: magic 0xd9c01f12, version 1 (name the quota type and the version after "
     "the path)\n"
     "> Unknown header: magic 0xd9c01f12, version 1 (name the quota type and the version after "
     "the path)\n"},
    {"arguments", four_bytes,
     "rebuild\nrebuild \nrebuild {dir}/new user 1 x\nrebuild {dir}/new usr\n"
     "rebuild {dir}/new 2\nrebuild {dir}/new user 2\nrebuild {dir}/new 1 user\n"
     "rebuild {dir}/new user \nrebuild {dir}/n\0w\n"s,
     "Bad number of arguments.\n> Can't create the new file: No such file or directory\n"
     "> Bad number of arguments.\n> Bad quota type: usr\n> Bad version: 2\n> Bad version: 2\n"
     "> Bad quota type: 1\n> Bad version: \n> Bad path: {dir}/n\0w\n"s},
    // Blocks 4 and 3 are written when the paths of 300 and 70000 leave them; block 6 (bytes
    // 6144 to 7167) crosses the limit, with both of those already in the file.
    {"failed_write_removes_the_file", four_bytes, "rebuild {dir}/new\n",
     "Can't write the new file: File too large; the partial file is removed\n", false, 6500},
};

class rebuild_refusal : public testing::TestWithParam<refusal> {};

std::string with_dir(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

TEST_P(rebuild_refusal, leaves_the_directory_as_it_was) {
    const refusal& c = GetParam();
    scratch_dir dir;
    const std::string quota = dir.path("quota").string();
    write_file(quota, c.file);
    write_file(dir.path("taken"), "taken");
    std::filesystem::create_directory(dir.path("sub"));
    tool_run how;
    how.argv = {"tallyprobe", "-r", quota};
    how.input = with_dir(c.input, dir.path("").parent_path().string()) + "q\n";
    how.file_size_limit = c.file_size_limit;
    if (c.without_write_permission) {
        // Root may write anywhere: the run keeps root's ownership but not its override.
        ASSERT_EQ(chmod(dir.path("sub").c_str(), 0555), 0);
        how.without_permission_override = true;
    }
    const auto before = contents(dir.path(""));
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, "Ready to serve.\n> " +
                         with_dir(c.answer, dir.path("").parent_path().string()) + "> ");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents(dir.path("")), before);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path("sub")));
}

INSTANTIATE_TEST_SUITE_P(rebuild, rebuild_refusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<refusal>& row) {
                             return row.param.name;
                         });

// The writer of the new file against the tests' own, on many sets of ids: both lay out the
// same entries in the same bytes, whatever the shape of the tree and however many data
// blocks fill up.
class memory_sink : public block_sink {
public:
    int write_block(std::uint32_t block, const block_bytes& bytes) override {
        const std::size_t at = std::size_t{block} * 1024;
        if (file.size() < at + 1024) file.resize(at + 1024, '\0');
        file.replace(at, 1024, reinterpret_cast<const char*>(bytes.data()), 1024);
        return 0;
    }
    std::string file;
};

TEST(rebuild_writer, lays_out_entries_as_the_tests_writer_does) {
    std::mt19937 random(17);
    for (int round = 0; round < 60; ++round) {
        const int v = round % 2;
        // Ids in a few clusters, so that paths share blocks at every level; sometimes id 0
        // with nothing in it, which must be kept by an inode time of 1.
        std::set<std::uint32_t> ids;
        const int clusters = 1 + round % 5;
        for (int c = 0; c < clusters; ++c) {
            const std::uint32_t base = random() & ~0xffffu;
            const int count = 1 + static_cast<int>(random() % 60);
            for (int i = 0; i < count; ++i) ids.insert(base + (random() & 0x3ff));
        }
        std::vector<quota_writer::entry> entries;
        if (round % 3 == 0) entries.push_back({0});
        for (std::uint32_t id : ids)
            if (id != 0) entries.push_back(marked(id));
        const quota_writer::file want = quota_writer::write(entries, version(v));

        memory_sink sink;
        quota_tree_writer writer({quota_writer::user_magic, &entry_layouts[v], 604800, 604800, 0},
                                 sink);
        for (const quota_writer::entry& e : entries) {
            const quota_entry tool_entry{e.id,         e.ihardlimit, e.isoftlimit,
                                         e.curinodes,  e.bhardlimit, e.bsoftlimit,
                                         e.curspace,   e.btime,      e.itime};
            ASSERT_EQ(writer.add(tool_entry), 0);
        }
        ASSERT_EQ(writer.finish(), 0);
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(writer.blocks(), want.blocks);
        expect_same_bytes(sink.file, want.bytes);
    }
}

// The runs that the sink writes for blocks handed to it in a given order: `as_handed` writes
// them in that order, joining only a block that follows its run; `any` holds a window of 1024
// blocks from the first one handed, writes a block behind it at once, and the window's runs
// when a block falls past it or at the flush; in the background, a block behind the window
// goes after the window's runs. Each block holds its own number in every byte.
class recording_run_sink : public block_run_sink {
public:
    explicit recording_run_sink(order o, int fail_at = -1, writes w = writes::in_place)
        : block_run_sink(o, w), fail_at_(fail_at) {}
    ~recording_run_sink() override { stop_background_writes(); }
    std::vector<std::pair<std::uint32_t, std::size_t>> runs;  // first block, blocks
    std::string file;

protected:
    int write_run(const unsigned char* bytes, std::size_t size, std::int64_t position) override {
        if (calls_++ == fail_at_) return ENOSPC;
        runs.push_back({static_cast<std::uint32_t>(position / 1024), size / 1024});
        const auto at = static_cast<std::size_t>(position);
        if (file.size() < at + size) file.resize(at + size, '\0');
        file.replace(at, size, reinterpret_cast<const char*>(bytes), size);
        return 0;
    }

private:
    int fail_at_, calls_ = 0;
};

struct run_case {
    const char* name;
    block_run_sink::order order;
    std::vector<std::uint32_t> handed;
    std::vector<std::pair<std::uint32_t, std::size_t>> runs;
};

TEST(block_run_sink, writes_runs_of_the_blocks_handed_to_it) {
    using order = block_run_sink::order;
    constexpr std::uint32_t window = 1024;  // blocks: a run is at most 1 MiB
    std::vector<std::uint32_t> many(window + 1);
    for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = 3 + i;
    const std::uint32_t past = 10 + window;  // the first block past a window from block 10
    const run_case cases[] = {
        {"in order, joined", order::as_handed, {3, 4, 2, 6, 7, 8}, {{3, 2}, {2, 1}, {6, 3}}},
        {"in order, a run at most a window long", order::as_handed, many, {{3, window}, {3 + window, 1}}},
        {"any, behind the window at once", order::any, {3, 4, 2, 6, 7, 8}, {{2, 1}, {3, 2}, {6, 3}}},
        {"any, gaps filled later", order::any, {5, 7, 6, 4, 9}, {{4, 1}, {5, 3}, {9, 1}}},
        {"any, past the window", order::any, {10, past - 1, past, past + 1, 12},
         {{10, 1}, {past - 1, 1}, {12, 1}, {past, 2}}},
        {"any, window of many", order::any, many, {{3, window}, {3 + window, 1}}},
    };
    for (const run_case& c : cases) {
        using writes_to = block_run_sink::writes;
        for (const auto writes : {writes_to::in_place, writes_to::in_background}) {
            const bool background = writes == writes_to::in_background;
            if (background && c.order != order::any) continue;
            SCOPED_TRACE(std::string(c.name) + (background ? ", in the background" : ""));
            recording_run_sink sink(c.order, -1, writes);
            std::string want;
            for (const std::uint32_t block : c.handed) {
                block_bytes bytes;
                bytes.fill(static_cast<unsigned char>(block));
                ASSERT_EQ(sink.write_block(block, bytes), 0);
                if (want.size() < (block + 1) * 1024) want.resize((block + 1) * 1024, '\0');
                want.replace(block * 1024, 1024, 1024, static_cast<char>(block));
            }
            ASSERT_EQ(sink.flush(), 0);
            // In the background the runs are the same, a block behind the window later.
            std::vector<std::pair<std::uint32_t, std::size_t>> runs = sink.runs, wanted = c.runs;
            if (background) {
                std::sort(runs.begin(), runs.end());
                std::sort(wanted.begin(), wanted.end());
            }
            EXPECT_EQ(runs, wanted);
            expect_same_bytes(sink.file, want);
        }
    }
}

// In the background a failed run is reported by a later call, every one after it, and
// nothing more is written.
TEST(block_run_sink, in_the_background_a_failure_is_reported_by_the_calls_after_it) {
    recording_run_sink sink(block_run_sink::order::any, 0, block_run_sink::writes::in_background);
    block_bytes bytes{};
    EXPECT_EQ(sink.write_block(3, bytes), 0);
    EXPECT_EQ(sink.write_block(3 + 1024, bytes), 0);  // block 3's window is handed off
    EXPECT_EQ(sink.write_block(3 + 2048, bytes), ENOSPC);  // its write failed
    EXPECT_EQ(sink.write_block(2, bytes), 0);  // behind: held for the window
    EXPECT_EQ(sink.flush(), ENOSPC);
    EXPECT_EQ(sink.flush(), ENOSPC);
    EXPECT_TRUE(sink.runs.empty());
}

// A failed run is the failure of the block whose handing wrote it; nothing is tried again.
TEST(block_run_sink, failure_of_a_run_is_reported_once) {
    recording_run_sink sink(block_run_sink::order::as_handed, 1);
    block_bytes bytes{};
    EXPECT_EQ(sink.write_block(3, bytes), 0);
    EXPECT_EQ(sink.write_block(4, bytes), 0);
    EXPECT_EQ(sink.write_block(2, bytes), 0);  // writes blocks 3 and 4
    EXPECT_EQ(sink.write_block(9, bytes), ENOSPC);  // block 2's write fails
    EXPECT_EQ(sink.flush(), 0);
    EXPECT_EQ(sink.runs, (std::vector<std::pair<std::uint32_t, std::size_t>>{{3, 2}}));
}

// repair reads the data blocks that an ascending walk listed again from the backup: each must
// still hold the ids listed, in the slots listed, or nothing of the block is written.
std::string reread_file;
int read_reread_block(std::uint32_t block, block_bytes& bytes, std::size_t& length) {
    const std::size_t at = std::size_t{block} * 1024;
    length = std::min<std::size_t>(1024, reread_file.size() - std::min(at, reread_file.size()));
    std::copy_n(reread_file.data() + at, length, bytes.begin());
    return 0;
}
const char* no_error_text(int) { return "?"; }

TEST(rebuild_listed_blocks, are_written_again_only_while_they_hold_the_ids_listed) {
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id : {1u, 2u, 3u, 300u, 70000u}) entries.push_back(marked(id));
    const quota_writer::file made = quota_writer::write(entries, version(1));
    std::vector<listed_block> listed;
    for (const quota_writer::placement& p : made.placed) {
        if (listed.empty() || listed.back().block != p.data_block)
            listed.push_back({p.data_block, 0, 0});
        listed.back().slots |= 1u << p.slot;
        listed.back().id_digest = add_to_id_digest(listed.back().id_digest, p.id);
    }
    ASSERT_EQ(listed.size(), 1u);
    const std::uint32_t data = listed[0].block;
    const std::size_t slot_1 = data * 1024 + 16 + 72;  // id 2
    const std::string changed = "Block " + std::to_string(data) +
                                " no longer holds the ids it held: the file changed while it "
                                "was read; ";
    const std::string cut = "Can't read block " + std::to_string(data) + " again: ?; ";
    struct change {
        const char* name;
        std::size_t at, width;
        std::uint64_t value;
        std::string out;  // empty: the block written again
    };
    const change changes[] = {
        {"none", 0, 0, 0, ""},
        {"a limit: read again as it is now", data * 1024 + 16 + 72 * 4 + 8, 8, 77, ""},
        {"an id", slot_1, 4, 4, changed},
        {"an id out of order", slot_1, 4, 0, changed},
        {"a slot freed", slot_1, 72, 0, changed},
        {"the block cut short inside slot 4", data * 1024 + 16 + 72 * 4 + 71, 0, 0, cut},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.name);
        reread_file = made.bytes;
        if (c.width == 72)
            reread_file.replace(c.at, 72, 72, '\0');
        else if (c.width != 0)
            store(reread_file, c.at, c.width, c.value);
        else if (c.at != 0)
            reread_file.resize(c.at);
        memory_sink sink;
        quota_tree_writer writer({quota_writer::user_magic, &entry_layouts[1], 604800, 604800, 0},
                                 sink);
        const tree_file file{made.bytes.size() / 1024, made.blocks, &entry_layouts[1],
                             made.bytes.size()};
        testing::internal::CaptureStdout();
        const bool written = write_listed_blocks(
            file, listed, writer, {read_reread_block, no_error_text, "Can't write", no_error_text});
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(written, c.out.empty());
        if (c.out.empty())
            expect_same_bytes(sink.file, reread_file);
        else
            EXPECT_EQ(sink.file, "");
    }
}

}  // namespace

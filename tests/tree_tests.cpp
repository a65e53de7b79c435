// The tree walk and the lookup of one id, on files in memory: what they reach on clean files
// made by the tests' own writer, the verdict on every kind of bad reference, and that they
// end and read only inside the file whatever it holds. The commands' transcripts are
// elsewhere; these tests show what a transcript cannot: each read, and each step reported.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "memory_file.hpp"
#include "quota_lookup.hpp"
#include "quota_tree.hpp"
#include "quota_writer.hpp"
#include "rebuild_command.hpp"
#include "rebuild_pipeline.hpp"
#include "tool_runner.hpp"
#include "check_command.hpp"
#include "tree_commands.hpp"

namespace {

class tree : public testing::Test {
protected:
    void TearDown() override {
        EXPECT_FALSE(file.read_outside) << "a read reached past the end of the file";
    }
    void use(std::string bytes, std::uint64_t size = 0) {
        file.bytes = std::move(bytes);
        file.length = size != 0 ? size : file.bytes.size();
    }
    tree_file shape(int version = 1) {
        const std::uint64_t blocks = quota_writer::load(file.bytes, 20, 4);
        return {file.length / 1024, static_cast<std::uint32_t>(blocks), &entry_layouts[version],
                0, &file};
    }
    memory_quota_file file;
};

// Everything the walk reports, as text lines that tests compare whole.
struct recorder : tree_visitor {
    std::vector<std::string> lines;
    void on_reference(const tree_step& s) override {
        static const char* const names[] = {"good",   "none",       "outside", "past_blocks",
                                            "loop",   "shared",     "unreadable", "absent",
                                            "names_data", "names_tree"};
        std::string line = "ref L" + std::to_string(s.level) + " " + std::to_string(s.block) + "[" +
                           std::to_string(s.word) + "] -> " + std::to_string(s.target) + " id " +
                           std::to_string(s.id) + " " + names[static_cast<int>(s.verdict)];
        if (s.verdict == reference_verdict::names_tree)
            line += " ids from " + std::to_string(s.other_id);
        if (s.verdict == reference_verdict::loop || s.verdict == reference_verdict::shared ||
            s.verdict == reference_verdict::names_data || s.verdict == reference_verdict::names_tree)
            line += " earlier " + std::to_string(s.earlier.from_block) + "[" +
                    std::to_string(s.earlier.from_word) + "] L" + std::to_string(s.earlier.level);
        if (s.verdict == reference_verdict::unreadable)
            line += " " + std::string(std::strerror(s.error));
        lines.push_back(line);
    }
    void on_tree_block(const tree_step& via, const block_bytes&) override {
        lines.push_back("tree " + std::to_string(via.target) + " L" +
                        std::to_string(via.level + 1));
    }
    void on_data_block(const tree_step& via, const block_bytes& b, const block_slots&,
                       bool first) override {
        lines.push_back("data " + std::to_string(via.target) + (first ? " first" : " again") +
                        " byte0 " + std::to_string(b[0]));
    }
};

// What a recorder of type `kind` heard of the walk's last run: a judging run's lines begin
// with "restart", since the walk drops the plain run that found that the roles of blocks must
// be judged first.
template <class kind = recorder>
kind walked_by(const tree_file& file) {
    std::unique_ptr<kind> r;
    walk_tree(file, [&r](walk_run run) -> tree_visitor& {
        r = std::make_unique<kind>();
        if (run == walk_run::judging) r->lines = {"restart"};
        return *r;
    });
    return std::move(*r);
}

std::vector<quota_writer::entry> ids(const std::vector<std::uint32_t>& list) {
    std::vector<quota_writer::entry> v;
    for (std::uint32_t id : list) v.push_back({id, 0, 0, 100 + id});
    return v;
}

// The shipped sample, which e2fsprogs wrote, is what the tests' writer writes for its ids.
TEST(quota_writer_file, writes_the_sample_as_e2fsprogs_did) {
    std::vector<quota_writer::entry> entries;
    // Usage from what debugfs listed for the sample (aquota.user.lq).
    const std::string lq = read_file(source_file("examples/aquota.user.lq"));
    std::istringstream lines(lq);
    std::string line;
    std::getline(lines, line);
    unsigned long long id, space, bsoft, bhard, inodes, isoft, ihard;
    while (lines >> id >> space >> bsoft >> bhard >> inodes >> isoft >> ihard)
        entries.push_back(
            {static_cast<std::uint32_t>(id), bhard, bsoft, space, ihard, isoft, inodes});
    ASSERT_EQ(entries.size(), 38u);
    const quota_writer::file written = quota_writer::write(entries);
    EXPECT_EQ(written.bytes, sample_bytes());
    EXPECT_EQ(written.blocks, 19u);
}

TEST_F(tree, walk_reaches_every_block_once_in_id_order) {
    // Three data blocks of version 0 (21 slots): ids 0..20, 21..41 and 42, 300, 70000.
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id = 0; id < 43; ++id) entries.push_back({id, 1, 2, 3});
    for (std::uint32_t id : {300u, 70000u}) entries.push_back({id, 1, 2, 3});
    quota_writer::options v0;
    v0.version = 0;
    const quota_writer::file w = quota_writer::write(entries, v0);
    use(w.bytes);
    const recorder r = walked_by(shape(0));

    std::vector<std::string> want = {"ref L-1 0[0] -> 1 id 0 good", "tree 1 L0"};
    std::set<std::uint32_t> seen = {1};
    for (const quota_writer::placement& p : w.placed) {
        for (int level = 0; level < 3; ++level) {
            const std::uint32_t child = p.tree_blocks[static_cast<std::size_t>(level) + 1];
            if (seen.insert(child).second) {
                const std::uint32_t word = (p.id >> (8 * (3 - level))) & 0xff;
                const std::uint32_t bits = (p.id >> (8 * (3 - level))) << (8 * (3 - level));
                want.push_back("ref L" + std::to_string(level) + " " +
                               std::to_string(p.tree_blocks[static_cast<std::size_t>(level)]) +
                               "[" + std::to_string(word) + "] -> " + std::to_string(child) +
                               " id " + std::to_string(bits) + " good");
                want.push_back("tree " + std::to_string(child) + " L" + std::to_string(level + 1));
            }
        }
        want.push_back("ref L3 " + std::to_string(p.tree_blocks[3]) + "[" +
                       std::to_string(p.id & 0xff) + "] -> " + std::to_string(p.data_block) +
                       " id " + std::to_string(p.id) + " good");
        const bool first = seen.insert(p.data_block).second;
        want.push_back("data " + std::to_string(p.data_block) + (first ? " first" : " again") +
                       " byte0 " +
                       std::to_string(static_cast<unsigned char>(w.bytes[p.data_block * 1024])));
    }
    EXPECT_EQ(r.lines, want);
    // Tree blocks once each; the three data blocks once each, though 45 words name them.
    for (const std::uint32_t b : seen) EXPECT_EQ(file.block_reads[b], 1) << "block " << b;
}

// A visitor that wants only the first reach of each data block hears what the recorder hears
// but the good level 3 words and the later reaches, and gets the block's bytes at its first
// reach, though the walk keeps no copy of them: here a word between good ones, naming their
// block, lacks its id: so does the word after it, which joins its run, and the run ends at
// the next word whose id the block holds.
TEST_F(tree, visitor_of_first_reaches_hears_them_and_the_words_that_are_not_good) {
    quota_writer::file w = quota_writer::write(ids({1, 2, 5, 6}));
    ASSERT_EQ(w.placed[0].tree_blocks, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
    ASSERT_EQ(w.placed[0].data_block, 5u);
    for (const std::size_t word : {3, 4})  // ids 3 and 4: their words name block 5
        quota_writer::store(w.bytes, 4 * 1024 + 4 * word, 4, 5);
    use(w.bytes);
    struct first_reaches : recorder {
        bool wants_data_words() const override { return false; }
        void on_reference(const tree_step& s) override {
            recorder::on_reference(s);
            if (s.verdict == reference_verdict::absent)
                lines.back() += ", " + std::to_string(s.words) + " words";
        }
        void on_data_block(const tree_step& via, const block_bytes& b, const block_slots& slots,
                           bool first) override {
            lines.push_back("data " + std::to_string(via.target) + (first ? " first" : " again") +
                            " slot 0 id " + std::to_string(b[16]) + ", " +
                            std::to_string(slots.used) + " used");
        }
    };
    const recorder every = walked_by(shape());
    const std::vector<std::string> path = {
        "ref L-1 0[0] -> 1 id 0 good", "tree 1 L0", "ref L0 1[0] -> 2 id 0 good", "tree 2 L1",
        "ref L1 2[0] -> 3 id 0 good",  "tree 3 L2", "ref L2 3[0] -> 4 id 0 good", "tree 4 L3"};
    std::vector<std::string> want = path;
    for (const char* line :
         {"ref L3 4[1] -> 5 id 1 good", "data 5 first byte0 0", "ref L3 4[2] -> 5 id 2 good",
          "data 5 again byte0 0", "ref L3 4[3] -> 5 id 3 absent", "ref L3 4[5] -> 5 id 5 good",
          "data 5 again byte0 0", "ref L3 4[6] -> 5 id 6 good", "data 5 again byte0 0"})
        want.push_back(line);
    EXPECT_EQ(every.lines, want);

    const first_reaches first = walked_by<first_reaches>(shape());
    want = path;
    want.push_back("data 5 first slot 0 id 1, 4 used");
    want.push_back("ref L3 4[3] -> 5 id 3 absent, 2 words");
    EXPECT_EQ(first.lines, want);
}

// A data block that words whose ids it lacks met early is reached first much later, after
// the blocks read between have taken its place in the cache: the entries listed then are the
// block's own bytes.
TEST_F(tree, entries_of_a_data_block_met_long_before_its_first_reach_are_its_own) {
    std::vector<std::uint32_t> list;
    for (std::uint32_t id = 1; id <= 14; ++id) list.push_back(id);      // one data block
    for (std::uint32_t k = 1; k <= 42; ++k) list.push_back(k << 8);      // three, 42 level 3 blocks
    for (std::uint32_t id = 1; id <= 14; ++id) list.push_back((43u << 8) + id);  // the last one
    quota_writer::file w = quota_writer::write(ids(list));
    const std::uint32_t last = w.placed.back().data_block;
    ASSERT_EQ(w.placed[w.placed.size() - 14].data_block, last);
    ASSERT_GT(last, 48u) << "the last data block lies past the blocks read between";
    const std::uint32_t first_level_3 = w.placed[0].tree_blocks[3];
    for (std::uint32_t word = 20; word <= 40; ++word)  // ids 20 to 40, which it lacks
        quota_writer::store(w.bytes, first_level_3 * 1024 + 4 * word, 4, last);
    use(w.bytes);
    struct listed_ids : entry_visitor {
        std::vector<std::string> lines;
        void on_entry(const listed_entry& e) override {
            const quota_entry got = decode_entry(e.block, entry_layouts[1], e.slot);
            lines.push_back(std::to_string(e.id) + " " + std::to_string(got.id) + " " +
                            std::to_string(got.space_in_use));
        }
        bool wants_placement() const override { return false; }
    };
    listed_ids listed;
    walk_entries(shape(), listed);
    std::vector<std::string> want;
    for (const std::uint32_t id : list)
        want.push_back(std::to_string(id) + " " + std::to_string(id) + " " +
                       std::to_string(100 + id));
    EXPECT_EQ(listed.lines, want);
}

// A small version 1 file to damage: the four-id tree (fixtures.hpp), whose layout is checked
// here, its entries filled by ids().
class damaged_tree : public tree {
protected:
    void SetUp() override {
        tree::SetUp();
        w = quota_writer::write(ids(four_ids));
        ASSERT_EQ(w.blocks, 9u);
        const std::vector<std::array<std::uint32_t, 4>> paths = {
            {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 6}, {1, 2, 7, 8}};
        for (std::size_t i = 0; i < paths.size(); ++i) {
            ASSERT_EQ(w.placed[i].tree_blocks, paths[i]);
            ASSERT_EQ(w.placed[i].data_block, 5u);
        }
    }
    void set_word(std::uint32_t block, std::uint32_t word, std::uint32_t value) {
        quota_writer::store(w.bytes, block * 1024 + 4 * word, 4, value);
    }
    std::vector<std::string> walked() {
        use(w.bytes, size);
        return walked_by(shape()).lines;
    }
    std::string looked_up(std::uint32_t id) {
        use(w.bytes, size);
        file.reads.clear();
        lookup_cache cache;
        const lookup l = find_entry(shape(), id, cache);
        recorder r;
        for (std::size_t i = 0; i < l.step_count; ++i) r.on_reference(l.steps[i]);
        std::string text;
        for (const std::string& line : r.lines) text += line + "\n";
        if (l.entry)
            text += "entry " + std::to_string(l.entry->block) + " slot " +
                    std::to_string(l.entry->slot) + "\n";
        return text;
    }
    quota_writer::file w;
    std::uint64_t size = 0;
};

TEST_F(damaged_tree, lookup_of_present_and_absent_ids) {
    EXPECT_EQ(looked_up(300),
              "ref L0 1[0] -> 2 id 0 good\nref L1 2[0] -> 3 id 0 good\n"
              "ref L2 3[1] -> 6 id 256 good\nref L3 6[44] -> 5 id 300 good\nentry 5 slot 2\n");
    EXPECT_EQ(looked_up(3),
              "ref L0 1[0] -> 2 id 0 good\nref L1 2[0] -> 3 id 0 good\n"
              "ref L2 3[0] -> 4 id 0 good\nref L3 4[3] -> 0 id 3 none\n");
    EXPECT_EQ(looked_up(0x01000000), "ref L0 1[1] -> 0 id 16777216 none\n");
    EXPECT_EQ(looked_up(0x00020000),
              "ref L0 1[0] -> 2 id 0 good\nref L1 2[2] -> 0 id 131072 none\n");
    EXPECT_EQ(file.reads.size(), 2u) << "the last lookup reads the root and one block";
}

TEST_F(damaged_tree, lookup_stops_at_each_kind_of_bad_reference) {
    set_word(3, 1, 9);   // id 300's level 3 block: "Blocks" is 9
    set_word(2, 1, 10);  // id 70000's level 2 block: past the end once the file is cut
    set_word(4, 2, 1);   // id 2's data block: the root, a loop
    set_word(4, 1, 8);   // id 1's data block: a level 3 tree block holding no entry of id 1
    w.bytes.resize(10 * 1024);
    EXPECT_EQ(looked_up(300),
              "ref L0 1[0] -> 2 id 0 good\nref L1 2[0] -> 3 id 0 good\n"
              "ref L2 3[1] -> 9 id 256 past_blocks\n");
    EXPECT_EQ(looked_up(70000), "ref L0 1[0] -> 2 id 0 good\nref L1 2[1] -> 10 id 65536 outside\n");
    EXPECT_EQ(looked_up(2),
              "ref L0 1[0] -> 2 id 0 good\nref L1 2[0] -> 3 id 0 good\n"
              "ref L2 3[0] -> 4 id 0 good\nref L3 4[2] -> 1 id 2 loop earlier 0[0] L0\n");
    EXPECT_EQ(looked_up(1),
              "ref L0 1[0] -> 2 id 0 good\nref L1 2[0] -> 3 id 0 good\n"
              "ref L2 3[0] -> 4 id 0 good\nref L3 4[1] -> 8 id 1 absent\n");
    file.failing_block = 3;
    EXPECT_EQ(looked_up(1),
              "ref L0 1[0] -> 2 id 0 good\nref L1 2[0] -> 3 id 0 unreadable Input/output error\n");
    size = 1024;  // the root itself lies past the end
    EXPECT_EQ(looked_up(1), "ref L-1 0[0] -> 1 id 0 outside\n");
}

TEST_F(damaged_tree, walk_reports_bad_references_and_goes_on) {
    set_word(3, 5, 6);    // level 3 block 6 again, from another word: shared
    set_word(7, 18, 5);   // data block 5 where a level 3 tree block should be
    set_word(8, 113, 3);  // tree block 3 named as a data block
    set_word(8, 114, 2);  // block 2 is on the way down: a loop
    set_word(6, 45, 9);   // past "Blocks"
    set_word(6, 46, 11);  // past the end of the file
    w.bytes.resize(11 * 1024);
    // Words that give blocks roles which the lookups of the entries contradict: the walk
    // starts again once the roles are judged, and names the role each block plays instead.
    const std::vector<std::string> want = {
        "restart",
        "ref L-1 0[0] -> 1 id 0 good",
        "tree 1 L0",
        "ref L0 1[0] -> 2 id 0 good",
        "tree 2 L1",
        "ref L1 2[0] -> 3 id 0 good",
        "tree 3 L2",
        "ref L2 3[0] -> 4 id 0 good",
        "tree 4 L3",
        "ref L3 4[1] -> 5 id 1 good",
        "data 5 first byte0 0",
        "ref L3 4[2] -> 5 id 2 good",
        "data 5 again byte0 0",
        "ref L2 3[1] -> 6 id 256 good",
        "tree 6 L3",
        "ref L3 6[44] -> 5 id 300 good",
        "data 5 again byte0 0",
        "ref L3 6[45] -> 9 id 301 past_blocks",
        "ref L3 6[46] -> 11 id 302 outside",
        "ref L2 3[5] -> 6 id 1280 names_tree ids from 256 earlier 3[1] L3",
        "ref L1 2[1] -> 7 id 65536 good",
        "tree 7 L2",
        "ref L2 7[17] -> 8 id 69888 good",
        "tree 8 L3",
        "ref L3 8[112] -> 5 id 70000 good",
        "data 5 again byte0 0",
        "ref L3 8[113] -> 3 id 70001 names_tree ids from 0 earlier 2[0] L2",
        "ref L3 8[114] -> 2 id 70002 loop earlier 1[0] L1",
        "ref L2 7[18] -> 5 id 70144 names_data earlier 4[1] L4",
    };
    EXPECT_EQ(walked(), want);
    for (const auto& [b, n] : file.block_reads) EXPECT_LE(n, 3) << "block " << b;
}

TEST_F(damaged_tree, unreadable_blocks_are_reported_and_skipped) {
    file.failing_block = 4;
    const std::vector<std::string> lines = walked();
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[6], "ref L2 3[0] -> 4 id 0 unreadable Input/output error");
    EXPECT_EQ(lines[7], "ref L2 3[1] -> 6 id 256 good");
}

// The commands themselves, run in this process on the file in memory, standard output
// captured.
struct command_run {
    std::string out;
};
command_run run_command(quota_source& file, void (*command)(session&, field_list),
                        std::vector<std::string_view> fields) {
    struct session s{file, true};
    testing::internal::CaptureStdout();
    command(s, fields);
    std::fflush(stdout);
    return {testing::internal::GetCapturedStdout()};
}

// A block that can't be read is named once, however many words name it; dump, rebuild and
// check go on with the rest and count such blocks on their last line.
TEST_F(damaged_tree, unreadable_blocks_are_named_once_and_fail_the_command) {
    const std::string entries =
        "block 5 slot 0: ID: 1 B: 101/0(0)/0 I: 0/0(0)/0\n"
        "block 5 slot 1: ID: 2 B: 102/0(0)/0 I: 0/0(0)/0\n"
        "block 5 slot 2: ID: 300 B: 400/0(0)/0 I: 0/0(0)/0";
    const std::string last_entry = "block 5 slot 3: ID: 70000 B: 70100/0(0)/0 I: 0/0(0)/0\n";
    struct row {
        std::int64_t failing;
        std::string dump, rebuild;
        bool same_file;
        std::string check;
    };
    for (const row& c : {
             // The level 3 block of id 300: its entry is still listed, reached by other words.
             row{6,
                 entries + " (misplaced)\n" + last_entry +
                     "Level 2: block 3 word 1 -> block 6: can't read it: Input/output error\n"
                     "4 entries listed, 1 bad reference skipped; 1 block could not be read\n",
                 "Left out any id from 256 to 511 other than the 1 kept: their words lie in "
                 "block 6, which can't be read (unreadable)\n"
                 "Can't read block 6: Input/output error\n"
                 "4 entries written in 9 blocks, 0 left out; 0 salvaged from 1 block that the "
                 "tree does not reach; 1 block could not be read\n"
                 "The kernel finds no entry of the ids left out: no limits hold for them, and it counts "
                 "their usage from 0 as it changes\n",
                 true,
                 // Block 6 is named as what the word says it is, and never as leaked.
                 "Fault at block 3 byte 4: word 1 names block 6 as a level 3 tree block, which "
                 "can't be read (Input/output error): looking up any id from 256 to 511 fails "
                 "with an I/O error; 1 id below it unreadable, none with limits\n"
                 "Seen: tree blocks 1, 1, 2, 2 (levels 0 to 3); data blocks 1; free blocks 0; "
                 "entries 4\n"
                 "1 fault, 0 warnings; 1 id the kernel cannot reach, 0 of them with limits; 1 block "
                 "could not be read (6)\n"},
             // The data block, which four words name.
             row{5,
                 "Level 3: block 4 word 1 -> block 5: can't read it: Input/output error\n"
                 "0 entries listed, 4 bad references skipped; 1 block could not be read\n",
                 "Left out id 1: its words lead to block 5, which can't be read (unreadable)\n"
                 "Left out id 2: its words lead to block 5, which can't be read (unreadable)\n"
                 "Left out id 300: its words lead to block 5, which can't be read (unreadable)\n"
                 "Left out id 70000: its words lead to block 5, which can't be read "
                 "(unreadable)\n"
                 "Can't read block 5: Input/output error\n"
                 "0 entries written in 2 blocks, 0 left out; 0 salvaged from 1 block that the "
                 "tree does not reach; 1 block could not be read\n"
                 "The kernel finds no entry of the ids left out: no limits hold for them, and it counts "
                 "their usage from 0 as it changes\n",
                 false,
                 "Fault at block 0 byte 28: block 5 on the free-entry list is a block that the "
                 "tree does not reach, not a data block of the tree: adding an entry writes into "
                 "it\n"
                 "Fault at block 4 byte 4: word 1 names block 5 as a data block, which can't be "
                 "read (Input/output error): looking up id 1 fails with an I/O error\n"
                 "Seen: tree blocks 1, 1, 2, 3 (levels 0 to 3); data blocks 0; free blocks 0; "
                 "entries 0\n"
                 "2 faults, 0 warnings; 1 block could not be read (5)\n"},
         }) {
        SCOPED_TRACE("block " + std::to_string(c.failing));
        file.failing_block = c.failing;
        use(w.bytes);
        const command_run dumped = run_command(file, dump_entries, {});
        EXPECT_EQ(dumped.out, c.dump);
        scratch_dir dir;
        const std::string path = dir.path("new").string();
        const command_run rebuilt = run_command(file, rebuild_file, {path});
        EXPECT_EQ(rebuilt.out, c.rebuild);
        EXPECT_EQ(read_file(path) == w.bytes, c.same_file);
        const command_run checked = run_command(file, check_file, {});
        EXPECT_EQ(checked.out, c.check);
    }
}

// Ids 1 to 300, each with a usage of its own: a file of more than 16 blocks.
std::vector<quota_writer::entry> three_hundred_ids() {
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id = 1; id <= 300; ++id) entries.push_back({id, 0, 0, 100 + id});
    return entries;
}

// The first read takes the first 16 blocks at once; then the file ends there.
void cut_after_the_first_read(memory_quota_file& file) {
    file.cut_after_reads = 1;
    file.cut_size = 16 * 1024;
}

// A file cut short while rebuild reads it: every block past the cut is named, the new file
// holds what lies before it, and the command fails.
TEST_F(tree, rebuild_of_a_file_cut_while_it_is_read) {
    const std::vector<quota_writer::entry> entries = three_hundred_ids();
    const quota_writer::file w = quota_writer::write(entries);
    use(w.bytes);
    cut_after_the_first_read(file);
    std::vector<quota_writer::entry> before_the_cut;
    for (const quota_writer::placement& p : w.placed)
        if (p.data_block < 16) before_the_cut.push_back(entries[p.id - 1]);
    const quota_writer::file kept = quota_writer::write(before_the_cut);
    // The ids whose data blocks lie past the cut are named; those past 255, whose level 3
    // block lies past it too, as its range.
    std::string want;
    std::uint32_t level_3_of_256 = 0;
    for (const quota_writer::placement& p : w.placed) {
        if (p.data_block >= 16 && p.id < 256)
            want += "Left out id " + std::to_string(p.id) + ": its words lead to block " +
                    std::to_string(p.data_block) + ", which can't be read (unreadable)\n";
        if (p.id == 256) level_3_of_256 = p.tree_blocks[3];
    }
    ASSERT_GE(level_3_of_256, 16u);
    want += "Left out any id from 256 to 511: their words lie in block " +
            std::to_string(level_3_of_256) + ", which can't be read (unreadable)\n";
    const std::size_t blocks = w.bytes.size() / 1024;
    for (std::size_t b = 16; b < blocks; ++b)
        want += "Can't read block " + std::to_string(b) + ": No data available\n";
    want += std::to_string(before_the_cut.size()) + " entries written in " +
            std::to_string(kept.blocks) + " blocks, 0 left out; 0 salvaged from " +
            std::to_string(blocks - 16) + " blocks that the tree does not reach; " +
            std::to_string(blocks - 16) + " blocks could not be read\n"
            "The kernel finds no entry of the ids left out: no limits hold for them, and it "
            "counts their usage from 0 as it changes\n";
    scratch_dir dir;
    const std::string path = dir.path("new").string();
    const command_run rebuilt = run_command(file, rebuild_file, {path});
    EXPECT_EQ(rebuilt.out, want);
    EXPECT_TRUE(read_file(path) == kept.bytes);
}

// check of the same cut file: the walk names the first blocks past the cut at the words
// that name them, the blocks that it does not reach are met by the survey alone, and the
// last line names every one of them.
TEST_F(tree, check_of_a_file_cut_while_it_is_read_names_every_unreadable_block) {
    const quota_writer::file w = quota_writer::write(three_hundred_ids());
    use(w.bytes);
    cut_after_the_first_read(file);
    const command_run checked = run_command(file, check_file, {});
    const std::size_t blocks = w.bytes.size() / 1024;
    const std::string last = std::to_string(blocks - 16) + " blocks could not be read (16 to " +
                             std::to_string(blocks - 1) + ")\n";
    ASSERT_GE(checked.out.size(), last.size());
    EXPECT_EQ(checked.out.substr(checked.out.size() - last.size()), last) << checked.out;
}

// Whatever the words say, the walk ends after reading each block at most once, and the
// lookup after at most five reads.
TEST_F(tree, hostile_files_end_quickly) {
    struct hostile {
        const char* name;
        std::uint32_t word;
        std::uint64_t size;
    };
    for (const hostile& h :
         {hostile{"every word names the root", 1, 4096},
          hostile{"every word names block 2", 2, 4096},
          hostile{"every word names the last block", 3, 4096},
          hostile{"every word 0xffffffff", 0xffffffff, 4096},
          hostile{"2 TiB sparse file, all words 2", 2, std::uint64_t{2} << 40}}) {
        SCOPED_TRACE(h.name);
        std::string bytes(4096, '\0');
        for (std::size_t at = 0; at < bytes.size(); at += 4)
            quota_writer::store(bytes, at, 4, h.word);
        quota_writer::store(bytes, 20, 4, 0xffffffff);  // "Blocks"
        use(bytes, h.size);
        file.reads.clear();
        const recorder r = walked_by(shape());
        EXPECT_LE(file.reads.size(), 4u);
        EXPECT_LE(r.lines.size(), 4u + 4 * 256);
        lookup_cache cache;
        file.reads.clear();
        (void)find_entry(shape(), 0x01020304, cache);
        EXPECT_LE(file.reads.size(), 5u);
    }
}

}  // namespace

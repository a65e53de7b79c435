// One wrong word or block at a time, planted in a fresh copy of a file from the tests' own
// writer, version 0 and 1: dump must list every entry that a sound way reaches, each bad
// reference at the word that is wrong and nowhere else; rebuild must give back the original
// file byte for byte, from what the tree reaches and what it salvages; and check must blame
// the damaged place alone, with mends that give back the original where the file determines
// them. What each run should print is worked out here from the writer's own placements:
// which ids' ways the damage cuts, and so which data blocks the tree still reaches.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "quota_writer.hpp"
#include "transcript.hpp"

namespace {

using quota_writer::store;

// Ids in four subtrees under the root's words 0 and 1: at level 1 words 0 and 1, at level 2
// words 0 and 1. The thirty under root word 1 fill data blocks of their own. Id 0 comes
// first, as in a real file: a slot of tree words whose id bytes are 0 reads as its entry.
std::vector<quota_writer::entry> base_entries() {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id <= 20; ++id) ids.push_back(id);
    for (std::uint32_t id = 300; id <= 305; ++id) ids.push_back(id);
    for (std::uint32_t id = 70000; id <= 70003; ++id) ids.push_back(id);
    for (std::uint32_t id = 0x01000005; id <= 0x01000005 + 29; ++id) ids.push_back(id);
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id : ids) {
        const std::uint64_t b = std::uint64_t{id % 100000} * 10;
        entries.push_back({id, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8});
    }
    return entries;
}

unsigned byte_of(std::uint32_t id, int level) { return (id >> (8 * (3 - level))) & 0xffu; }

// The damage: a word of a tree block given a new value, a block filled with zeros, or a data
// block's count of entries in use changed.
struct damage {
    enum { word, zeroed, count } kind;
    std::uint32_t block, word_or_count, value;
};

struct damaged_file {
    const quota_writer::file& w;
    const std::vector<quota_writer::entry>& entries;
    int version;
    damage d;

    // The level of a tree block of the writer's file.
    int level_of(std::uint32_t block) const {
        for (const auto& p : w.placed)
            for (int l = 0; l < 4; ++l)
                if (p.tree_blocks[static_cast<std::size_t>(l)] == block) return l;
        return -1;
    }
    // Whether the id's way from the root still leads to its entry.
    bool intact(const quota_writer::placement& p) const {
        if (d.kind == damage::count) return true;
        const int l = level_of(d.block);
        if (p.tree_blocks[static_cast<std::size_t>(l)] != d.block) return true;
        return d.kind == damage::word && byte_of(p.id, l) != d.word_or_count;
    }
    std::string bytes() const {
        std::string b = w.bytes;
        const std::size_t at = std::size_t{d.block} * 1024;
        if (d.kind == damage::word) store(b, at + 4 * d.word_or_count, 4, d.value);
        if (d.kind == damage::zeroed) std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), 1024, '\0');
        if (d.kind == damage::count) store(b, at + 8, 2, d.word_or_count);
        return b;
    }

    std::set<std::uint32_t> reached_data() const {
        std::set<std::uint32_t> blocks;
        for (const auto& p : w.placed)
            if (intact(p)) blocks.insert(p.data_block);
        return blocks;
    }
    std::set<std::uint32_t> reached_tree() const {
        std::set<std::uint32_t> blocks = {1};
        for (const auto& p : w.placed)
            if (intact(p)) blocks.insert(p.tree_blocks.begin(), p.tree_blocks.end());
        if (d.kind == damage::zeroed) blocks.insert(d.block);
        return blocks;
    }

    std::string entry_line(const quota_writer::placement& p) const {
        const auto& e = *std::find_if(entries.begin(), entries.end(),
                                      [&](const quota_writer::entry& x) { return x.id == p.id; });
        char line[256];
        std::snprintf(
            line, sizeof line,
            version == 0 ? "block %u slot %zu: ID: %d B: %llu/%llu(%llu)/%llu I: %llu/%llu(%llu)/%llu"
                         : "block %u slot %zu: ID: %u B: %llu/%llu(%llu)/%llu I: %llu/%llu(%llu)/%llu",
            p.data_block, p.slot, p.id, static_cast<unsigned long long>(e.curspace),
            static_cast<unsigned long long>(e.bsoftlimit), static_cast<unsigned long long>(e.btime),
            static_cast<unsigned long long>(e.bhardlimit),
            static_cast<unsigned long long>(e.curinodes),
            static_cast<unsigned long long>(e.isoftlimit), static_cast<unsigned long long>(e.itime),
            static_cast<unsigned long long>(e.ihardlimit));
        return std::string(line) + (intact(p) ? "\n" : " (misplaced)\n");
    }

    // dump's line for the damaged word, which the walk meets where that word's ids would be.
    std::string bad_reference_line() const {
        const int l = level_of(d.block);
        std::string line = "Level " + std::to_string(l) + ": block " + std::to_string(d.block) +
                           " word " + std::to_string(d.word_or_count) + " -> block " +
                           std::to_string(d.value) + ": ";
        if (d.value * 1024ull >= w.bytes.size()) return line + "past the end of the file\n";
        // The lowest word that names the target on the way to an entry of its own.
        std::pair<std::uint32_t, std::uint32_t> lowest{~0u, ~0u};
        int target_level = 4;
        for (const auto& p : w.placed) {
            if (!intact(p)) continue;
            for (int t = 1; t <= 4; ++t) {
                const std::uint32_t b = t == 4 ? p.data_block : p.tree_blocks[static_cast<std::size_t>(t)];
                if (b != d.value) continue;
                target_level = t;
                lowest = std::min(lowest, {p.tree_blocks[static_cast<std::size_t>(t - 1)],
                                           byte_of(p.id, t - 1)});
            }
        }
        // A block that no way reaches any more is known by its own words.
        if (lowest.first == ~0u)
            return line + "a level " + std::to_string(level_of(d.value)) + " tree block by its words\n";
        const std::string named = "named by block " + std::to_string(lowest.first) + " word " +
                                  std::to_string(lowest.second) + "\n";
        if (target_level == 4) return line + "a data block, " + named;
        // A tree block of the word's own level below, of another range: dump names its ids.
        if (target_level == l + 1) {
            const unsigned bits = 8 * static_cast<unsigned>(4 - target_level);
            std::uint64_t first = 0;
            for (const auto& p : w.placed)
                if (p.tree_blocks[static_cast<std::size_t>(target_level)] == d.value)
                    first = std::uint64_t{p.id} >> bits << bits;
            return line + "the level " + std::to_string(target_level) + " tree block of ids " +
                   std::to_string(first) + " to " +
                   std::to_string(first + (std::uint64_t{1} << bits) - 1) + ", " + named;
        }
        return line + "a level " + std::to_string(target_level) + " tree block, " + named;
    }

    std::string dump() const {
        std::string out;
        std::set<std::uint32_t> listed;
        std::uint64_t entries_listed = 0, skipped = 0;
        bool line_due = d.kind == damage::word && d.value != 0;  // a word of 0 names nothing
        std::uint32_t first_cut = 0;  // the first id of the damaged word's range
        if (line_due) {
            const int l = level_of(d.block);
            for (const auto& p : w.placed)
                if (p.tree_blocks[static_cast<std::size_t>(l)] == d.block) {
                    const std::uint32_t span_bits = 8 * static_cast<std::uint32_t>(3 - l);
                    first_cut = ((p.id >> span_bits >> 8) << 8 | d.word_or_count) << span_bits;
                    break;
                }
        }
        const auto bad_line_before = [&](std::uint32_t id) {
            if (line_due && id >= first_cut) {
                out += bad_reference_line();
                ++skipped;
                line_due = false;
            }
        };
        for (const auto& p : w.placed) {
            bad_line_before(p.id);
            if (!intact(p) || !listed.insert(p.data_block).second) continue;
            std::vector<const quota_writer::placement*> in_block;
            for (const auto& q : w.placed)
                if (q.data_block == p.data_block) in_block.push_back(&q);
            std::sort(in_block.begin(), in_block.end(),
                      [](const auto* a, const auto* b) { return a->slot < b->slot; });
            for (const auto* q : in_block) {
                out += entry_line(*q);
                ++entries_listed;
            }
        }
        bad_line_before(~0u);
        return out + std::to_string(entries_listed) + " entries listed, " +
               std::to_string(skipped) + (skipped == 1 ? " bad reference" : " bad references") +
               " skipped\n";
    }

    std::string rebuild_line() const {
        const std::set<std::uint32_t> data = reached_data();
        std::size_t salvaged = 0;
        for (const auto& p : w.placed) salvaged += data.count(p.data_block) == 0;
        const std::size_t not_reached = w.bytes.size() / 1024 - 1 - reached_tree().size() - data.size();
        return std::to_string(w.placed.size()) + " entries written in " + std::to_string(w.blocks) +
               " blocks, 0 left out; " + std::to_string(salvaged) + " salvaged from " +
               std::to_string(not_reached) + (not_reached == 1 ? " block" : " blocks") +
               " that the tree does not reach\n";
    }
};

struct damage_case {
    std::string name;
    std::function<damage(const quota_writer::file&)> plant;
};
std::ostream& operator<<(std::ostream& os, const damage_case& c) { return os << c.name; }

// The writer's placement of an id, for the cases to name their blocks by.
const quota_writer::placement& of(const quota_writer::file& w, std::uint32_t id) {
    return *std::find_if(w.placed.begin(), w.placed.end(),
                         [id](const quota_writer::placement& p) { return p.id == id; });
}
std::uint32_t past_the_end(const quota_writer::file& w) { return w.blocks + 100; }

const std::vector<damage_case> damage_cases = {
    // Root word 1 (ids from 16777216), level 1 word 1 (ids 65536 to 131071) and level 2 word
    // 1 (ids 256 to 511) each naming the data block of ids 1 to 14, of another subtree.
    {"level_0_word_names_a_data_block",
     [](const auto& w) { return damage{damage::word, 1, 1, of(w, 1).data_block}; }},
    {"level_1_word_names_a_data_block",
     [](const auto& w) { return damage{damage::word, of(w, 70000).tree_blocks[1], 1, of(w, 1).data_block}; }},
    {"level_2_word_names_a_data_block",
     [](const auto& w) { return damage{damage::word, of(w, 300).tree_blocks[2], 1, of(w, 1).data_block}; }},
    // Level 1 word 1 naming the level 3 block of ids 0 to 255.
    {"level_1_word_names_a_level_3_block",
     [](const auto& w) { return damage{damage::word, of(w, 70000).tree_blocks[1], 1, of(w, 1).tree_blocks[3]}; }},
    // Id 0's level 3 word naming the level 2 block of ids 70000 to 70003, whose lookups pass
    // it: its words are never read as id 0's entry, which stays where it is.
    {"level_3_word_names_a_level_2_block",
     [](const auto& w) { return damage{damage::word, of(w, 0).tree_blocks[3], 0, of(w, 70000).tree_blocks[2]}; }},
    // Level 2 word 1 (ids 256 to 511) naming the level 3 block of ids 0 to 255, of another
    // subtree: blamed at that word, never at the sound level 1 word above it.
    {"level_2_word_names_a_level_3_block",
     [](const auto& w) { return damage{damage::word, of(w, 300).tree_blocks[2], 1, of(w, 1).tree_blocks[3]}; }},
    // Level 1 word 1 naming the data block of ids 0x01000005 on: a data block of another
    // subtree.
    {"level_1_word_names_a_data_block_of_another_subtree",
     [](const auto& w) { return damage{damage::word, of(w, 70000).tree_blocks[1], 1, of(w, 0x01000005).data_block}; }},
    // Root word 1 naming the level 2 block below its own level 1 block, which no way
    // reaches then.
    {"level_0_word_names_the_level_2_block_below_it",
     [](const auto& w) { return damage{damage::word, 1, 1, of(w, 0x01000005).tree_blocks[2]}; }},
    {"level_0_word_past_the_end",
     [](const auto& w) { return damage{damage::word, 1, 1, past_the_end(w)}; }},
    {"level_1_word_past_the_end",
     [](const auto& w) { return damage{damage::word, of(w, 70000).tree_blocks[1], 1, past_the_end(w)}; }},
    {"level_2_word_past_the_end",
     [](const auto& w) { return damage{damage::word, of(w, 300).tree_blocks[2], 1, past_the_end(w)}; }},
    {"level_3_word_past_the_end",
     [](const auto& w) { return damage{damage::word, of(w, 302).tree_blocks[3], 302 & 255, past_the_end(w)}; }},
    // A word of 0 where the entries below it show which tree block it named: root word 1,
    // level 1 word 1 (ids 65536 to 131071) and level 2 word 1 (ids 256 to 511).
    {"level_0_word_zeroed", [](const auto&) { return damage{damage::word, 1, 1, 0}; }},
    {"level_1_word_zeroed",
     [](const auto& w) { return damage{damage::word, of(w, 70000).tree_blocks[1], 1, 0}; }},
    {"level_2_word_zeroed",
     [](const auto& w) { return damage{damage::word, of(w, 300).tree_blocks[2], 1, 0}; }},
    {"level_1_block_zeroed", [](const auto& w) { return damage{damage::zeroed, of(w, 0x01000005).tree_blocks[1], 0, 0}; }},
    {"level_2_block_zeroed", [](const auto& w) { return damage{damage::zeroed, of(w, 70000).tree_blocks[2], 0, 0}; }},
    {"level_3_block_zeroed", [](const auto& w) { return damage{damage::zeroed, of(w, 300).tree_blocks[3], 0, 0}; }},
    {"root_zeroed", [](const auto&) { return damage{damage::zeroed, 1, 0, 0}; }},
    // The block of ids 1 to 14 counts one entry fewer than it holds.
    {"data_block_count_wrong",
     [](const auto& w) {
         const std::uint32_t d = of(w, 1).data_block;
         return damage{damage::count,
                       d,
                       static_cast<std::uint32_t>(quota_writer::load(w.bytes, d * 1024 + 8, 2) - 1), 0};
     }},
};

class damaged_once : public testing::TestWithParam<std::tuple<damage_case, int>> {};

// The writer's file of the base entries in the row's version, and the same file with the
// row's damage planted in it.
struct planted_damage {
    explicit planted_damage(const std::tuple<damage_case, int>& row)
        : w(quota_writer::write(entries, options_of(std::get<1>(row)))),
          f{w, entries, std::get<1>(row), std::get<0>(row).plant(w)} {}
    static quota_writer::options options_of(int version) {
        quota_writer::options how;
        how.version = version;
        return how;
    }
    const std::vector<quota_writer::entry> entries = base_entries();
    const quota_writer::file w;
    const damaged_file f;
};

TEST_P(damaged_once, dump_lists_what_sound_words_reach_and_rebuild_gives_back_the_file) {
    const planted_damage planted(GetParam());
    const quota_writer::file& w = planted.w;
    const damaged_file& f = planted.f;
    scratch_dir dir;
    const std::string damaged = dir.path("damaged").string(), rebuilt = dir.path("new").string();
    const std::string bytes = f.bytes();
    ASSERT_NE(bytes, w.bytes);
    write_file(damaged, bytes);

    tool_run run;
    run.argv = {"tallyprobe", "-r", damaged};
    run.input = "dump\nrebuild " + rebuilt + "\nq\n";
    const tool_result r = run_tool(run);
    EXPECT_EQ(r.out, served({f.dump(), f.rebuild_line(), ""}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(damaged), bytes);
    EXPECT_TRUE(read_file(rebuilt) == w.bytes) << "the rebuilt file is not the original";
}

// repair in place on the same damages: the open file becomes the original again, the backup
// holds the damaged bytes, and the last line is rebuild's with the backup named after it.
TEST_P(damaged_once, repair_gives_back_the_file_in_place) {
    const planted_damage planted(GetParam());
    const quota_writer::file& w = planted.w;
    const damaged_file& f = planted.f;
    scratch_dir dir;
    const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
    const std::string bytes = f.bytes();
    write_file(quota, bytes);

    tool_run run;
    run.argv = {"tallyprobe", quota};
    run.input = "repair " + backup + "\nq\n";
    const tool_result r = run_tool(run);
    std::string last = f.rebuild_line();
    last.insert(last.size() - 1, "; the old bytes are in " + backup);
    EXPECT_EQ(r.out, served({last, ""}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(backup) == bytes) << "the backup is not the damaged file";
    EXPECT_TRUE(read_file(quota) == w.bytes) << "the repaired file is not the original";
}

INSTANTIATE_TEST_SUITE_P(
    damage, damaged_once, testing::Combine(testing::ValuesIn(damage_cases), testing::Values(0, 1)),
    [](const testing::TestParamInfo<std::tuple<damage_case, int>>& row) {
        return std::get<0>(row.param).name + "_version_" + std::to_string(std::get<1>(row.param));
    });

// check on the same damages: every fault stands at the damaged place (the word, the count,
// or for a zeroed block the word that names it, for the root its words), or at a data block
// that the damage hides; none at a sound word. Where the file determines the right value, the
// mends that check proposes, applied, give back the original file byte for byte.
struct fault_place {
    std::uint32_t block, byte;
    bool operator<(const fault_place& o) const {
        return block != o.block ? block < o.block : byte < o.byte;
    }
};

TEST_P(damaged_once, check_blames_the_damaged_place_and_its_mends_give_back_the_file) {
    const planted_damage planted(GetParam());
    const quota_writer::file& w = planted.w;
    const damaged_file& f = planted.f;
    scratch_dir dir;
    const std::string damaged = dir.path("damaged").string();
    const std::string bytes = f.bytes();
    write_file(damaged, bytes);
    tool_run run;
    run.argv = {"tallyprobe", "-r", damaged};
    run.input = "check\nq\n";
    const tool_result r = run_tool(run);
    EXPECT_EQ(r.status, 0);

    // Where faults may stand.
    std::set<fault_place> allowed;
    const std::set<std::uint32_t> data = f.reached_data();
    for (const auto& p : w.placed)
        if (data.count(p.data_block) == 0) allowed.insert({p.data_block, 0});
    if (f.d.kind == damage::word) allowed.insert({f.d.block, 4 * f.d.word_or_count});
    if (f.d.kind == damage::count) allowed.insert({f.d.block, 8});
    // The root's words of 0, which the entries below them show: at the words themselves.
    if (f.d.kind == damage::zeroed && f.d.block == 1)
        for (const auto& p : w.placed) allowed.insert({1, 4 * byte_of(p.id, 0)});
    if (f.d.kind == damage::zeroed && f.d.block != 1) {
        const int l = f.level_of(f.d.block);
        for (const auto& p : w.placed)
            if (p.tree_blocks[static_cast<std::size_t>(l)] == f.d.block)
                allowed.insert({p.tree_blocks[static_cast<std::size_t>(l - 1)],
                                4 * byte_of(p.id, l - 1)});
    }
    std::string mended = bytes;
    bool at_damage = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        unsigned block = 0, byte = 0;
        if (std::sscanf(line.c_str(), "%*[> ]Fault at block %u byte %u:", &block, &byte) != 2 &&
            std::sscanf(line.c_str(), "Fault at block %u byte %u:", &block, &byte) != 2)
            continue;
        EXPECT_EQ(allowed.count({block, byte}), 1u) << "a fault at a sound place: " << line;
        at_damage |= allowed.count({block, byte}) != 0;
        const std::size_t at = line.find("; mend: ");
        if (at == std::string::npos) continue;
        char width = 0;
        unsigned mend_block = 0, mend_byte = 0;
        unsigned long long value = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "; mend: w%c %u %u %llu", &width, &mend_block,
                              &mend_byte, &value),
                  4)
            << line;
        quota_writer::store(mended, std::size_t{mend_block} * 1024 + mend_byte, width == 'l' ? 4 : 2,
                            value);
    }
    EXPECT_TRUE(at_damage) << r.out;
    if (f.d.kind != damage::zeroed) {
        EXPECT_TRUE(mended == w.bytes) << "the mends do not give back the file:\n" << r.out;
    }
}

// The undamaged file: the same reckoning gives what dump and check print.
TEST(damage, undamaged_file_lists_every_entry_and_checks_clean) {
    for (int v : {0, 1}) {
        quota_writer::options how;
        how.version = v;
        const std::vector<quota_writer::entry> entries = base_entries();
        const quota_writer::file w = quota_writer::write(entries, how);
        const damaged_file f{w, entries, v, {damage::count, 0, 0, 0}};
        scratch_dir dir;
        write_file(dir.path("clean"), w.bytes);
        tool_run run;
        run.argv = {"tallyprobe", "-r", dir.path("clean").string()};
        run.input = "dump\ncheck\nq\n";
        const tool_result r = run_tool(run);
        const std::string out = r.out;
        EXPECT_EQ(out.substr(0, out.find("> ", 18)), "Ready to serve.\n> " + f.dump()) << v;
        EXPECT_NE(out.find("\n0 faults, 0 warnings\n> "), std::string::npos) << out;
    }
}

}  // namespace

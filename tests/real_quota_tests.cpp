// tallyprobe against quota files that e2fsprogs wrote. The test makes an ext4 image whose
// files belong to a few hundred user and group ids, turns quota on, dumps the quota files,
// walks each quota tree from its root through tallyprobe's own output only, and compares
// every id's usage with what debugfs lists. Then it patches limits with "wl"/"ww", puts the
// patched blocks back into the image and checks that debugfs reads exactly those limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "owned_images.hpp"
#include "quota_writer.hpp"
#include "shell.hpp"
#include "transcript.hpp"

namespace {

// "1 entry", "38 entries": the count that dump and rebuild print.
std::string entry_count(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

// The answers of a tallyprobe -r session, one per command line sent before the final "q".
std::vector<std::string> answers(const std::string& file, const std::string& commands) {
    tool_run how;
    how.argv = {"tallyprobe", "-r", file};
    how.input = commands + "q\n";
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string greeting = "Ready to serve.\n> ";
    std::vector<std::string> parts;
    if (r.out.compare(0, greeting.size(), greeting) != 0) return parts;
    // A prompt begins a line or follows the one before (find's answers hold "-> ").
    for (std::size_t at = greeting.size();;) {
        std::size_t next = at;
        while ((next = r.out.find("> ", next)) != std::string::npos && next != at &&
               r.out[next - 1] != '\n')
            ++next;
        if (next == std::string::npos) break;
        parts.push_back(r.out.substr(at, next - at));
        at = next + 2;
    }
    return parts;
}

std::vector<unsigned long> tree_words(const std::string& ptb_answer) {
    std::vector<unsigned long> words;
    std::istringstream in(ptb_answer);
    std::string word;
    while (in >> word) words.push_back(std::stoul(word, nullptr, 16));
    return words;
}

// An entry slot as "pdq1" shows it.
struct shown_entry {
    unsigned long long id;
    quota_row row;
    unsigned long long block_time, inode_time;
};

std::vector<shown_entry> quota_entries(const std::string& pdq1_answer) {
    std::vector<shown_entry> entries;
    std::istringstream lines(pdq1_answer);
    std::string line;
    while (std::getline(lines, line)) {
        shown_entry e{};
        if (std::sscanf(line.c_str(), "ID: %llu B: %llu/%llu(%llu)/%llu I: %llu/%llu(%llu)/%llu",
                        &e.id, &e.row.space, &e.row.block_soft, &e.block_time,
                        &e.row.block_hard, &e.row.inodes, &e.row.inode_soft, &e.inode_time,
                        &e.row.inode_hard) == 9)
            entries.push_back(e);
    }
    return entries;
}

// Where an id's entry lies: its data block and slot, and the tree blocks on its path.
struct entry_place {
    unsigned long block;
    std::size_t slot;
    shown_entry entry;
    std::array<unsigned long, 4> path = {};
};

// Walks the four levels of the tree from block 1 with "ptb", then reads the data blocks that
// the last level names with "pdq1", and returns every id it reached.
std::map<unsigned long long, entry_place> walk_tree(const std::string& file, int* levels_seen) {
    std::map<unsigned long, unsigned long long> level = {{1, 0}};  // block -> id prefix
    std::map<unsigned long long, unsigned long> data_block_of, level_3_block_of;
    std::map<unsigned long, unsigned long> parent_of;  // tree block -> the block naming it
    for (int depth = 0; depth < 4; ++depth) {
        std::string commands;
        for (const auto& [block, prefix] : level) commands += "ptb " + std::to_string(block) + "\n";
        const std::vector<std::string> shown = answers(file, commands);
        EXPECT_EQ(shown.size(), level.size());
        std::map<unsigned long, unsigned long long> next;
        std::size_t i = 0;
        for (const auto& [block, prefix] : level) {
            const std::vector<unsigned long> words = tree_words(shown.at(i++));
            EXPECT_EQ(words.size(), 256u) << "block " << block;
            for (std::size_t w = 0; w < words.size(); ++w) {
                if (words[w] == 0) continue;
                const unsigned long long id = (prefix << 8) | w;
                if (depth == 3) {
                    data_block_of[id] = words[w];
                    level_3_block_of[id] = block;
                } else {
                    next[words[w]] = id;
                    parent_of[words[w]] = block;
                }
            }
        }
        levels_seen[depth] = static_cast<int>(depth == 3 ? data_block_of.size() : next.size());
        level = next;
    }
    std::set<unsigned long> data_blocks;
    for (const auto& [id, block] : data_block_of) data_blocks.insert(block);
    std::string commands;
    for (unsigned long block : data_blocks) commands += "pdq1 " + std::to_string(block) + "\n";
    const std::vector<std::string> shown = answers(file, commands);
    std::map<unsigned long, std::vector<shown_entry>> entries_of;
    std::size_t i = 0;
    for (unsigned long block : data_blocks) entries_of[block] = quota_entries(shown.at(i++));

    std::map<unsigned long long, entry_place> places;
    for (const auto& [id, block] : data_block_of) {
        const std::vector<shown_entry>& entries = entries_of[block];
        for (std::size_t slot = 0; slot < entries.size(); ++slot)
            if (entries[slot].id == id && (id != 0 || entries[slot].row.inodes != 0)) {
                const unsigned long level_3 = level_3_block_of[id];
                const unsigned long level_2 = parent_of[level_3];
                places[id] = {block, slot, entries[slot], {1, parent_of[level_2], level_2, level_3}};
            }
    }
    return places;
}

// Ids clustered so that every level of the tree branches: four top bytes, three second
// bytes, three third bytes and eight low bytes, plus the edges of each level.
std::vector<unsigned long long> user_ids() {
    std::set<unsigned long long> ids = {0, 1, 255, 256, 65535, 65536, 16777216, 4294967294};
    for (unsigned long long a : {0, 1, 128, 254})
        for (unsigned long long b : {0, 2, 255})
            for (unsigned long long c : {0, 1, 77})
                for (unsigned long long d : {3, 5, 9, 100, 170, 250, 254, 255})
                    ids.insert(a << 24 | b << 16 | c << 8 | d);
    return {ids.begin(), ids.end()};
}

class real_quota_files : public testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_reason = why_owned_images_cannot_be_made();
        if (!skip_reason.empty()) return;
        dir = new scratch_dir;
        // Two files for every third id, sizes spread so that usage differs per id; the group
        // of each file is another id, so the group tree differs from the user tree.
        owned_tree tree;
        std::size_t n = 0;
        for (unsigned long long id : user_ids()) {
            for (std::size_t k = 0; k <= (n % 3 == 0 ? 1u : 0u); ++k)
                tree.files.push_back({"f" + std::to_string(id) + "_" + std::to_string(k),
                                      (n % 9 + 1) * 700 + k, static_cast<unsigned>(id),
                                      static_cast<unsigned>(id ^ 0x5a5a)});
            ++n;
        }
        const owned_root root(*dir, tree);
        ASSERT_TRUE(root.made());
        image = dir->path("image").string();
        // Project quota where this e2fsprogs has it.
        has_project = root.make_image(image, {1024, "32M", true});
        if (!has_project) {
            ASSERT_TRUE(root.make_image(image, {1024, "32M", false}));
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }

    static std::string debugfs(const std::string& request, const std::string& on = image) {
        return shell(e2fs_path + "debugfs -R '" + request + "' " + on).out;
    }
    static std::string dump(const std::string& inode, const std::string& name) {
        const std::string path = dir->path(name).string();
        debugfs("dump " + inode + " " + path);
        return path;
    }
    // "<N>": the project quota file's inode, as debugfs names it; empty when there is none.
    static std::string project_inode() {
        std::string inode;
        std::istringstream stats(debugfs("stats"));
        for (std::string line; std::getline(stats, line);)
            if (line.rfind("Project quota inode:", 0) == 0) inode = "<" + line.substr(20) + ">";
        inode.erase(std::remove(inode.begin(), inode.end(), ' '), inode.end());
        return inode;
    }
    // The checks shared by the user, group and project files.
    static void expect_tree_matches(const std::string& file, const std::string& lq_type,
                                    std::size_t least_ids, bool branches) {
        const quota_table listed = parse_lq(debugfs("lq " + lq_type));
        ASSERT_GE(listed.size(), least_ids);
        int levels[4] = {};
        const auto places = walk_tree(file, levels);
        if (branches) {
            for (int depth = 0; depth < 4; ++depth)
                EXPECT_GE(levels[depth], 3) << "entries reached below level " << depth;
        }
        ASSERT_EQ(places.size(), listed.size());
        for (const auto& [id, row] : listed) {
            const auto found = places.find(id);
            ASSERT_NE(found, places.end()) << "id " << id << " not reached by the walk";
            EXPECT_EQ(found->second.entry.row, row) << "id " << id;
        }
        // The base information: the grace periods e2fsprogs writes, the block count of the
        // file, and the flags and list heads as they lie at file bytes 16..19, 24..27, 28..31.
        const std::vector<std::string> info = answers(file, "pi\n");
        ASSERT_EQ(info.size(), 1u);
        const std::string bytes = read_file(file);
        const auto blocks = static_cast<unsigned>(std::filesystem::file_size(file) / 1024);
        char want[256];
        std::snprintf(want, sizeof want,
                      "Flags: %08x\nBlocks: %u = %x\nFree block: %x\nFree entry: %x\n"
                      "BGrace: 604800\nIGrace: 604800\n",
                      static_cast<unsigned>(quota_writer::load(bytes, 16, 4)), blocks, blocks,
                      static_cast<unsigned>(quota_writer::load(bytes, 24, 4)),
                      static_cast<unsigned>(quota_writer::load(bytes, 28, 4)));
        EXPECT_EQ(info[0], want);
    }

    // find walks, for every id that debugfs lists, the path that the walk by hand took, to
    // the slot where it found the id, with the values that debugfs lists; dump lists exactly
    // those ids and values, data block by data block in the order of the ids.
    static void expect_find_and_dump_match(const std::string& file, const std::string& lq_type) {
        const quota_table listed = parse_lq(debugfs("lq " + lq_type));
        ASSERT_FALSE(listed.empty());
        int levels[4] = {};
        const auto places = walk_tree(file, levels);
        ASSERT_EQ(places.size(), listed.size());
        std::string commands, dumped;
        std::set<unsigned long> listed_blocks;
        std::vector<std::string> expected;
        for (const auto& [id, row] : listed) {
            commands += "find " + std::to_string(id) + "\n";
            const entry_place& at = places.at(id);
            expected.push_back(expected_find(id, row, at));
            if (!listed_blocks.insert(at.block).second) continue;
            std::map<std::size_t, std::string> slots;  // the block's entries, in slot order
            for (const auto& [other, place] : places)
                if (place.block == at.block)
                    slots[place.slot] = "block " + std::to_string(at.block) + " slot " +
                                        std::to_string(place.slot) + ": " +
                                        entry_line(other, listed.at(other), place.entry);
            for (const auto& [slot, line] : slots) dumped += line;
        }
        expected.push_back(dumped + entry_count(listed.size()) +
                           " listed, 0 bad references skipped\n");
        EXPECT_EQ(answers(file, commands + "dump\n"), expected);
    }
    // The slot's line of pdq1, with the usage and limits that debugfs lists.
    static std::string entry_line(unsigned long long id, const quota_row& row,
                                  const shown_entry& times) {
        char line[256];
        std::snprintf(line, sizeof line, "ID: %llu B: %llu/%llu(%llu)/%llu I: %llu/%llu(%llu)/%llu\n",
                      id, row.space, row.block_soft, times.block_time, row.block_hard, row.inodes,
                      row.inode_soft, times.inode_time, row.inode_hard);
        return line;
    }
    // find's answer for an id: its path, its entry, and its fields at the version 1 offsets
    // (id 0, ihard 8, isoft 16, icur 24, bhard 32, bsoft 40, space 48, btime 56, itime 64).
    static std::string expected_find(unsigned long long id, const quota_row& row,
                                     const entry_place& at) {
        std::string out;
        char line[256];
        for (int level = 0; level < 4; ++level) {
            const unsigned long below = level < 3 ? at.path[level + 1] : at.block;
            std::snprintf(line, sizeof line, "Level %d: block %lu word %llu -> block %lu\n", level,
                          at.path[level], (id >> (8 * (3 - level))) & 255, below);
            out += line;
        }
        const std::size_t byte = 16 + 72 * at.slot;
        std::snprintf(line, sizeof line, "Entry: block %lu slot %zu byte %zu\n", at.block, at.slot,
                      byte);
        out += line + entry_line(id, row, at.entry);
        const std::pair<const char*, unsigned long long> fields[] = {
            {"ihardlimit", row.inode_hard}, {"isoftlimit", row.inode_soft},
            {"curinodes", row.inodes},      {"bhardlimit", row.block_hard},
            {"bsoftlimit", row.block_soft}, {"curspace", row.space},
            {"btime", at.entry.block_time}, {"itime", at.entry.inode_time}};
        std::snprintf(line, sizeof line, "Field id at byte %zu (4 bytes): %llu\n", byte, id);
        out += line;
        for (std::size_t i = 0; i < 8; ++i) {
            std::snprintf(line, sizeof line, "Field %s at byte %zu (8 bytes): %llu\n",
                          fields[i].first, byte + 8 * (i + 1), fields[i].second);
            out += line;
        }
        return out;
    }

    // Writes blocks `file_blocks` of `from`, the quota file dumped from `inode` ("<3>" for the
    // user's), into `on`, an image, at that inode's physical blocks (1 KiB each, in the order
    // debugfs lists them). False, after saying why, when the inode's blocks do not match the
    // file or a copy fails.
    static bool put_back(const std::string& from, const std::string& inode, const std::string& on,
                         const std::vector<unsigned long>& file_blocks) {
        std::vector<unsigned long> physical;
        std::istringstream blocks(debugfs("blocks " + inode, on));
        for (unsigned long b; blocks >> b;) physical.push_back(b);
        if (physical.size() != std::filesystem::file_size(from) / 1024) {
            ADD_FAILURE() << "the inode has " << physical.size() << " blocks";
            return false;
        }
        for (unsigned long block : file_blocks)
            if (shell("dd if=" + from + " of=" + on + " bs=1024 skip=" + std::to_string(block) +
                      " seek=" + std::to_string(physical.at(block)) +
                      " count=1 conv=notrunc status=none")
                    .status != 0) {
                ADD_FAILURE() << "dd of block " << block << " failed";
                return false;
            }
        return true;
    }

    static inline std::string skip_reason;
    static inline scratch_dir* dir = nullptr;
    static inline std::string image;
    static inline bool has_project = false;
};

TEST_F(real_quota_files, user_tree_matches_debugfs) {
    expect_tree_matches(dump("<3>", "aquota.user"), "user", user_ids().size(), true);
}

TEST_F(real_quota_files, group_tree_matches_debugfs) {
    expect_tree_matches(dump("<4>", "aquota.group"), "group", user_ids().size(), true);
}

TEST_F(real_quota_files, project_tree_matches_debugfs) {
    if (!has_project) GTEST_SKIP() << "this machine's e2fsprogs made no project quota";
    const std::string inode = project_inode();
    ASSERT_FALSE(inode.empty());
    expect_tree_matches(dump(inode, "aquota.project"), "project", 1, false);
}

// What e2fsprogs writes is clean: check finds nothing, and it saw the tree blocks, data
// blocks and entries that the walk through ptb and pdq1 reached.
TEST_F(real_quota_files, every_file_checks_clean) {
    std::vector<std::string> files = {dump("<3>", "clean.user"), dump("<4>", "clean.group")};
    if (has_project) files.push_back(dump(project_inode(), "clean.project"));
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        int levels[4] = {};
        const auto places = walk_tree(file, levels);
        std::set<unsigned long> data_blocks;
        for (const auto& [id, place] : places) data_blocks.insert(place.block);
        const std::vector<std::string> shown = answers(file, "check\n");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], "Seen: tree blocks 1, " + std::to_string(levels[0]) + ", " +
                                std::to_string(levels[1]) + ", " + std::to_string(levels[2]) +
                                " (levels 0 to 3); data blocks " +
                                std::to_string(data_blocks.size()) + "; free blocks 0; entries " +
                                std::to_string(places.size()) + "\n0 faults, 0 warnings\n");
    }
}

// rebuild lays out the entries as e2fsprogs does: each file that it wrote comes out as itself.
TEST_F(real_quota_files, rebuild_gives_back_each_file_byte_for_byte) {
    std::vector<std::pair<std::string, std::string>> files = {{"<3>", "user"}, {"<4>", "group"}};
    if (has_project) files.push_back({project_inode(), "project"});
    for (const auto& [inode, type] : files) {
        const std::string file = dump(inode, "original." + type);
        const std::string rebuilt = dir->path("rebuilt." + type).string();
        const std::size_t ids = parse_lq(debugfs("lq " + type)).size();
        const auto blocks = std::filesystem::file_size(file) / 1024;
        EXPECT_EQ(answers(file, "rebuild " + rebuilt + "\n"),
                  std::vector<std::string>{entry_count(ids) + " written in " +
                                           std::to_string(blocks) +
                                           " blocks, 0 left out; 0 salvaged from 0 blocks that "
                                           "the tree does not reach\n"})
            << type;
        EXPECT_TRUE(read_file(rebuilt) == read_file(file)) << type << " file differs";
    }
}

// e2fsprogs stops at the first bad reference: with the level 3 word of a middle id past the
// end of the file, debugfs lists only the ids before it (and e2fsck would write a new file
// of those). That id's entry still lies in a data block that other ids reach, so rebuild
// gets every id back, and the image with the rebuilt file put in place is clean.
TEST_F(real_quota_files, rebuild_recovers_the_ids_that_e2fsprogs_cannot_reach) {
    const std::string file = dump("<3>", "damaged.user");
    int levels[4] = {};
    const auto places = walk_tree(file, levels);
    const quota_table listed = parse_lq(debugfs("lq user"));
    ASSERT_EQ(places.size(), listed.size());
    // From the middle on, the first id that is the smallest in its data block, with larger
    // ids in it too: e2fsprogs reads a data block whole the first time a word names it, so
    // the damaged word must be the first that names it.
    auto middle = std::next(listed.begin(), static_cast<std::ptrdiff_t>(listed.size() / 2));
    const auto opens_a_shared_block = [&](unsigned long long id) {
        const auto in_its_block = [&](const auto& other) {
            return other.first != id && other.second.block == places.at(id).block;
        };
        return std::none_of(places.begin(), places.find(id), in_its_block) &&
               std::any_of(places.upper_bound(id), places.end(), in_its_block);
    };
    while (middle != listed.end() && !opens_a_shared_block(middle->first)) ++middle;
    ASSERT_NE(middle, listed.end());
    const unsigned long long id = middle->first;
    const unsigned long level_3 = places.at(id).path[3];
    const std::size_t word_at = level_3 * 1024 + 4 * (id & 255);
    const std::string original = read_file(file);
    std::string bytes = original;
    const std::size_t past_the_end = bytes.size() / 1024 + 1000;
    quota_writer::store(bytes, word_at, 4, past_the_end);
    write_file(file, bytes);

    const std::string damaged_image = dir->path("damaged-image").string();
    std::filesystem::copy_file(image, damaged_image,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(put_back(file, "<3>", damaged_image, {level_3}));
    quota_table before_it;
    for (const auto& [other, row] : listed)
        if (other < id) before_it[other] = row;
    const auto ids_of = [](const quota_table& table) {
        std::vector<unsigned long long> ids;
        for (const auto& [listed_id, row] : table) ids.push_back(listed_id);
        return ids;
    };
    const quota_table damaged_lq = parse_lq(debugfs("lq user", damaged_image));
    EXPECT_EQ(ids_of(damaged_lq), ids_of(before_it)) << "damaged at id " << id;
    EXPECT_EQ(damaged_lq, before_it);

    const std::string rebuilt = dir->path("rebuilt-damaged.user").string();
    const auto blocks = bytes.size() / 1024;
    EXPECT_EQ(answers(file, "rebuild " + rebuilt + "\n"),
              std::vector<std::string>{entry_count(listed.size()) + " written in " +
                                       std::to_string(blocks) +
                                       " blocks, 0 left out; 0 salvaged from 0 blocks that the "
                                       "tree does not reach\n"});
    ASSERT_EQ(std::filesystem::file_size(rebuilt), bytes.size());
    EXPECT_TRUE(read_file(rebuilt) == original) << "the rebuilt file is not the one e2fsprogs wrote";
    std::vector<unsigned long> every_block;
    for (unsigned long b = 0; b < blocks; ++b) every_block.push_back(b);
    ASSERT_TRUE(put_back(rebuilt, "<3>", damaged_image, every_block));
    EXPECT_EQ(parse_lq(debugfs("lq user", damaged_image)), listed);
    const command_output fsck = shell(e2fs_path + "e2fsck -fn " + damaged_image + " 2>&1");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}

std::string blocks_count(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " block" : " blocks");
}

// One bit flipped in one tree word of the user file, at each level, in a fresh copy each: to
// a neighbouring block (bit 0, or bit 1 where that would give 0 or the root) and past the end
// of the file (bit 20). dump lists every entry of the data blocks that the other words still
// reach and names the flipped word alone; rebuild salvages the rest and gives back the file
// that e2fsprogs wrote, byte for byte.
TEST_F(real_quota_files, one_flipped_bit_in_a_tree_word_loses_nothing) {
    const std::string original_path = dump("<3>", "flip-original.user");
    const std::string original = read_file(original_path);
    int levels[4] = {};
    const auto places = walk_tree(original_path, levels);
    ASSERT_FALSE(places.empty());
    const auto middle = std::next(places.begin(), static_cast<std::ptrdiff_t>(places.size() / 2));
    const unsigned long long id = middle->first;
    const entry_place& way = middle->second;
    std::map<unsigned long, std::size_t> entries_in;  // data block -> entries
    for (const auto& [other, place] : places) ++entries_in[place.block];
    const std::size_t whole = original.size() / 1024;
    for (int level = 0; level < 4; ++level) {
        const unsigned long block = way.path[static_cast<std::size_t>(level)];
        const unsigned word = static_cast<unsigned>((id >> (8 * (3 - level))) & 255);
        const unsigned long value = level < 3 ? way.path[static_cast<std::size_t>(level) + 1] : way.block;
        for (const unsigned long bit : {(value ^ 1ul) <= 1 ? 2ul : 1ul, 1ul << 20}) {
            const unsigned long flipped = value ^ bit;
            SCOPED_TRACE("level " + std::to_string(level) + " word " + std::to_string(word) +
                         ": " + std::to_string(value) + " -> " + std::to_string(flipped));
            // The ids whose way passes the flipped word lose it; the others keep theirs.
            const auto cut = [&](unsigned long long other, const entry_place& p) {
                return p.path[static_cast<std::size_t>(level)] == block &&
                       ((other >> (8 * (3 - level))) & 255) == word;
            };
            std::set<unsigned long> data, tree = {1};
            for (const auto& [other, p] : places)
                if (!cut(other, p)) {
                    data.insert(p.block);
                    tree.insert(p.path.begin(), p.path.end());
                }
            std::size_t listed = 0, salvaged = 0;
            for (const auto& [at, n] : entries_in) (data.count(at) ? listed : salvaged) += n;
            std::string bytes = original;
            quota_writer::store(bytes, block * 1024 + 4 * word, 4, flipped);
            const std::string damaged = dir->path("flipped.user").string();
            const std::string rebuilt = dir->path("flipped-rebuilt.user").string();
            std::filesystem::remove(rebuilt);
            write_file(damaged, bytes);
            const std::vector<std::string> got = answers(damaged, "dump\nrebuild " + rebuilt + "\n");
            ASSERT_EQ(got.size(), 2u);
            std::string odd;  // dump's lines that are not entries
            std::istringstream lines(got[0]);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("block ", 0) != 0) odd += line + "\n";
            const std::string named = "Level " + std::to_string(level) + ": block " +
                                      std::to_string(block) + " word " + std::to_string(word) +
                                      " -> block " + std::to_string(flipped) + ": ";
            EXPECT_EQ(odd.substr(0, named.size()), named) << odd;
            EXPECT_EQ(odd.substr(odd.find('\n') + 1),
                      std::to_string(listed) + " entries listed, 1 bad reference skipped\n");
            EXPECT_EQ(got[1], std::to_string(places.size()) + " entries written in " +
                                  std::to_string(whole) + " blocks, 0 left out; " +
                                  std::to_string(salvaged) + " salvaged from " +
                                  blocks_count(whole - 1 - tree.size() - data.size()) +
                                  " that the tree does not reach\n");
            EXPECT_TRUE(read_file(rebuilt) == original) << "the rebuilt file is not the original";
        }
    }
}

TEST_F(real_quota_files, find_and_dump_agree_with_debugfs) {
    expect_find_and_dump_match(dump("<3>", "found.user"), "user");
    expect_find_and_dump_match(dump("<4>", "found.group"), "group");
    if (!has_project) GTEST_SKIP() << "this machine's e2fsprogs made no project quota";
    expect_find_and_dump_match(dump(project_inode(), "found.project"), "project");
}

// set raises and lowers limits in each quota file; with the changed blocks put back into a
// copy of the image, debugfs lists exactly the new limits and e2fsck finds nothing wrong.
TEST_F(real_quota_files, set_limits_read_back_through_debugfs_and_e2fsck) {
    if (shell(e2fs_path + "command -v e2fsck").status != 0) GTEST_SKIP() << "no e2fsck";
    const std::string set_image = dir->path("set-image").string();
    std::filesystem::copy_file(image, set_image, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::pair<std::string, std::string>> files = {{"<3>", "user"}, {"<4>", "group"}};
    if (has_project) files.emplace_back(project_inode(), "project");
    for (const auto& [inode, type] : files) {
        SCOPED_TRACE(type);
        const std::string file = dump(inode, "set." + type);
        const std::string before = read_file(file);
        int levels[4] = {};
        const auto places = walk_tree(file, levels);
        quota_table expected = parse_lq(debugfs("lq " + type));
        ASSERT_FALSE(expected.empty());
        // The first, a middle and the last id: raise every limit, then lower two of them.
        std::vector<unsigned long long> ids = {expected.begin()->first,
                                               std::next(expected.begin(), expected.size() / 2)->first,
                                               expected.rbegin()->first};
        std::string commands, answers_wanted = "Ready to serve.\n";
        const auto set = [&](unsigned long long id, const char* field, std::size_t offset,
                             unsigned long long old, unsigned long long value) {
            const entry_place& at = places.at(id);
            commands += "set " + std::to_string(id) + " " + field + " " + std::to_string(value) + "\n";
            answers_wanted += "> ID " + std::to_string(id) + " " + field + ": " +
                              std::to_string(old) + " -> " + std::to_string(value) + " (block " +
                              std::to_string(at.block) + " byte " +
                              std::to_string(16 + 72 * at.slot + offset) + ")\n";
        };
        for (std::size_t i = 0; i < ids.size(); ++i) {
            quota_row& row = expected.at(ids[i]);
            const unsigned long long k = 1000 * (i + 1);
            // Version 1 offsets: ihard 8, isoft 16, bhard 32, bsoft 40.
            set(ids[i], "bhardlimit", 32, row.block_hard, 8 * k);
            set(ids[i], "bsoftlimit", 40, row.block_soft, 4 * k);
            set(ids[i], "ihardlimit", 8, row.inode_hard, k + 20);
            set(ids[i], "isoftlimit", 16, row.inode_soft, k + 10);
            set(ids[i], "bhardlimit", 32, 8 * k, 6 * k);
            set(ids[i], "isoftlimit", 16, k + 10, k + 5);
            row.block_hard = 6 * k;
            row.block_soft = 4 * k;
            row.inode_hard = k + 20;
            row.inode_soft = k + 5;
        }
        tool_run how;
        how.argv = {"tallyprobe", file};
        how.input = commands + "q\n";
        const tool_result r = run_tool(how);
        EXPECT_EQ(r.out, answers_wanted + "> ");
        EXPECT_EQ(r.status, 0);

        const std::string after = read_file(file);
        ASSERT_EQ(after.size(), before.size());
        std::vector<unsigned long> changed;
        for (unsigned long block = 0; block < after.size() / 1024; ++block)
            if (after.compare(block * 1024, 1024, before, block * 1024, 1024) != 0)
                changed.push_back(block);
        ASSERT_TRUE(put_back(file, inode, set_image, changed));
        EXPECT_EQ(parse_lq(debugfs("lq " + type, set_image)), expected);
    }
    const command_output fsck = shell(e2fs_path + "e2fsck -fn " + set_image + " 2>&1");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}

// The value of a "Name:   value" line of "dumpe2fs -h", or "" when it has none.
std::string superblock_field(const std::string& dumpe2fs_header, const std::string& name) {
    std::istringstream lines(dumpe2fs_header);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) != 0) continue;
        const std::size_t value = line.find_first_not_of(' ', name.size() + 1);
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

// The manual's recipe for the quota files of an ext4 filesystem, step by step, on an image of
// 4096-byte blocks, so that quota blocks and filesystem blocks differ as they usually do.
TEST_F(real_quota_files, patched_limits_read_back_through_debugfs) {
    const std::string device = dir->path("image-4k").string();
    const std::string quiet = " >/dev/null";
    ASSERT_EQ(shell(e2fs_path + "mke2fs -q -F -t ext4 -b 4096 -d " + dir->path("root").string() +
                    " " + device + " 64M" + quiet)
                  .status,
              0);
    ASSERT_EQ(shell(e2fs_path + "tune2fs -O quota -Q usrquota,grpquota " + device + quiet).status,
              0);
    const quota_table before = parse_lq(debugfs("lq user", device));

    // Find the user quota inode and the block size: dumpe2fs -h.
    const std::string header = shell(e2fs_path + "dumpe2fs -h " + device).out;
    const std::string inode = "<" + superblock_field(header, "User quota inode") + ">";
    const std::string block_size_text = superblock_field(header, "Block size");
    ASSERT_EQ(inode, "<3>") << header;
    ASSERT_EQ(block_size_text, "4096") << header;
    const std::size_t fs_block_size = std::stoul(block_size_text);

    // Copy the file out: debugfs -R "dump <3> aquota.user" IMAGE.
    const std::string file = dir->path("aquota.user").string();
    debugfs("dump " + inode + " " + file, device);
    ASSERT_GT(std::filesystem::file_size(file), fs_block_size);

    // Patch the copy. New limits for three ids; each field is 64 bits, written as its low 32
    // bits (the high ones are 0 already). One id's block hard limit goes in as two 16-bit halves.
    int levels[4] = {};
    const auto places = walk_tree(file, levels);
    const std::map<unsigned long long, quota_row> wanted = {
        {1, {0, 1000, 2000, 0, 10, 20}},
        {65536, {0, 123456, 4000000000, 0, 7, 8}},
        {4294967294, {0, 0x12345678, 0x9abcdef0, 0, 65535, 65536}},
    };
    std::string commands;
    std::set<unsigned long> patched_blocks;
    for (const auto& [id, limits] : wanted) {
        ASSERT_EQ(places.count(id), 1u) << id;
        const entry_place& place = places.at(id);
        const std::size_t slot = 16 + place.slot * 72;  // version 1 slot; fields below
        const std::string at = "wl " + std::to_string(place.block) + " ";
        commands += at + std::to_string(slot + 8) + " " + std::to_string(limits.inode_hard) + "\n";
        commands += at + std::to_string(slot + 16) + " " + std::to_string(limits.inode_soft) + "\n";
        commands += at + std::to_string(slot + 40) + " " + std::to_string(limits.block_soft) + "\n";
        if (id == 65536) {
            const std::string half = "ww " + std::to_string(place.block) + " ";
            commands += half + std::to_string(slot + 32) + " " +
                        std::to_string(limits.block_hard & 0xffff) + "\n";
            commands += half + std::to_string(slot + 34) + " " +
                        std::to_string(limits.block_hard >> 16) + "\n";
        } else {
            commands += at + std::to_string(slot + 32) + " " +
                        std::to_string(limits.block_hard) + "\n";
        }
        patched_blocks.insert(place.block);
    }
    tool_run how;
    how.argv = {"tallyprobe", file};
    how.input = commands + "q\n";
    const tool_result r = run_tool(how);
    std::string quiet_answers = "Ready to serve.\n";
    for (std::size_t lines = std::count(commands.begin(), commands.end(), '\n') + 1; lines > 0;
         --lines)
        quiet_answers += "> ";
    ASSERT_EQ(r.out, quiet_answers);
    ASSERT_EQ(r.status, 0);

    // The inode's physical blocks, in filesystem blocks: debugfs -R "blocks <3>" IMAGE. Quota
    // block n lies in the file's filesystem block n * 1024 / 4096.
    std::vector<unsigned long> physical;
    std::istringstream listed(debugfs("blocks " + inode, device));
    for (unsigned long b; listed >> b;) physical.push_back(b);
    ASSERT_EQ(physical.size(),
              (std::filesystem::file_size(file) + fs_block_size - 1) / fs_block_size);
    std::set<std::size_t> changed_fs_blocks;
    for (unsigned long block : patched_blocks) changed_fs_blocks.insert(block * 1024 / fs_block_size);

    // Each changed filesystem block back in place: dd conv=notrunc.
    for (std::size_t k : changed_fs_blocks)
        ASSERT_EQ(shell("dd if=" + file + " of=" + device + " bs=" + block_size_text +
                        " skip=" + std::to_string(k) + " seek=" + std::to_string(physical.at(k)) +
                        " count=1 conv=notrunc status=none")
                      .status,
                  0);

    // Check: debugfs -R "lq user" lists exactly the new limits, and e2fsck -fn finds nothing.
    quota_table expected = before;
    for (const auto& [id, limits] : wanted) {
        quota_row& row = expected.at(id);
        row.block_soft = limits.block_soft;
        row.block_hard = limits.block_hard;
        row.inode_soft = limits.inode_soft;
        row.inode_hard = limits.inode_hard;
    }
    EXPECT_EQ(parse_lq(debugfs("lq user", device)), expected);
    EXPECT_EQ(shell(e2fs_path + "e2fsck -fn " + device).status, 0);
}

}  // namespace

// tallyprobe against quota files that e2fsprogs wrote. The test makes an ext4 image whose
// files belong to a few hundred user and group ids, turns quota on, dumps the quota files,
// walks each quota tree from its root through tallyprobe's own output only, and compares
// every id's usage with what debugfs lists. Then it patches limits with "wl"/"ww", puts the
// patched blocks back into the image and checks that debugfs reads exactly those limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "shell.hpp"
#include "transcript.hpp"

namespace {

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
    std::size_t at = greeting.size();
    for (std::size_t next; (next = r.out.find("> ", at)) != std::string::npos; at = next + 2)
        parts.push_back(r.out.substr(at, next - at));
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

// Where an id's entry lies: its data block and slot.
struct entry_place {
    unsigned long block;
    std::size_t slot;
    shown_entry entry;
};

// Walks the four levels of the tree from block 1 with "ptb", then reads the data blocks that
// the last level names with "pdq1", and returns every id it reached.
std::map<unsigned long long, entry_place> walk_tree(const std::string& file, int* levels_seen) {
    std::map<unsigned long, unsigned long long> level = {{1, 0}};  // block -> id prefix
    std::map<unsigned long long, unsigned long> data_block_of;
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
                if (depth == 3) data_block_of[id] = words[w];
                else next[words[w]] = id;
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
            if (entries[slot].id == id && (id != 0 || entries[slot].row.inodes != 0))
                places[id] = {block, slot, entries[slot]};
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
        const auto root = dir->path("root");
        std::filesystem::create_directory(root);
        std::size_t n = 0;
        for (unsigned long long id : user_ids()) {
            // Two files for every third id, sizes spread so that usage differs per id; the
            // group of each file is another id, so the group tree differs from the user tree.
            for (std::size_t k = 0; k <= (n % 3 == 0 ? 1u : 0u); ++k) {
                const auto f = root / ("f" + std::to_string(id) + "_" + std::to_string(k));
                write_file(f, std::string((n % 9 + 1) * 700 + k, 'q'));
                const auto gid = static_cast<gid_t>(id ^ 0x5a5a);
                ASSERT_EQ(chown(f.c_str(), static_cast<uid_t>(id), gid), 0);
            }
            ++n;
        }
        image = dir->path("image").string();
        const std::string quiet = " >/dev/null";
        ASSERT_EQ(shell(e2fs_path + "mke2fs -q -F -t ext4 -b 1024 -I 256 -d " + root.string() +
                        " " + image + " 32M" + quiet)
                      .status,
                  0);
        has_project = shell(e2fs_path + "tune2fs -O quota,project -Q usrquota,grpquota,prjquota " +
                            image + quiet)
                          .status == 0;
        if (!has_project) {
            ASSERT_EQ(shell(e2fs_path + "tune2fs -O quota -Q usrquota,grpquota " + image + quiet)
                          .status,
                      0);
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
        // The header: the grace periods e2fsprogs writes, and the block count of the file.
        const std::vector<std::string> info = answers(file, "pi\n");
        ASSERT_EQ(info.size(), 1u);
        const auto blocks = std::filesystem::file_size(file) / 1024;
        std::ostringstream block_count;
        block_count << "Blocks: " << blocks << " = " << std::hex << blocks << "\n";
        EXPECT_NE(info[0].find(block_count.str()), std::string::npos) << info[0];
        EXPECT_NE(info[0].find("BGrace: 604800\nIGrace: 604800\n"), std::string::npos) << info[0];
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
    std::string inode;
    std::istringstream stats(debugfs("stats"));
    for (std::string line; std::getline(stats, line);)
        if (line.rfind("Project quota inode:", 0) == 0) inode = "<" + line.substr(20) + ">";
    inode.erase(std::remove(inode.begin(), inode.end(), ' '), inode.end());
    ASSERT_FALSE(inode.empty());
    expect_tree_matches(dump(inode, "aquota.project"), "project", 1, false);
}

TEST_F(real_quota_files, patched_limits_read_back_through_debugfs) {
    const std::string file = dump("<3>", "patched.user");
    int levels[4] = {};
    const auto places = walk_tree(file, levels);
    const quota_table before = parse_lq(debugfs("lq user"));

    // New limits for three ids; each field is 64 bits, written as its low 32 bits (the high
    // ones are 0 already). One id's block hard limit goes in as two 16-bit halves.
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

    // Back into a copy of the image, at the quota inode's physical blocks (1 KiB each).
    const std::string patched_image = dir->path("patched-image").string();
    std::filesystem::copy_file(image, patched_image,
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<unsigned long> physical;
    std::istringstream blocks(debugfs("blocks <3>", patched_image));
    for (unsigned long b; blocks >> b;) physical.push_back(b);
    ASSERT_EQ(physical.size(), std::filesystem::file_size(file) / 1024);
    for (unsigned long block : patched_blocks)
        ASSERT_EQ(shell("dd if=" + file + " of=" + patched_image + " bs=1024 skip=" +
                        std::to_string(block) + " seek=" + std::to_string(physical.at(block)) +
                        " count=1 conv=notrunc status=none")
                      .status,
                  0);

    quota_table expected = before;
    for (const auto& [id, limits] : wanted) {
        quota_row& row = expected.at(id);
        row.block_soft = limits.block_soft;
        row.block_hard = limits.block_hard;
        row.inode_soft = limits.inode_soft;
        row.inode_hard = limits.inode_hard;
    }
    EXPECT_EQ(parse_lq(debugfs("lq user", patched_image)), expected);
}

}  // namespace

// -t's open on images that mke2fs made and debugfs damaged: a quota inode number that names
// another kind of inode, and a block map that names blocks which are not the inode's own, are
// refused by a read-write open and read around by a read-only one, and the image is left
// byte for byte as it was. The block numbers come from dumpe2fs and debugfs, not from the tool.
#include <regex>
#include <sstream>

#include "shell.hpp"
#include "transcript.hpp"

#ifdef TALLYPROBE_EXT4

namespace {

// The first number after `label` in `text`.
unsigned long long number_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + label.size()));
}

// Where things lie in an image, as dumpe2fs and debugfs say.
struct image_layout {
    unsigned block_size;
    std::string path;
    unsigned long long blocks, inodes, superblock, descriptors, reserved_descriptors,
        block_bitmap, inode_bitmap, inode_table, backup_superblock, journal, free_block,
        free_block_in_group_0,
        quota_block_0, quota_block_1;
};

// mke2fs with small groups, so that group 1 holds a backup superblock, and a directory (inode
// 13, after the project quota inode 12) for the rows that name one. Without multiple-mount
// protection, whose wait would slow each debugfs -w: the row that needs it adds it.
image_layout make_image(const std::string& path, unsigned block_size) {
    const std::string groups = block_size == 1024 ? "2048" : "1024";
    const std::string size = block_size == 1024 ? "8M" : "16M";
    image_layout l{block_size, path, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (!sh_ok("mke2fs -q -F -t ext4 -b " + std::to_string(block_size) + " -g " + groups +
               " -O quota,project " + path + " " + size) ||
        !sh_ok("debugfs -w -R 'mkdir d' " + path))
        return l;
    const std::string dump = sh("dumpe2fs " + path + " 2>/dev/null");
    const std::string group_1 = dump.substr(dump.find("\nGroup 1:"));
    l.blocks = number_after(dump, "Block count:");
    l.inodes = number_after(dump, "Inode count:");
    l.superblock = number_after(dump, "Primary superblock at ");
    l.descriptors = number_after(dump, "Group descriptors at ");
    l.reserved_descriptors = number_after(dump, "Reserved GDT blocks at ");
    l.block_bitmap = number_after(dump, "Block bitmap at ");
    l.inode_bitmap = number_after(dump, "Inode bitmap at ");
    l.inode_table = number_after(dump, "Inode table at ");
    l.backup_superblock = number_after(group_1, "Backup superblock at ");
    l.free_block = number_after(group_1, "Free blocks: ");
    l.free_block_in_group_0 = number_after(dump.substr(dump.find("\nGroup 0:")), "Free blocks: ");
    l.journal = number_after(sh("debugfs -R 'bmap <8> 0' " + path + " 2>/dev/null"), "");
    l.quota_block_0 = number_after(sh("debugfs -R 'bmap <3> 0' " + path + " 2>/dev/null"), "");
    l.quota_block_1 = number_after(sh("debugfs -R 'bmap <3> 1' " + path + " 2>/dev/null"), "");
    return l;
}

std::string n(unsigned long long v) { return std::to_string(v); }

// One damage and what each open says of it. The debugfs requests run on a fresh copy.
struct damage {
    std::string name, type, requests;
    std::string why;  // after "Can't open given file: "
    // Under -r: the warning after "warning: ", and what "pi" answers; "" when -r refuses
    // the open too.
    std::string read_only_warning = "", read_only_pi = "";
};

// The first extent of the user quota inode (i_block[3..5]: its first logical block, length,
// start) moved to another physical block.
std::string first_extent_at(unsigned long long physical) {
    return "sif <3> block[5] " + n(physical) + "\n";
}

// The inode's extent tree made one level deep, its one index naming `physical`.
std::string index_at(unsigned long long physical) {
    return "sif <3> block[0] 0x1f30a\nsif <3> block[1] 0x10004\nsif <3> block[3] 0\n"
           "sif <3> block[4] " + n(physical) + "\nsif <3> block[5] 0\n";
}

const std::string badly_mapped_pi = "Can't read base info: the quota inode maps it badly\n";

std::vector<damage> damages(const image_layout& l) {
    const auto block_0_at = [&](unsigned long long physical, const std::string& what) {
        const std::string why = "block 0 of the quota inode maps to block " + n(physical) + ", " + what;
        return damage{"", "user", first_extent_at(physical), why,
                      why + ": no block that the quota inode maps badly is read\n", badly_mapped_pi};
    };
    const auto inode_is = [](const std::string& type, const std::string& field, unsigned long long number,
                             const std::string& what) {
        return damage{"", type, "ssv " + field + " " + n(number) + "\n",
                      "the " + type + " quota inode is inode " + n(number) + ", " + what};
    };
    const std::string outside = "outside the filesystem, whose blocks are " +
                                n(l.block_size == 1024 ? 1 : 0) + " to " + n(l.blocks - 1);
    std::vector<damage> rows = {
        block_0_at(l.superblock, "the superblock of group 0"),
        block_0_at(l.descriptors, "the group descriptors of group 0"),
        block_0_at(l.reserved_descriptors, "the reserved descriptor blocks of group 0"),
        block_0_at(l.block_bitmap, "the block bitmap of group 0"),
        block_0_at(l.inode_bitmap, "the inode bitmap of group 0"),
        block_0_at(l.inode_table + 1, "the inode table of group 0"),
        block_0_at(l.backup_superblock, "the superblock of group 1"),
        block_0_at(l.journal, "the journal"),
        block_0_at(l.blocks + 5, outside),
        block_0_at(l.free_block, "which is not marked in use"),
    };
    const char* names[] = {"superblock", "descriptors", "reserved_descriptors", "block_bitmap",
                           "inode_bitmap", "inode_table", "backup_superblock", "journal",
                           "outside", "free_block"};
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].name = names[i];
    // Two extents in the inode, of one block each, both on block 0's place: the second
    // naming is the bad one, and block 0 reads as it did.
    const std::string twice = "block 1 of the quota inode maps to block " + n(l.quota_block_0) +
                              ", which block 0 of the quota inode maps to too";
    rows.push_back({"twice", "user",
                    "sif <3> block[0] 0x2f30a\nsif <3> block[1] 4\nsif <3> block[3] 0\n"
                    "sif <3> block[4] 1\nsif <3> block[5] " + n(l.quota_block_0) +
                        "\nsif <3> block[6] 1\nsif <3> block[7] 1\nsif <3> block[8] " +
                        n(l.quota_block_0) + "\n",
                    twice, twice + ": no block that the quota inode maps badly is read\n",
                    "Flags: 00000000\nBlocks: 6 = 6\nFree block: 0\nFree entry: 5\n"
                    "BGrace: 604800\nIGrace: 604800\n"});
    for (const auto& [name, physical, what] :
         std::vector<std::tuple<std::string, unsigned long long, std::string>>{
             {"index_on_inode_bitmap", l.inode_bitmap, "the inode bitmap of group 0"},
             {"index_outside", l.blocks, outside}}) {
        const std::string why = "a block of the quota inode's extent tree lies in block " +
                                n(physical) + ", " + what;
        rows.push_back({name, "user", index_at(physical), why,
                        why + ": no block that the quota inode maps badly is read\n",
                        badly_mapped_pi});
    }
    const std::vector<damage> inodes = {
        inode_is("user", "usr_quota_inum", 2, "the root directory"),
        inode_is("user", "usr_quota_inum", 7, "the resize inode"),
        inode_is("user", "usr_quota_inum", 8, "the journal"),
        inode_is("user", "usr_quota_inum", 11, "lost+found"),
        inode_is("user", "usr_quota_inum", 4, "but it must be inode 3"),
        inode_is("group", "grp_quota_inum", 12, "but it must be inode 4"),
        inode_is("user", "usr_quota_inum", l.inodes + 1, "past the last inode (" + n(l.inodes) + ")"),
        inode_is("project", "prj_quota_inum", 13, "not a regular file"),
        inode_is("project", "prj_quota_inum", 5, "a reserved inode"),
        inode_is("project", "prj_quota_inum", 2, "the root directory"),
    };
    const char* inode_names[] = {"root",  "resize_inode", "journal_inode", "lost_found",
                                 "group_inode_as_user", "project_inode_as_group", "past_last_inode",
                                 "directory", "reserved_inode", "root_as_project"};
    for (std::size_t i = 0; i < inodes.size(); ++i) {
        rows.push_back(inodes[i]);
        rows.back().name = inode_names[i];
    }
    return rows;
}

class ext4_damaged_images : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_e2fsprogs()) return;
        dir = new scratch_dir;
        for (unsigned size : {1024u, 4096u})
            layouts.push_back(make_image(dir->path("image" + n(size)).string(), size));
    }
    static void TearDownTestSuite() {
        layouts.clear();
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!have_e2fsprogs()) GTEST_SKIP() << "e2fsprogs is missing";
        for (const image_layout& l : layouts) ASSERT_NE(l.blocks, 0u) << "mke2fs failed for " << l.path;
    }

    static std::string damaged_copy(const image_layout& l, const std::string& requests) {
        const std::string copy = dir->path("damaged").string();
        std::filesystem::copy_file(l.path, copy, std::filesystem::copy_options::overwrite_existing);
        const std::string script = dir->path("damage.debugfs").string();
        write_file(script, requests);
        EXPECT_TRUE(sh_ok("debugfs -w -f " + script + " " + copy));
        return copy;
    }

    static void expect_every_damage_refused(const image_layout& l);

    static inline scratch_dir* dir = nullptr;
    static inline std::vector<image_layout> layouts;
};

tool_result run_on(const std::vector<std::string>& args, const std::string& input) {
    tool_run how;
    how.argv = {"tallyprobe"};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.input = input;
    return run_tool(how);
}

// The layout first: a row that names the wrong block would pass for the wrong reason.
TEST_F(ext4_damaged_images, layout_is_as_mke2fs_made_it) {
    for (const image_layout& l : layouts) {
        SCOPED_TRACE(l.path);
        EXPECT_EQ(l.superblock, l.block_size == 1024 ? 1u : 0u);
        EXPECT_EQ(l.descriptors, l.superblock + 1);
        EXPECT_EQ(l.reserved_descriptors, l.superblock + 2);
        for (unsigned long long b : {l.block_bitmap, l.inode_bitmap, l.inode_table, l.backup_superblock,
                                     l.journal, l.free_block, l.quota_block_0, l.quota_block_1})
            EXPECT_GT(b, l.reserved_descriptors);
        EXPECT_NE(l.quota_block_1, l.quota_block_0);
    }
}

void expect_refused(const std::string& copy, const damage& d) {
    const std::string before = read_file(copy);
    const tool_result written = run_on({"-t", d.type, copy}, "wl 0 0 0\nq\n");
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "tallyprobe: Can't open given file: " + d.why + "\n");
    EXPECT_EQ(written.status, 1);
    const tool_result read = run_on({"-r", "-t", d.type, copy}, "pi\nq\n");
    if (d.read_only_warning.empty()) {
        EXPECT_EQ(read.out, "");
        EXPECT_EQ(read.err, written.err);
        EXPECT_EQ(read.status, 1);
    } else {
        EXPECT_EQ(read.out, served({d.read_only_pi, ""}));
        EXPECT_EQ(read.err, "tallyprobe: warning: " + d.read_only_warning);
        EXPECT_EQ(read.status, 0);
    }
    EXPECT_TRUE(read_file(copy) == before) << "the image changed";
}

void ext4_damaged_images::expect_every_damage_refused(const image_layout& l) {
    for (const damage& d : damages(l)) {
        SCOPED_TRACE(l.path + " " + d.name);
        expect_refused(damaged_copy(l, d.requests), d);
    }
}

// One test for each block size, so that each stays well inside the suite's time limit under
// the sanitizers.
TEST_F(ext4_damaged_images, are_refused_and_left_as_they_were_1k_blocks) {
    expect_every_damage_refused(layouts.at(0));
}

TEST_F(ext4_damaged_images, are_refused_and_left_as_they_were_4k_blocks) {
    expect_every_damage_refused(layouts.at(1));
}

// The protection block, on a copy that tune2fs gave it (debugfs -w then waits for it once).
TEST_F(ext4_damaged_images, block_on_the_multiple_mount_protection_block_is_refused) {
    for (const image_layout& l : layouts) {
        SCOPED_TRACE(l.path);
        const std::string copy = dir->path("protected").string();
        std::filesystem::copy_file(l.path, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(sh_ok("tune2fs -O mmp " + copy));
        const unsigned long long mmp = number_after(sh("dumpe2fs -h " + copy + " 2>/dev/null"), "MMP block number:");
        ASSERT_GT(mmp, l.reserved_descriptors);
        const std::string script = dir->path("damage.debugfs").string();
        write_file(script, first_extent_at(mmp));
        ASSERT_TRUE(sh_ok("debugfs -w -f " + script + " " + copy));
        const std::string why = "block 0 of the quota inode maps to block " + n(mmp) +
                                ", the multiple-mount protection block";
        expect_refused(copy, {"mmp", "user", "", why,
                              why + ": no block that the quota inode maps badly is read\n",
                              badly_mapped_pi});
    }
}

// The same map one level deeper: the inode's extents moved into a leaf block (a free block of
// group 0, whose bitmap is in use, marked so) that the inode's one index names. Every block reads as before.
TEST_F(ext4_damaged_images, a_one_level_extent_tree_reads_as_the_extents_in_the_inode) {
    for (const image_layout& l : layouts) {
        SCOPED_TRACE(l.path);
        const std::string dumped = sh("debugfs -R 'inode_dump -b <3>' " + l.path + " 2>/dev/null");
        std::string in_inode;  // i_block's 60 bytes, from debugfs' hex lines
        std::istringstream lines(dumped);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line.substr(0, line.find("  ", 6)));
            std::string offset, word;
            words >> offset;
            while (words >> word)
                for (std::size_t i = 0; i + 1 < word.size(); i += 2)
                    in_inode += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
        }
        // debugfs folds the zero lines at the end into a "*".
        ASSERT_GE(in_inode.size(), 12u) << dumped;
        ASSERT_EQ(in_inode.substr(0, 2), "\x0a\xf3");
        const unsigned entries = static_cast<unsigned char>(in_inode[2]);
        ASSERT_LE(12 + 12 * entries, in_inode.size()) << dumped;
        std::string leaf(l.block_size, '\0');
        put_bytes(leaf, 0, "\x0a\xf3" + le_bytes(entries, 2) + le_bytes((l.block_size - 12) / 12, 2));
        put_bytes(leaf, 12, in_inode.substr(12, 12 * entries));
        const std::string copy = dir->path("deeper").string();
        std::filesystem::copy_file(l.path, copy, std::filesystem::copy_options::overwrite_existing);
        std::string image = read_file(copy);
        const unsigned long long leaf_block = l.free_block_in_group_0;
        put_bytes(image, leaf_block * l.block_size, leaf);
        write_file(copy, image);
        std::string script = "setb " + n(leaf_block) + "\nsif <3> block[0] 0x1f30a\n"
                             "sif <3> block[1] 0x10004\nsif <3> block[4] " + n(leaf_block) + "\n";
        for (unsigned w : {2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})
            script += "sif <3> block[" + n(w) + "] 0\n";
        write_file(dir->path("deeper.debugfs"), script);
        ASSERT_TRUE(sh_ok("debugfs -w -f " + dir->path("deeper.debugfs").string() + " " + copy));
        ASSERT_TRUE(set_extent_block_checksum(copy, 3, leaf_block));
        const std::string session = "ptb 0\npdq1 1\nptb 2\nptb 3\nptb 4\npdq1 5\ndump\nq\n";
        const tool_result flat = run_on({"-r", "-t", "user", l.path}, session);
        const tool_result deeper = run_on({"-r", "-t", "user", copy}, session);
        EXPECT_EQ(deeper.out, flat.out);
        EXPECT_EQ(deeper.err, "");
        EXPECT_EQ(deeper.status, 0);
        EXPECT_NE(flat.out.find("1 entry listed, 0 bad references skipped"), std::string::npos);
    }
}

// A size past the largest file position is reported as such by each command that needs the
// size, and the commands that read blocks go on.
TEST_F(ext4_damaged_images, size_too_large_to_address_has_its_own_message) {
    const image_layout& l = layouts.at(0);
    const std::string copy = damaged_copy(l, "sif <3> size 0x8000000000000001\n");
    const std::string before = read_file(copy);
    const tool_result r = run_on({"-r", "-t", "user", copy}, "ph\ndump\npi\nq\n");
    const std::string size = "Can't get the file's size: the quota inode's size is too large to address\n";
    EXPECT_EQ(r.out, served({size, size,
                             "Flags: 00000000\nBlocks: 6 = 6\nFree block: 0\nFree entry: 5\n"
                             "BGrace: 604800\nIGrace: 604800\n",
                             ""}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(copy) == before);
}

}  // namespace

#endif

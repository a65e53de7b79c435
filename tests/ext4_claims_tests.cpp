// What the rest of an ext4 image holds against its quota inode: a block of the quota inode, or
// of its extent tree, that another inode's map names too; a directory entry or a second link
// that makes the quota inode some user's file; checksums that do not match the inode or its
// extent blocks. A read-write session refuses every write (the open, for what the open can
// see) and leaves every byte of the image as it was; -r warns once for each and reads on. The
// block numbers come from debugfs, not from the tool.
#include <sstream>

#include "fixtures.hpp"
#include "shell.hpp"
#include "transcript.hpp"

#ifdef TALLYPROBE_EXT4

#include <ext2fs/ext2fs.h>

namespace {

std::string n(unsigned long long v) { return std::to_string(v); }

struct extent {
    unsigned long long logical, physical, length;
};

// The extents of an inode as debugfs lists them ("0/ 0   1/  3     0 -     0  1618 -  1618  1").
std::vector<extent> extents_of(const std::string& image, const std::string& inode) {
    std::vector<extent> extents;
    std::istringstream lines(sh("debugfs -R 'ex " + inode + "' " + image + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        for (char& c : line)
            if (c == '/' || c == '-') c = ' ';
        std::istringstream words(line);
        unsigned long long level, depth, entry, entries, first, last, start, end, length;
        if (words >> level >> depth >> entry >> entries >> first >> last >> start >> end >> length)
            extents.push_back({first, start, length});
    }
    return extents;
}

// A leaf block of an extent tree holding `extents`, without its checksum.
std::string extent_leaf(unsigned block_size, const std::vector<extent>& extents) {
    std::string leaf(block_size, '\0');
    put_bytes(leaf, 0, "\x0a\xf3" + le_bytes(extents.size(), 2) + le_bytes((block_size - 12) / 12, 2));
    for (std::size_t i = 0; i < extents.size(); ++i)
        put_bytes(leaf, 12 + 12 * i,
                  le_bytes(extents[i].logical, 4) + le_bytes(extents[i].length, 2) +
                      le_bytes(extents[i].physical >> 32, 2) + le_bytes(extents[i].physical, 4));
    return leaf;
}

// Debugfs requests that make the user quota inode's tree one level deep, its one index naming
// `leaf`.
std::string index_at(unsigned long long leaf) {
    std::string requests = "sif <3> block[0] 0x1f30a\nsif <3> block[1] 0x10004\nsif <3> block[3] 0\n"
                           "sif <3> block[4] " + n(leaf) + "\n";
    for (unsigned w = 5; w < 15; ++w) requests += "sif <3> block[" + n(w) + "] 0\n";
    return requests;
}

// An image with quota, project quota and checksums, and one user's file "f" (inode 13) of 40
// blocks in the root directory.
struct claims_image {
    unsigned block_size = 0;
    std::string path;
    std::vector<extent> quota, file;
    unsigned long long root_block = 0, free_block = 0;
};

claims_image make_image(const std::filesystem::path& dir, unsigned block_size) {
    claims_image image;
    image.block_size = block_size;
    image.path = (dir / ("image" + n(block_size))).string();
    const std::string payload = (dir / "payload").string();
    write_file(payload, pattern_bytes(40 * block_size));
    if (!sh_ok("mke2fs -q -F -t ext4 -b " + n(block_size) + " -O quota,project,metadata_csum " +
               image.path + " 16M") ||
        !sh_ok("debugfs -w -R 'write " + payload + " f' " + image.path))
        return image;
    image.quota = extents_of(image.path, "<3>");
    image.file = extents_of(image.path, "f");
    image.root_block = numbers_in(debugfs("bmap <2> 0", image.path)).at(0);
    const std::string free = debugfs("ffb 1 3000", image.path);
    image.free_block = std::stoull(free.substr(free.find(':') + 1));
    return image;
}

struct claim_row {
    std::string name, type, requests;
    std::string refusal;  // a write's failure, or "" when the open refuses
    std::string open_refusal;
    std::string warnings;  // under -r, after each "tallyprobe: warning: "
    unsigned long long reads_block = 0;  // -r's block 0, when another file's block; 0: its own
    std::string raw_leaf = "";  // written at leaf_block before the requests, checksummed
    unsigned long long leaf_block = 0;
    std::string stale_leaf = "";  // written at leaf_block after the checksum
};

const std::string elsewhere = ": what this shows may be another file's\n";
const std::string may_not_be = ": the blocks that it maps may not be the quota inode's\n";

// A bit of some extent's start whose flip lands it on a block of the file: the extent's index
// and the block it then starts at.
std::pair<std::size_t, unsigned long long> flip_into_file(const claims_image& image) {
    const extent& f = image.file.at(0);
    for (std::size_t i = 0; i < image.quota.size(); ++i)
        for (unsigned bit = 0; bit < 20; ++bit) {
            const unsigned long long moved = image.quota[i].physical ^ (1ull << bit);
            if (moved >= f.physical && moved + image.quota[i].length <= f.physical + f.length)
                return {i, moved};
        }
    return {0, 0};
}

std::vector<claim_row> claim_rows(const claims_image& image) {
    const unsigned long long f0 = image.file.at(0).physical;
    const auto block_0_on = [](unsigned long long physical, unsigned inode) {
        return "block 0 of the quota inode (block " + n(physical) + ") also belongs to inode " + n(inode);
    };
    const std::string leaf = extent_leaf(image.block_size, image.quota);
    const std::string entry_names = "the project quota inode is inode 13, which the entry \"f\" of "
                                    "directory inode 2 names";
    const std::string two_links = "the project quota inode is inode 13, which has 2 links";
    const std::string bad_inode = "the user quota inode is inode 3, which does not match its checksum";
    std::vector<claim_row> rows = {
        {"other_files_data", "user", "sif <3> block[5] " + n(f0) + "\n", block_0_on(f0, 13), "",
         block_0_on(f0, 13) + elsewhere, f0},
        {"root_directorys_block", "user", "sif <3> block[5] " + n(image.root_block) + "\n",
         block_0_on(image.root_block, 2), "", block_0_on(image.root_block, 2) + elsewhere,
         image.root_block},
        {"extent_block_on_other_file", "user", index_at(f0 + 1),
         "a block of the quota inode's extent tree (block " + n(f0 + 1) + ") also belongs to inode 13",
         "", "a block of the quota inode's extent tree (block " + n(f0 + 1) + ") also belongs to inode 13" + elsewhere,
         0, leaf, f0 + 1},
        {"project_inode_linked_in_root", "project", "ssv prj_quota_inum 13\n", entry_names, "",
         entry_names + elsewhere, f0},
        {"project_inode_with_two_links", "project", "ssv prj_quota_inum 13\nln f g\nsif f links_count 2\n",
         "", two_links, two_links + elsewhere + "tallyprobe: warning: " + entry_names + elsewhere, f0},
        {"quota_inode_checksum", "user", "sif <3> checksum 0x1234\n", "", bad_inode,
         bad_inode + may_not_be, 0},
    };
    // One bit of the leaf flipped after its checksum was set: the checksum refuses the open,
    // and -r reads on, into the file.
    const auto [flipped, moved] = flip_into_file(image);
    std::vector<extent> stale = image.quota;
    stale.at(flipped).physical = moved;
    const unsigned long long leaf_block = image.free_block;
    const std::string stale_checksum = "block " + n(leaf_block) +
                                       " of the quota inode's extent tree does not match its checksum";
    rows.push_back({"flipped_leaf_bit_stale_checksum", "user", "setb " + n(leaf_block) + "\n" + index_at(leaf_block),
                    "", stale_checksum,
                    stale_checksum + may_not_be + "tallyprobe: warning: block " + n(stale[flipped].logical) +
                        " of the quota inode (block " + n(moved) + ") also belongs to inode 13" + elsewhere,
                    0, leaf, leaf_block, extent_leaf(image.block_size, stale)});
    return rows;
}

class ext4_claims : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_e2fsprogs()) return;
        dir = new scratch_dir;
        for (unsigned size : {1024u, 4096u}) images.push_back(make_image(dir->path(""), size));
    }
    static void TearDownTestSuite() {
        images.clear();
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!have_e2fsprogs()) GTEST_SKIP() << "e2fsprogs is missing";
        for (const claims_image& i : images) {
            ASSERT_FALSE(i.quota.empty()) << "mke2fs or debugfs failed for " << i.path;
            ASSERT_EQ(i.file.size(), 1u);
            ASSERT_GE(i.file[0].length, 40u);
        }
    }

    static std::string damaged_copy(const claims_image& image, const claim_row& row) {
        const std::string copy = dir->path("damaged").string();
        std::filesystem::copy_file(image.path, copy, std::filesystem::copy_options::overwrite_existing);
        if (!row.raw_leaf.empty()) {
            std::string bytes = read_file(copy);
            put_bytes(bytes, row.leaf_block * image.block_size, row.raw_leaf);
            write_file(copy, bytes);
        }
        write_file(dir->path("damage.debugfs"), row.requests);
        EXPECT_TRUE(sh_ok("debugfs -w -f " + dir->path("damage.debugfs").string() + " " + copy));
        if (!row.raw_leaf.empty()) {
            EXPECT_TRUE(set_extent_block_checksum(copy, EXT4_USR_QUOTA_INO, row.leaf_block));
        }
        if (!row.stale_leaf.empty()) {
            std::string bytes = read_file(copy);
            const std::size_t at = row.leaf_block * image.block_size;
            put_bytes(bytes, at, row.stale_leaf.substr(0, 12 + 12 * image.quota.size()));
            write_file(copy, bytes);
        }
        return copy;
    }

    static inline scratch_dir* dir = nullptr;
    static inline std::vector<claims_image> images;
};

// wl, set, repair and restore are each refused, or the open is; nothing of the image changes,
// and no backup is made. Under -r, pi reads block 0 where the map says, another file's too.
TEST_F(ext4_claims, refuse_every_write_and_warn_under_r) {
    for (const claims_image& image : images) {
        for (const claim_row& row : claim_rows(image)) {
            SCOPED_TRACE(image.path + " " + row.name);
            const std::string copy = damaged_copy(image, row);
            const std::string before = read_file(copy);
            const std::string backup = dir->path("backup").string();
            const tool_result written = run_with_args(
                {"-t", row.type, copy},
                "wl 0 0 0x12345678\nset 5 bhardlimit 1\nrepair " + backup + " " + row.type +
                    " 1\nrestore " + backup + "\nq\n");
            if (row.open_refusal.empty()) {
                const std::string refused = "Can't write value: " + row.refusal + "\n";
                EXPECT_EQ(written.out, served({refused, refused, refused, refused, ""}));
                EXPECT_EQ(written.err, "");
                EXPECT_EQ(written.status, 0);
            } else {
                EXPECT_EQ(written.out, "");
                EXPECT_EQ(written.err, "tallyprobe: Can't open given file: " + row.open_refusal + "\n");
                EXPECT_EQ(written.status, 1);
            }
            EXPECT_TRUE(read_file(copy) == before) << "the image changed";
            EXPECT_FALSE(std::filesystem::exists(backup));

            const tool_result read = run_with_args({"-r", "-t", row.type, copy}, "pi\nq\n");
            EXPECT_EQ(read.err, "tallyprobe: warning: " + row.warnings);
            EXPECT_EQ(read.status, 0);
            if (row.reads_block != 0) {
                const std::string plain = dir->path("plain").string();
                write_file(plain, before.substr(row.reads_block * image.block_size, image.block_size));
                EXPECT_EQ(read.out, run_with_args({"-r", plain}, "pi\nq\n").out);
            } else if (row.stale_leaf.empty()) {
                EXPECT_EQ(read.out, served({"Flags: 00000000\nBlocks: 6 = 6\nFree block: 0\nFree entry: 5\n"
                                            "BGrace: 604800\nIGrace: 604800\n",
                                            ""}));
            }
            EXPECT_TRUE(read_file(copy) == before) << "-r changed the image";
        }
    }
}

// A block of another file that the bitmap marks free: libext2fs could give it to the quota
// inode as it grows, so the writes that grow it are refused; a write in place goes on.
TEST_F(ext4_claims, a_block_another_inode_names_marked_free_refuses_growth) {
    for (const claims_image& image : images) {
        SCOPED_TRACE(image.path);
        const unsigned long long f0 = image.file.at(0).physical;
        const claim_row row{"freed", "user", "freeb " + n(f0) + "\n", "", "", "", 0};
        const std::string copy = damaged_copy(image, row);
        std::string expected = read_file(copy);
        const std::string backup = dir->path("backup").string();
        const std::string why = "block " + n(f0) + ", which inode 13 names, is not marked in use "
                                "(e2fsck -f mends the bitmap)";
        const tool_result grown =
            run_with_args({"-t", "user", copy}, "set 100000 bhardlimit 1\nrepair " + backup + " user 1\nq\n");
        EXPECT_EQ(grown.out, served({"Can't add the entry: " + why + "; nothing was written\n",
                                     "Can't make room for the repaired file: " + why +
                                         "; nothing was changed, the backup is removed\n",
                                     ""}));
        EXPECT_EQ(grown.err, "");
        EXPECT_TRUE(read_file(copy) == expected);
        EXPECT_FALSE(std::filesystem::exists(backup));
        const tool_result in_place = run_with_args({"-t", "user", copy}, "wl 0 8 0x11\nq\n");
        EXPECT_EQ(in_place.out, served({"", ""}));
        put_bytes(expected, image.quota.at(0).physical * image.block_size + 8, le_bytes(0x11, 4));
        EXPECT_TRUE(read_file(copy) == expected);
    }
}

// The control: the same one-level tree with its checksum set, on a free block, is the inode's
// own, and a session writes through it.
TEST_F(ext4_claims, a_sound_one_level_tree_is_written_through) {
    for (const claims_image& image : images) {
        SCOPED_TRACE(image.path);
        const claim_row row{"sound", "user", "setb " + n(image.free_block) + "\n" + index_at(image.free_block),
                            "", "", "", 0, extent_leaf(image.block_size, image.quota), image.free_block};
        const std::string copy = damaged_copy(image, row);
        std::string expected = read_file(copy);
        put_bytes(expected, image.quota.at(0).physical * image.block_size + 8, le_bytes(0x12345678, 4));
        const tool_result r = run_with_args({"-t", "user", copy}, "wl 0 8 0x12345678\nq\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(copy) == expected);
    }
}

}  // namespace

#endif

// import under -t on an image that e2fsprogs made: limits for every id it holds and for 150
// ids it lacks, so that the quota inode grows; debugfs lists the limits given and the usage as
// it was, and e2fsck finds nothing wrong.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell.hpp"
#include "transcript.hpp"

#ifdef TALLYPROBE_EXT4
namespace {

tool_result run_on_image(const std::string& image, const std::string& command) {
    return run_with_args({"-t", "user", "-c", command, image}, "");
}

class limit_images : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = why_owned_images_cannot_be_made();
        if (!why.empty()) GTEST_SKIP() << why;
        const auto root = dir.path("root");
        std::filesystem::create_directory(root);
        for (unsigned i = 0; i < 300; ++i) {
            const auto owned = root / ("k" + std::to_string(i));
            write_file(owned, std::string((i % 5 + 1) * 700, 'q'));
            ASSERT_EQ(chown(owned.c_str(), i * 977 % 100000, i * 31), 0);
        }
        image = dir.path("image").string();
        ASSERT_TRUE(sh_ok("mke2fs -q -F -t ext4 -b 1024 -I 256 -d " + root.string() + " " +
                          image + " 32M") &&
                    sh_ok("tune2fs -O quota -Q usrquota,grpquota " + image));
    }

    scratch_dir dir;
    std::string image;
};

TEST_F(limit_images, import_gives_every_limit_and_e2fsck_finds_nothing) {
    const quota_table before = parse_lq(debugfs("lq user", image));
    ASSERT_GE(before.size(), 300u);
    std::string limits =
        "id\tbsoftlimit\tbhardlimit\tisoftlimit\tihardlimit\tcurspace\tcurinodes\tbtime\titime\n";
    quota_table expected;
    for (const auto& [id, row] : before) {
        limits += std::to_string(id) + "\t" + std::to_string(id % 50 + 10) + "\t2M\t5\t" +
                  std::to_string(id % 9 + 20) + "\t0\t0\t0\t0\n";
        expected[id] = {row.space, id % 50 + 10, 2048, row.inodes, 5, id % 9 + 20};
    }
    for (unsigned long long i = 0; i < 150; ++i) {
        const unsigned long long id = 200000 + i * 13;
        limits += std::to_string(id) + "\t1\t2\t3\t4\t0\t0\t0\t0\n";
        expected[id] = {0, 1, 2, 0, 3, 4};
    }
    const auto path = dir.path("limits.tsv");
    write_file(path, limits);
    const tool_result r = run_on_image(image, "import " + path.string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string summary = std::to_string(before.size()) + " changed, 150 added, 0 unchanged\n";
    ASSERT_GE(r.out.size(), summary.size());
    EXPECT_EQ(r.out.substr(r.out.size() - summary.size()), summary);
    EXPECT_EQ(parse_lq(debugfs("lq user", image)), expected);
    const command_output fsck = shell(e2fs_path + "e2fsck -fn " + image);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}


// e2fsck -fy drops the limits of the entries that it cannot read when it rewrites a damaged
// file; merge-limits from a copy that debugfs made before the damage brings every one back,
// with the usage that e2fsck counted, and e2fsck then finds nothing wrong.
TEST_F(limit_images, merge_limits_brings_back_what_e2fsck_dropped) {
    const quota_table counted = parse_lq(debugfs("lq user", image));
    std::string limits =
        "id\tbsoftlimit\tbhardlimit\tisoftlimit\tihardlimit\tcurspace\tcurinodes\tbtime\titime\n";
    for (const auto& [id, row] : counted)
        limits += std::to_string(id) + "\t" + std::to_string(id % 50 + 10) + "\t2M\t5\t" +
                  std::to_string(id % 9 + 20) + "\t0\t0\t0\t0\n";
    const auto path = dir.path("limits.tsv");
    write_file(path, limits);
    ASSERT_EQ(run_on_image(image, "import " + path.string()).status, 0);
    const quota_table limited = parse_lq(debugfs("lq user", image));
    const std::string copy = dir.path("copy").string();
    debugfs("dump <3> " + copy, image);
    // The level 2 word above id 977's data block names a block past the end of the file.
    const std::string way = run_on_image(image, "find 977").out;
    const std::size_t at = way.find("Level 2: block ");
    ASSERT_NE(at, std::string::npos) << way;
    const std::vector<unsigned long long> place = numbers_in(way.substr(at + 15));
    ASSERT_GE(place.size(), 1u);
    const std::size_t word_at = way.find(" word ", at);
    const unsigned long long word = std::stoull(way.substr(word_at + 6));
    ASSERT_EQ(run_on_image(image, "wl " + std::to_string(place[0]) + " " +
                                      std::to_string(word * 4) + " 99999")
                  .status,
              0);
    // The first run rewrites the quota files; the usage of id 0 settles only in a second one
    // (the first grows the root directory after it counted it).
    shell(e2fs_path + "e2fsck -fy " + image);
    shell(e2fs_path + "e2fsck -fy " + image);
    ASSERT_EQ(shell(e2fs_path + "e2fsck -fn " + image).status, 0);
    const quota_table dropped = parse_lq(debugfs("lq user", image));
    std::size_t lost = 0;
    for (const auto& [id, row] : limited)
        lost += dropped.count(id) == 0 || dropped.at(id).block_soft != row.block_soft;
    ASSERT_GT(lost, 0u) << "e2fsck kept every limit: the damage planted does not show the case";

    const tool_result r = run_on_image(image, "merge-limits " + copy);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    quota_table expected = dropped;
    for (const auto& [id, row] : limited) {
        quota_row& e = expected[id];
        e.block_soft = row.block_soft;
        e.block_hard = row.block_hard;
        e.inode_soft = row.inode_soft;
        e.inode_hard = row.inode_hard;
    }
    EXPECT_EQ(parse_lq(debugfs("lq user", image)), expected);
    const command_output fsck = shell(e2fs_path + "e2fsck -fn " + image);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}

}  // namespace
#endif

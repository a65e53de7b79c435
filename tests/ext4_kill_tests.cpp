// A rewrite of the quota inode through -t killed after each of its writes to the image, every
// one in turn: a set that adds blocks, a restore of a larger backup and a repair that grows
// the file, on images of 1 KiB and 4 KiB blocks with and without bigalloc, whose free space
// is cut up so that the inode's map grows an extent block. After each kill e2fsck finds no
// block that the inode maps marked free (blocks marked in use that nothing maps, and the
// counts and checksums that go with them, are all it may find), and a read-write session
// opens the image again and restores the quota file's bytes; the run that is not killed
// leaves the image clean and the inode holding what the same session writes in a plain file.
// g++ 12 warns, wrongly, of an uninitialised member deep inside std::regex when it is built
// with the sanitizers; the warning's place is in the library's headers, so this comes first.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <csignal>
#include <regex>
#include <sstream>

#include "quota_writer.hpp"
#include "shell.hpp"
#include "transcript.hpp"

#ifdef TALLYPROBE_KILL_AFTER_WRITES_BINARY
namespace {

struct image_kind {
    const char* name;
    unsigned block_size;
    bool bigalloc;
};

enum class rewrite { set, restore, repair };

struct kill_case {
    image_kind image;
    rewrite what;
};

std::string name_of(const kill_case& c) {
    static const char* const names[] = {"set", "restore", "repair"};
    return std::string(names[static_cast<int>(c.what)]) + "_" + c.image.name;
}

void PrintTo(const kill_case& c, std::ostream* os) { *os << name_of(c); }

std::string case_name(const testing::TestParamInfo<kill_case>& row) { return name_of(row.param); }

tool_result run_on(const std::string& image, const std::string& session,
                   std::optional<unsigned> kill_after = std::nullopt) {
    tool_run how;
    how.argv = {"tallyprobe", "-t", "user", image};
    how.input = session;
    if (kill_after) {
        how.program = TALLYPROBE_KILL_AFTER_WRITES_BINARY;
        how.environment = {"TALLYPROBE_KILL_AFTER_WRITES=" + std::to_string(*kill_after)};
    }
    return run_tool(how);
}

tool_result run_on_plain(const std::string& file, const std::string& session) {
    tool_run how;
    how.argv = {"tallyprobe", file};
    how.input = session;
    return run_tool(how);
}

// What e2fsck may say of an image whose only fault is blocks marked in use that nothing
// maps: their counts and the stale checksum of their bitmap; and its advice that an extent
// tree that a shrinking rewrite left could be shorter.
const std::string leaks_only =
    "|e2fsck [0-9.]+ \\(.*\\)|Pass [1-5][A-Z]?: .*|Fix\\? no|IGNORED\\."
    "|Block bitmap differences: ( +-([0-9]+|\\([0-9]+--[0-9]+\\)))+"
    "|Block bitmap differences: Group [0-9]+ block bitmap does not match checksum\\."
    "|Free blocks count wrong( for group #[0-9]+)? \\([0-9]+, counted=[0-9]+\\)\\."
    "|Inode 3 extent tree \\(at level [0-9]+\\) could be (shorter|narrower)\\.  Optimize\\? no";
// Beside those, right after a kill: an extent past the inode's size or a block count that
// does not match the map (a kill between the map's blocks and the inode), and the quota
// file's own contents, which the kill cut short.
const std::string cut_short =
    "|Inode 3, end of extent exceeds allowed value|Clear\\? no"
    "|\t\\(logical block [0-9]+, physical block [0-9]+, len [0-9]+\\)"
    "|Inode 3, i_blocks is [0-9]+, should be [0-9]+\\.  Fix\\? no"
    "|\\[ERROR\\] .*quotaio.*|\\[QUOTA WARNING\\] .*"
    "|Update quota info for quota type 0\\? no";

// The lines of e2fsck's answer on `image` that say more than `allowed` lets it: a block
// bitmap difference with a "+" (a block in use marked free) is always one of them.
std::string more_than(const std::string& allowed, const std::string& answer,
                      const std::string& image) {
    const std::regex lines_allowed(allowed);
    std::string rest;
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(image + ": ", 0) != 0 && !std::regex_match(line, lines_allowed))
            rest += line + "\n";
    return rest;
}

class killed_rewrite : public testing::TestWithParam<kill_case> {
protected:
    void SetUp() override {
        if (!have_e2fsprogs()) GTEST_SKIP() << "e2fsprogs is not installed";
        const image_kind& kind = GetParam().image;
        const std::string size = std::to_string(kind.block_size);
        base = dir.path("base").string();
        image = dir.path("image").string();
        // 200 files of one block, every other one then removed: the quota inode is made,
        // and grows, in one-block holes, so that its extents leave the inode for a block.
        write_file(dir.path("one"), std::string(kind.block_size, 'o'));
        std::string cut_up;
        for (int i = 0; i < 200; ++i)
            cut_up += "write " + dir.path("one").string() + " f" + std::to_string(i) + "\n";
        for (int i = 1; i < 200; i += 2) cut_up += "rm f" + std::to_string(i) + "\n";
        write_file(dir.path("cut_up.debugfs"), cut_up);
        const std::string bigalloc =
            kind.bigalloc ? " -O bigalloc -C " + std::to_string(4 * kind.block_size) : "";
        ASSERT_TRUE(sh_ok("mke2fs -q -F -t ext4 -b " + size + bigalloc + " -I 256 " + base +
                          " 8192") &&
                    sh_ok("debugfs -w -f " + dir.path("cut_up.debugfs").string() + " " + base) &&
                    sh_ok("tune2fs -O quota -Q usrquota,grpquota " + base));
        original = dump_quota(base);
    }

    std::string dump_quota(const std::string& from) {
        const std::string path = dir.path("dumped").string();
        std::filesystem::remove(path);
        // -n: a kill may leave a bitmap's checksum stale, which debugfs would refuse.
        sh("debugfs -n -R 'dump <3> " + path + "' " + from);
        if (!std::filesystem::exists(path)) return "(debugfs can't dump the quota inode)";
        return read_file(path);
    }
    // The plain file holding `bytes` after `session`.
    std::string plain_after(const std::string& bytes, const std::string& session) {
        const std::string plain = dir.path("plain").string();
        write_file(plain, bytes);
        EXPECT_EQ(run_on_plain(plain, session).status, 0);
        return read_file(plain);
    }
    // Puts `bytes` in the base image's quota inode.
    void put_in_base(const std::string& bytes) {
        const std::string path = dir.path("put").string();
        write_file(path, bytes);
        ASSERT_EQ(run_on(base, "restore " + path + "\nq\n").status, 0);
        ASSERT_EQ(dump_quota(base), bytes);
    }

    scratch_dir dir;
    std::string base, image, original;
};

TEST_P(killed_rewrite, leaves_no_mapped_block_free_and_opens_again_to_restore) {
    // Ids far apart: each one's path takes tree blocks of its own at every level.
    std::string far_ids;
    for (unsigned k = 1; k <= 6; ++k)
        far_ids += "set " + std::to_string(k * 16777216 + 99) + " bhardlimit 1\n";
    const std::string backup = dir.path("backup").string();
    std::string session, undo_from, before = original;
    switch (GetParam().what) {
        case rewrite::set:
            session = far_ids;
            undo_from = dir.path("original").string();
            write_file(undo_from, original);
            break;
        case rewrite::restore:
            session = "restore " + backup + "\n";
            write_file(backup, plain_after(original, far_ids));
            undo_from = backup;
            break;
        case rewrite::repair:
            before = quota_writer::crowded_file(plain_after(original, far_ids));
            put_in_base(before);
            session = "repair " + backup + "\n";
            undo_from = backup;
            break;
    }
    if (HasFatalFailure()) return;
    const std::string want = plain_after(before, session + "q\n");
    session += "q\n";

    unsigned killed = 0;
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE("killed after write " + std::to_string(n));
        std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
        if (GetParam().what == rewrite::repair) std::filesystem::remove(backup);
        const tool_result run = run_on(image, session, n);
        if (run.status == 0) {
            // Past the last write: the rewrite is whole.
            EXPECT_EQ(shell(e2fs_path + "e2fsck -fn " + image + " >/dev/null 2>&1").status, 0);
            EXPECT_TRUE(dump_quota(image) == want);
            break;
        }
        ASSERT_EQ(run.status, 128 + SIGKILL) << run.out << run.err;
        ++killed;
        const std::string check = "e2fsck -fn " + image + " 2>&1 | cat";
        EXPECT_EQ(more_than(leaks_only + cut_short, shell(e2fs_path + check).out, image), "");
        const std::string undo = read_file(undo_from);
        const tool_result restored = run_on(image, "restore " + undo_from + "\nq\n");
        EXPECT_EQ(restored.out, served({std::to_string(undo.size()) + " bytes written from " +
                                            undo_from + ": the file holds the backup's bytes\n",
                                        ""}));
        EXPECT_EQ(restored.status, 0);
        EXPECT_TRUE(dump_quota(image) == undo);
        EXPECT_EQ(more_than(leaks_only, shell(e2fs_path + check).out, image), "");
        if (HasFailure()) break;
    }
    // The kills reached the allocation, the data, the map and the inode of each rewrite.
    EXPECT_GE(killed, 6u);
}

constexpr image_kind image_kinds[] = {
    {"1k", 1024, false},
    {"1k_bigalloc", 1024, true},
    {"4k", 4096, false},
    {"4k_bigalloc", 4096, true},
};

std::vector<kill_case> kill_cases() {
    std::vector<kill_case> cases;
    for (const rewrite what : {rewrite::set, rewrite::restore, rewrite::repair})
        for (const image_kind& kind : image_kinds) cases.push_back({kind, what});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(every_write, killed_rewrite, testing::ValuesIn(kill_cases()), case_name);

}  // namespace
#endif

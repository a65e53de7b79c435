// The end of a session that wrote to a plain file: its bytes are synced to disk, and a sync
// that fails is a failed run. The file lies on a loop-mounted filesystem whose backing file
// is on a full tmpfs, so that the write succeeds into the page cache and its writeback fails.
#include "shell.hpp"
#include "transcript.hpp"

namespace {

TEST(file_sync, a_failed_sync_of_what_was_written_fails_the_run) {
    scratch_dir dir;
    const auto backing = dir.path("backing"), point = dir.path("point");
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(point);
    if (shell("mount -t tmpfs -o size=4m tmpfs " + backing.string()).status != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string disk = (backing / "disk").string();
    const bool mounted =
        shell("truncate -s 64M " + disk + " && " + e2fs_path + "mke2fs -q -F -t ext2 " + disk +
              " && mount -o loop " + disk + " " + point.string())
            .status == 0;
    tool_result wrote{}, read_only{};
    const auto file = point / "quota";
    if (mounted) {
        shell("dd if=/dev/zero of=" + (backing / "fill").string() + " bs=4k");
        // Never synced: none of its blocks has a place in the full backing file yet.
        write_file(file, pattern_bytes(64 * 1024));
        tool_run how;
        how.argv = {"tallyprobe", file.string()};
        how.input = "wl 1 0 5\nq\n";
        wrote = run_tool(how);
        how.input = "ptb 1\nq\n";
        how.argv = {"tallyprobe", "-r", file.string()};
        read_only = run_tool(how);
        shell("umount " + point.string());
    }
    shell("umount " + backing.string());
    if (!mounted) GTEST_SKIP() << "cannot mount a loop device here";
    EXPECT_EQ(wrote.out, served({"", ""}));
    EXPECT_EQ(wrote.err, "tallyprobe: Can't write the file: No space left on device\n");
    EXPECT_EQ(wrote.status, 1);
    // A session that wrote nothing syncs nothing.
    EXPECT_EQ(read_only.err, "");
    EXPECT_EQ(read_only.status, 0);
}

}  // namespace

// The sources themselves, in this process: the read-only open of a second file that a command
// makes beside the session's (a plain file, or an ext4 image and a quota type), its failures
// as their lines, and the in-memory source's writes and rewrites.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fixtures.hpp"
#include "memory_source.hpp"
#include "quota_layout.hpp"
#include "quota_source.hpp"
#include "source_open.hpp"
#include "shell.hpp"
#include "tool_runner.hpp"

namespace {

std::string read_whole(quota_source& source, std::size_t size, std::int64_t at = 0) {
    std::string bytes(size, '\0');
    const io_result r = read_at(source, reinterpret_cast<unsigned char*>(bytes.data()), size, at);
    EXPECT_EQ(r.error, 0);
    bytes.resize(r.done);
    return bytes;
}

// A write through a read-only source fails as a read-only descriptor's does, and the file
// keeps its bytes.
void expect_read_only(quota_source& source) {
    const unsigned char byte = 1;
    const io_result w = write_at(source, &byte, 1, 0);
    EXPECT_EQ(w.done, 0u);
    EXPECT_EQ(w.error, EBADF);
    EXPECT_STREQ(source.error_text(w.error), "Bad file descriptor");
}

TEST(source_open, plain_file_opens_read_only_and_reads_its_bytes) {
    scratch_dir dir;
    const std::string bytes = pattern_bytes(3000);
    write_file(dir.path("file"), bytes);
    source_open_result opened = open_source_read_only(dir.path("file").c_str());
    ASSERT_TRUE(opened.ok()) << opened.failure;
    EXPECT_EQ(opened.failure, "");
    quota_source& source = *opened.source;
    EXPECT_EQ(source_size(source).size, 3000);
    EXPECT_EQ(read_whole(source, 4096), bytes);
    EXPECT_EQ(read_whole(source, 10, 2995), bytes.substr(2995));
    EXPECT_EQ(source.required_type(), nullptr);
    EXPECT_FALSE(source.holds_filesystem());
    expect_read_only(source);
    EXPECT_EQ(source.close(), "");
    EXPECT_EQ(read_file(dir.path("file")), bytes);
}

TEST(source_open, failures_come_back_as_their_lines) {
    scratch_dir dir;
    const std::string missing = dir.path("missing").string();
    const source_open_result plain = open_source_read_only(missing.c_str());
    EXPECT_FALSE(plain.ok());
    EXPECT_EQ(plain.failure, "Can't open given file: No such file or directory\n");
#ifdef TALLYPROBE_EXT4
    const source_open_result image = open_source_read_only(missing.c_str(), &user_quota);
    EXPECT_FALSE(image.ok());
    EXPECT_EQ(image.failure, "Can't open given file: No such file or directory\n");
    write_file(dir.path("junk"), pattern_bytes(1 << 20));
    const source_open_result junk = open_source_read_only(dir.path("junk").c_str(), &group_quota);
    EXPECT_FALSE(junk.ok());
    EXPECT_EQ(junk.failure, "Can't open given file: Bad magic number in super-block\n");
#endif
}

#ifdef TALLYPROBE_EXT4

// A second source of the same image, read-only, beside a session that holds it for writing:
// each has its own filesystem handle, and letting go of the second leaves the first's lock
// held.
TEST(source_open, second_image_source_beside_a_writing_one) {
    if (!have_e2fsprogs()) GTEST_SKIP() << "e2fsprogs is missing";
    scratch_dir dir;
    const std::string image = dir.path("image").string();
    ASSERT_TRUE(sh_ok("mke2fs -q -F -t ext4 -b 1024 -O quota " + image + " 8M"));
    source_open_result first = open_quota_source(image.c_str(), &user_quota, false);
    ASSERT_TRUE(first.ok()) << first.failure;
    source_open_result second = open_source_read_only(image.c_str(), &group_quota);
    ASSERT_TRUE(second.ok()) << second.failure;
    EXPECT_EQ(second.source->required_type()->magic, group_quota.magic);
    EXPECT_EQ(first.source->required_type()->magic, user_quota.magic);
    EXPECT_TRUE(second.source->holds_filesystem());
    // Each reads its own inode: the magic of its own type, little-endian, at byte 0.
    const auto magic_of = [](quota_source& s) {
        const std::string head = read_whole(s, 4);
        return head.size() == 4 ? quota_writer::load(head, 0, 4) : 0;
    };
    EXPECT_EQ(magic_of(*first.source), user_quota.magic);
    EXPECT_EQ(magic_of(*second.source), group_quota.magic);
    expect_read_only(*second.source);
    EXPECT_EQ(second.source->close(), "");
    const source_open_result third = open_quota_source(image.c_str(), &user_quota, false);
    EXPECT_FALSE(third.ok());
    EXPECT_EQ(third.failure,
              "Can't open given file: another session has the image open for "
              "writing (its lock is held)\n");
    EXPECT_EQ(magic_of(*first.source), user_quota.magic);
    EXPECT_EQ(first.source->close(), "");
    EXPECT_TRUE(sh_ok("e2fsck -fn " + image));
}

#endif

// The in-memory source: a write past the end grows the file with zeros between, a rewrite's
// finish sets its size, and a read-only one refuses both.
TEST(memory_source, writes_and_rewrites_land_where_named) {
    memory_source file(std::string("abcd"));
    const auto bytes = [](const char* text) {
        return reinterpret_cast<const unsigned char*>(text);
    };
    EXPECT_EQ(write_at(file, bytes("XY"), 2, 6).done, 2u);
    EXPECT_EQ(file.bytes, std::string("abcd\0\0XY", 8));
    EXPECT_EQ(file.rewrite_at(bytes("Z"), 1, 1), 0);
    EXPECT_EQ(file.clear_rewrite(6, 1), 0);
    EXPECT_EQ(file.finish_rewrite(7), 0);
    EXPECT_EQ(file.bytes, std::string("aZcd\0\0\0", 7));
    EXPECT_EQ(read_whole(file, 16, 5), std::string("\0\0", 2));
    EXPECT_EQ(file.finish_rewrite(-1), EINVAL);

    memory_source read_only(std::string("abcd"), false);
    expect_read_only(read_only);
    EXPECT_EQ(read_only.rewrite_at(bytes("Z"), 1, 0), EBADF);
    EXPECT_EQ(read_only.finish_rewrite(0), EBADF);
    EXPECT_EQ(read_only.bytes, "abcd");
}

}  // namespace

// Who else may reach an image while a read-write session under -t has it: a session on a loop
// device of the image and one on the image exclude each other, whichever comes first; an
// image that backs a loop device is refused for writing, naming the device; and a mount of a
// block device cannot start under a session, which holds the device exclusively. These need
// root and loop devices (and, for the mount, a kernel that mounts ext4): where the machine
// lacks one, the test is skipped, naming what is missing.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "shell.hpp"
#include "transcript.hpp"

#ifdef TALLYPROBE_EXT4

namespace {

// A loop device over a file, detached when the object goes; `device` is "" when none could
// be made, and `why` then says why.
class loop_device {
public:
    explicit loop_device(const std::string& file) {
        const command_output made = shell("losetup -f --show " + file);
        if (made.status == 0 && made.out.rfind("/dev/loop", 0) == 0)
            device = made.out.substr(0, made.out.find('\n'));
        else
            why = "losetup could not make a loop device (status " + std::to_string(made.status) + ")";
    }
    ~loop_device() {
        if (!device.empty()) shell("losetup -d " + device);
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    std::string device, why;
};

// A session that runs in the background, its standard input a pipe that the test types into,
// its output kept in files; it has opened its file once it has greeted.
class held_session {
public:
    held_session(const std::vector<std::string>& args, const std::filesystem::path& out,
                 const std::filesystem::path& err)
        : out_(out), err_(err) {
        write_file(out, "");
        write_file(err, "");
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[0], STDIN_FILENO);
            const int o = ::open(out.c_str(), O_WRONLY | O_TRUNC);
            const int e = ::open(err.c_str(), O_WRONLY | O_TRUNC);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<std::string> argv = {"tallyprobe"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> pointers;
            for (std::string& a : argv) pointers.push_back(a.data());
            pointers.push_back(nullptr);
            const std::string binary = tool_path();
            ::execv(binary.c_str(), pointers.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        input_ = fds[1];
        for (int i = 0; i < 1000 && !greeted() && !ended(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~held_session() { finish(); }
    held_session(const held_session&) = delete;
    held_session& operator=(const held_session&) = delete;

    bool greeted() const { return read_file(out_).rfind("Ready to serve.\n", 0) == 0; }

    // Ends the session (its input ends, as at "q") and gives its exit status.
    int finish() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    void type(const std::string& text) {
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    bool ended() {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }

    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
};

class ext4_access : public testing::Test {
protected:
    void SetUp() override {
        if (!have_e2fsprogs()) GTEST_SKIP() << "e2fsprogs is missing";
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root, and this test runs as uid " << ::geteuid();
        if (!std::filesystem::exists("/dev/loop-control"))
            GTEST_SKIP() << "this machine has no loop devices (/dev/loop-control is missing)";
        image = std::filesystem::canonical(dir.path("")).string() + "/image";
        ASSERT_TRUE(sh_ok("mke2fs -q -F -t ext4 -b 1024 -O quota " + image + " 8M"));
    }

    scratch_dir dir;
    std::string image;
};

const std::string info = "Flags: 00000000\nBlocks: 6 = 6\nFree block: 0\nFree entry: 5\n"
                         "BGrace: 604800\nIGrace: 604800\n";

TEST_F(ext4_access, an_image_that_backs_a_loop_device_is_refused_for_writing) {
    const loop_device loop(image);
    if (loop.device.empty()) GTEST_SKIP() << loop.why;
    const std::string before = read_file(image);
    const tool_result written = run_with_args({"-t", "user", image}, "wl 0 8 0x11\nq\n");
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "tallyprobe: Can't open given file: the image backs " + loop.device +
                               " (detach the loop device first; -r reads it anyway)\n");
    EXPECT_EQ(written.status, 1);
    const tool_result read = run_with_args({"-r", "-t", "user", image}, "pi\nq\n");
    EXPECT_EQ(read.out, served({info, ""}));
    EXPECT_EQ(read.err, "tallyprobe: warning: the image backs " + loop.device + ": what this shows may be stale\n");
    EXPECT_EQ(read.status, 0);
    EXPECT_TRUE(read_file(image) == before);
}

// The session on the image first, the loop device made under it: the loop device's session
// is refused, naming the image; once the first ends, the loop device's session writes.
TEST_F(ext4_access, a_loop_device_is_refused_while_a_session_holds_its_backing_file) {
    std::string after = read_file(image);
    {
        held_session first({"-t", "user", image}, dir.path("out"), dir.path("err"));
        ASSERT_TRUE(first.greeted()) << first.err();
        const loop_device loop(image);
        if (loop.device.empty()) GTEST_SKIP() << loop.why;
        const tool_result second = run_with_args({"-t", "user", loop.device}, "wl 0 8 0x11\nq\n");
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, "tallyprobe: Can't open given file: the device is a loop device of " + image +
                                  ", which another session has open for writing (its lock is held)\n");
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(first.finish(), 0);
        EXPECT_EQ(first.err(), "");
        const tool_result alone = run_with_args({"-t", "user", loop.device}, "wl 0 8 0x11\nq\n");
        EXPECT_EQ(alone.out, served({"", ""}));
        EXPECT_EQ(alone.err, "");
        EXPECT_EQ(alone.status, 0);
    }
    const std::string quota_block = debugfs("bmap <3> 0", image);
    put_bytes(after, numbers_in(quota_block).at(0) * 1024 + 8, le_bytes(0x11, 4));
    EXPECT_TRUE(read_file(image) == after);
}

// The session on the loop device first: a second one on the device finds it held
// exclusively, and one on the image finds the image locked.
TEST_F(ext4_access, a_session_on_a_loop_device_holds_off_the_image) {
    const loop_device loop(image);
    if (loop.device.empty()) GTEST_SKIP() << loop.why;
    held_session first({"-t", "user", loop.device}, dir.path("out"), dir.path("err"));
    ASSERT_TRUE(first.greeted()) << first.err();
    const tool_result on_device = run_with_args({"-t", "user", loop.device}, "q\n");
    EXPECT_EQ(on_device.err, "tallyprobe: Can't open given file: filesystem is mounted or in use (-r "
                             "reads it anyway)\n");
    EXPECT_EQ(on_device.status, 1);
    const tool_result on_image = run_with_args({"-t", "user", image}, "q\n");
    EXPECT_EQ(on_image.err, "tallyprobe: Can't open given file: another session has the image open "
                            "for writing (its lock is held)\n");
    EXPECT_EQ(on_image.status, 1);
    EXPECT_EQ(first.finish(), 0);
}

// The kernel here mounts no filesystem with quota (without CONFIG_QUOTA it refuses them), so
// the image loses the feature flag and keeps its quota inode, which -t still opens. The mount
// works before the session (or the test says why not), fails during it, and the session's
// write lands.
TEST_F(ext4_access, no_mount_starts_under_a_session_on_a_block_device) {
    ASSERT_TRUE(sh_ok("debugfs -w -R 'feature -quota' " + image));
    const loop_device loop(image);
    if (loop.device.empty()) GTEST_SKIP() << loop.why;
    const std::string mount_point = dir.path("mnt").string();
    std::filesystem::create_directory(mount_point);
    const command_output control = shell("sh -c 'mount " + loop.device + " " + mount_point + " 2>&1'");
    if (control.status != 0) GTEST_SKIP() << "this machine cannot mount the test's image: " << control.out;
    ASSERT_TRUE(sh_ok("umount " + mount_point));
    std::string after = read_file(image);
    {
        held_session session({"-t", "user", loop.device}, dir.path("out"), dir.path("err"));
        ASSERT_TRUE(session.greeted()) << session.err();
        const command_output mounted = shell("sh -c 'mount " + loop.device + " " + mount_point + " 2>&1'");
        EXPECT_NE(mounted.status, 0) << "the mount started under the session";
        if (mounted.status == 0) shell("umount " + mount_point);
        EXPECT_NE(mounted.out.find("busy"), std::string::npos) << mounted.out;
        session.type("wl 0 8 0x11\n");
        EXPECT_EQ(session.finish(), 0);
        EXPECT_EQ(session.out(), served({"", ""}));
        EXPECT_EQ(session.err(), "");
    }
    put_bytes(after, numbers_in(debugfs("bmap <3> 0", image)).at(0) * 1024 + 8, le_bytes(0x11, 4));
    EXPECT_TRUE(read_file(image) == after);
}

}  // namespace

#endif

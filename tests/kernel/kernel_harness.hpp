// The kernel tier's harness: boots Debian's kernel under qemu with ext4 images attached as
// virtio disks, runs a case's shell script in the guest, and hands back what it printed.
// A case prepares its images on the host, boots a script against them, and compares what
// the kernel listed with what tallyprobe reads from the same images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kernel_tier {

// Why this run cannot boot the kernel, or nothing when it can. A test that gets a reason
// fails when TALLYPROBE_KERNEL_TIER is "required" and is skipped otherwise (KERNEL_TIER_OR_SKIP).
std::optional<std::string> unavailable();
bool required();
// The version of the kernel that the preparation fetched ("6.1.0-59-amd64").
std::string kernel_version();

#define KERNEL_TIER_OR_SKIP()                                                 \
    do {                                                                      \
        if (const auto why = ::kernel_tier::unavailable()) {                  \
            if (::kernel_tier::required()) FAIL() << "kernel tier: " << *why; \
            GTEST_SKIP() << "kernel tier skipped: " << *why;                  \
        }                                                                     \
    } while (0)

// A fresh directory, removed with everything in it when the object goes (kept when
// TALLYPROBE_KERNEL_KEEP is set, to look at after a failure).
class work_dir {
public:
    work_dir();
    ~work_dir();
    work_dir(const work_dir&) = delete;
    work_dir& operator=(const work_dir&) = delete;
    std::filesystem::path path(const std::string& name) const { return root_ / name; }

private:
    std::filesystem::path root_;
};

struct command_result {
    std::string out, err;
    int status;  // exit status, or 128 + the signal that ended it
};
// Runs argv[0] (searched in PATH) with `input` on standard input, killing it after
// `timeout_seconds`.
command_result run_command(const std::vector<std::string>& argv, const std::string& input = "",
                           int timeout_seconds = 120);

// The quota types, in the order of their inodes and quotactl's numbers.
inline const std::vector<std::string> quota_types = {"user", "group", "project"};

// A new ext4 image of `megabytes` with user, group and project quota, as mke2fs makes it.
// 256 MiB by default: on 64 MiB of 4 KiB blocks the kernel took ten times as long to churn.
std::filesystem::path make_quota_image(const work_dir& dir, const std::string& name,
                                       unsigned block_size, unsigned megabytes = 256);

// One boot: the script's output cut at its "section NAME" lines ("" holds what comes before
// the first), the kernel's messages, and the whole console for a failure's message.
struct guest_run {
    bool finished = false;  // the script ran to its end and the guest powered off
    std::map<std::string, std::string> sections;
    std::string kernel_log, console;
    std::string section(const std::string& name) const;
};
// Boots the kernel with `disks` attached in order as vda, vdb, ... and runs `script` (a
// busybox sh script, with the init's helpers section, wait_disk, mount_quota DISK and
// unmount DISK, and quota_guest on the PATH).
guest_run boot(const work_dir& dir, const std::vector<std::filesystem::path>& disks,
               const std::string& script, int timeout_seconds = 240);
// "vda", "vdb", ... for the disk attached at `index`.
std::string disk_name(std::size_t index);

// One id's entry: the fields in the order that quota_guest prints them.
struct quota_record {
    std::uint64_t bhardlimit = 0, bsoftlimit = 0, curspace = 0, ihardlimit = 0, isoftlimit = 0,
                  curinodes = 0, btime = 0, itime = 0;
    bool operator==(const quota_record&) const = default;
};
using quota_listing = std::map<std::uint32_t, quota_record>;
// The names of the fields as `set` takes them, in the order of quota_record.
inline const std::vector<std::string> field_names = {"bhardlimit", "bsoftlimit", "curspace",
                                                     "ihardlimit", "isoftlimit", "curinodes",
                                                     "btime",      "itime"};
std::uint64_t& field(quota_record& record, std::size_t index);

// What "quota_guest list" printed: its records, and whether it ended on "listed N" with N the
// number of records (rather than stopping at an error).
struct guest_listing {
    quota_listing records;
    bool complete = false;
    std::string trailer;  // the last line
};
guest_listing parse_guest_listing(const std::string& text);
// What "quota_guest get" printed for each id: a record or the error line's text.
struct guest_answer {
    std::optional<quota_record> record;
    std::string error;  // "117 Structure needs cleaning"
};
std::map<std::uint32_t, guest_answer> parse_guest_answers(const std::string& text);

// Runs tallyprobe on the quota inode of `type` in `image` (-r unless `writable`), with
// `commands` on standard input.
command_result tallyprobe(const std::string& type, const std::filesystem::path& image,
                          const std::string& commands, bool writable = false);
// Runs tallyprobe -r on the plain quota file `file`.
command_result tallyprobe_file(const std::filesystem::path& file, const std::string& commands);
// The entries that tallyprobe's "dump" lists, keyed by id; `problems` gets every line that is
// not an entry nor the closing count.
quota_listing parse_dump(const std::string& out, std::vector<std::string>& problems);

// Readable differences between two listings, at most `limit` lines, "" when they are equal.
std::string listing_difference(const quota_listing& expected, const quota_listing& actual,
                               std::size_t limit = 10);

}  // namespace kernel_tier

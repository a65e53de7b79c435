/*
 * Composes guest scripts as text, cuts their sections back out of a boot's result, and holds what
 * tallyprobe prints on the host against what the kernel listed. The script writers and the reader
 * of a listing build section names with one function, so the name that a script announces is the
 * name looked up later. Images and plain quota files differ only in how tallyprobe is started; the
 * same two helpers judge both. A quota inode's size is read and set with debugfs on the host,
 * through a shell script that first finds the inode's number.
 */
#include "kernel_case.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>

namespace kernel_tier {

std::string section_name(std::size_t disk, const std::string& what) {
    return disk_name(disk) + " " + what;
}

std::string churn_script(std::size_t disks, unsigned seed, unsigned files) {
    std::string s;
    for (std::size_t d = 0; d < disks; ++d) {
        const std::string disk = disk_name(d);
        s += "mount_quota " + disk + "\n";
        s += "section " + section_name(d, "churn") + "\n";
        // Each disk gets its own seed: with `seed` 7, vda churns with 7 and vdb with 8.
        s += "quota_guest churn /mnt/" + disk + " /dev/" + disk + " " + std::to_string(seed + d) +
             " " + std::to_string(files) + "\n";
        s += "unmount " + disk + "\n";
    }
    return s;
}

std::string list_script(std::size_t disks) {
    std::string s;
    for (std::size_t d = 0; d < disks; ++d) {
        const std::string disk = disk_name(d);
        s += "mount_quota " + disk + "\n";
        for (const auto& type : quota_types)
            s += "section " + section_name(d, "list " + type) + "\nquota_guest list " + type +
                 " /dev/" + disk + "\n";
        // The last section is still open here, so a line printed by the unmount would become the
        // trailer of the project listing and make it incomplete.
        s += "unmount " + disk + "\n";
    }
    return s;
}

guest_listing listed(const guest_run& run, std::size_t disk, const std::string& type) {
    // A section that the guest never reached is "", which parses to no records and `complete`
    // false.
    return parse_guest_listing(run.section(section_name(disk, "list " + type)));
}

namespace {

// What check printed: `usage_warnings` warnings of ids whose usage is not the filesystem's,
// the tree seen, `entries` entries, and nothing else found.
void expect_check_is_clean(const command_result& r, std::size_t entries,
                           std::size_t usage_warnings = 0) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole output has to match, so any further line fails. The warning group is repeated
    // exactly `usage_warnings` times, and a tree level with 0 blocks fails too. For 5 entries and
    // 1 warning the end is "entries 5", then "0 faults, 1 warning" and the prompt.
    const std::regex clean(
        "Ready to serve\\.\n> (Warning: id \\d+: [^\n]*\n){" + std::to_string(usage_warnings) +
        "}Seen: tree blocks [1-9]\\d*, [1-9]\\d*, [1-9]\\d*, [1-9]\\d* "
        "\\(levels "
        "0 to 3\\); data blocks [1-9]\\d*; free blocks \\d+; entries " +
        std::to_string(entries) + "\n0 faults, " + std::to_string(usage_warnings) +
        (usage_warnings == 1 ? " warning" : " warnings") + "\n> ");
    EXPECT_TRUE(std::regex_match(r.out, clean)) << r.out;
}

// What dump printed: exactly `kernel`'s entries, every field equal.
void expect_dump_is(const command_result& r, const quota_listing& kernel) {
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> problems;
    const quota_listing dumped = parse_dump(r.out, problems);
    // Lines that parse_dump can't read and second entries for an id end up here; the map alone
    // would not show them.
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(listing_difference(kernel, dumped), "");
    const std::string count =
        std::to_string(kernel.size()) + " entries listed, 0 bad references skipped\n> ";
    EXPECT_TRUE(r.out.ends_with(count))
        << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
}

}  // namespace

void expect_checks_clean(const std::string& type, const std::filesystem::path& image,
                         std::size_t entries, std::size_t usage_warnings) {
    expect_check_is_clean(tallyprobe(type, image, "check\n"), entries, usage_warnings);
}

void expect_dump_lists(const std::string& type, const std::filesystem::path& image,
                       const quota_listing& kernel) {
    expect_dump_is(tallyprobe(type, image, "dump\n"), kernel);
}

void expect_file_checks_clean(const std::filesystem::path& file, std::size_t entries) {
    expect_check_is_clean(tallyprobe_file(file, "check\n"), entries);
}

void expect_file_dump_lists(const std::filesystem::path& file, const quota_listing& kernel) {
    expect_dump_is(tallyprobe_file(file, "dump\n"), kernel);
}

std::vector<std::filesystem::path> images_of_each_block_size(const work_dir& dir) {
    std::vector<std::filesystem::path> images;
    for (const unsigned size : block_sizes)
        images.push_back(make_quota_image(dir, "fs-" + std::to_string(size) + ".img", size));
    return images;
}

std::uint32_t blocks_of(const std::filesystem::path& image) {
    const auto r = tallyprobe("user", image, "pi\n");
    std::smatch m;
    // 0 has to be ruled out before the count goes to quota_file_words, which would then ask for no
    // block at all.
    if (!std::regex_search(r.out, m, std::regex("Blocks: (\\d+) = "))) return 0;
    return static_cast<std::uint32_t>(std::stoul(m[1].str()));
}

std::string quota_file_words(const std::filesystem::path& image, std::uint32_t blocks) {
    std::string commands;
    for (std::uint32_t b = 0; b < blocks; ++b) commands += "ptb " + std::to_string(b) + "\n";
    return tallyprobe("user", image, commands).out;
}

std::string debugfs_on_quota_inode(const std::filesystem::path& image, const std::string& type,
                                   const std::string& request, bool write) {
    // For "user" sed looks for "User quota inode:". `request` stands in double quotes so that the
    // shell puts the number in for $ino; the image's path stands in single quotes and so must not
    // hold one.
    return "PATH=$PATH:/sbin:/usr/sbin; ino=$(dumpe2fs -h '" + image.string() +
           "' 2>/dev/null | sed -n 's/^" + std::string(1, std::toupper(type[0])) +
           type.substr(1) + " quota inode: *//p'); debugfs " + (write ? "-w " : "") + "-R \"" +
           request + "\" '" + image.string() + "' 2>/dev/null";
}

std::uint64_t quota_inode_size(const std::filesystem::path& image, const std::string& type) {
    // debugfs prints a fragment size further down as well; head keeps the first, the inode's own.
    const std::string script = debugfs_on_quota_inode(image, type, "stat <$ino>") +
                               " | sed -n 's/.*Size: \\([0-9]*\\).*/\\1/p' | head -n 1";
    const std::string out = run_command({"sh", "-c", script}).out;
    return out.empty() ? 0 : std::stoull(out);
}

void cut_quota_inode_size(const std::filesystem::path& image, const std::string& type,
                          std::uint64_t size) {
    const std::string script =
        debugfs_on_quota_inode(image, type, "sif <$ino> size " + std::to_string(size), true) +
        " >/dev/null";
    // A failed ASSERT returns from this function only; the calling test runs on unless it looks
    // for the failure.
    ASSERT_EQ(run_command({"sh", "-c", script}).status, 0);
}

}  // namespace kernel_tier

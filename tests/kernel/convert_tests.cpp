// The kernel reads back what convert makes, both ways. The kernel writes version 1 files (the
// quota inodes of an ext4 image with the quota feature, churned) and version 0 files (the
// journaled quota files aquota.user and aquota.group in the root of an image without it, the
// ext3-era way); tallyprobe converts each into the other version, the files are put back
// into their images, and the kernel, turning quota on in the other format, lists every id
// with every field as it listed them before. The ids include those around 2^31 and 2^32 - 2,
// which version 0's text prints signed.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "kernel_case.hpp"

namespace fs = std::filesystem;
using namespace kernel_tier;

namespace {

// The quota types that journaled quota files hold (ext4 keeps project quota in an inode).
const std::vector<std::string> journaled_types = {"user", "group"};

// Ids at the edges of the signed range and below the reserved 4294967295, each given files
// and limits, besides a run of dense ids that fills several data blocks.
const std::vector<std::uint32_t> edge_ids = {2147483646, 2147483647, 2147483648,
                                             2147483649, 4294967293, 4294967294};
constexpr std::uint32_t run_first = 1000, run_last = 1099;

std::string ids_text(const std::vector<std::uint32_t>& ids) {
    std::string s;
    for (const std::uint32_t id : ids) s += " " + std::to_string(id);
    return s;
}

// The edge ids own a file each, of a size of their own, and have limits of their own (below
// 2^32, which version 0 holds).
std::string edge_ids_script(std::size_t d, const std::string& type) {
    const std::string disk = disk_name(d);
    std::string s = "section " + section_name(d, "own " + type) + "\nquota_guest own " + type +
                    " /mnt/" + disk + ids_text(edge_ids) + " $(seq " + std::to_string(run_first) +
                    " " + std::to_string(run_last) + ") | grep -c ' owns '\n";
    for (std::size_t k = 0; k < edge_ids.size(); ++k) {
        const std::string id = std::to_string(edge_ids[k]);
        s += "head -c " + std::to_string(1024 * (k + 1) + 100) + " /dev/zero >>/mnt/" + disk +
             "/own-" + id + "\n";
        s += "quota_guest setlimits " + type + " /dev/" + disk + " " + id + " " +
             std::to_string(4000000000u + k) + " " + std::to_string(3000000000u + k) + " " +
             std::to_string(100 + k) + " " + std::to_string(50 + k) + "\n";
    }
    return s;
}

// Mounts `disk` with journaled quota files of `format` and turns quota on for each type;
// "DISK quotaon LABEL" holds what quotaon said.
std::string journaled_mount(std::size_t d, const std::string& format, const std::string& label) {
    const std::string disk = disk_name(d);
    std::string s = "wait_disk " + disk + "\nmkdir -p /mnt/" + disk + "\n";
    s += "mount -t ext4 -o usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=" + format +
         " /dev/" + disk + " /mnt/" + disk + " || echo 'init: mount " + disk + " failed'\n";
    s += "section " + section_name(d, "quotaon " + label) + "\n";
    for (const auto& type : journaled_types)
        s += "quota_guest quotaon " + type + " /dev/" + disk + " " + format + " /mnt/" + disk +
             "/aquota." + type + "\n";
    return s;
}

// Lists each journaled type of `disk` in "DISK list TYPE" after a journaled mount, whose
// quotaon answers in "DISK quotaon list".
std::string journaled_list(std::size_t d, const std::string& format) {
    const std::string disk = disk_name(d);
    std::string s = journaled_mount(d, format, "list");
    for (const auto& type : journaled_types)
        s += "section " + section_name(d, "list " + type) + "\nquota_guest list " + type +
             " /dev/" + disk + "\n";
    return s + "unmount " + disk + "\n";
}

std::string quotaon_answer(std::size_t d, const std::string& format) {
    std::string s;
    for (const auto& type : journaled_types)
        s += "quotaon " + format + " /mnt/" + disk_name(d) + "/aquota." + type + "\n";
    return s;
}

// The first boot: vda, with the quota feature, churned and given the edge ids (version 1
// files, the kernel's own); vdb, without it, whose empty version 0 files the kernel fills
// with the edge ids and the run. Each is listed after a mount of its own.
std::string first_boot_script() {
    std::string s = "mount_quota vda\n";
    for (const auto& type : journaled_types) s += edge_ids_script(0, type);
    s += "section " + section_name(0, "churn") + "\nquota_guest churn /mnt/vda /dev/vda 41 1500\n";
    s += "unmount vda\n" + list_script(1);
    s += journaled_mount(1, "vfsv0", "first");
    for (const auto& type : journaled_types) s += edge_ids_script(1, type);
    s += "unmount vdb\n" + journaled_list(1, "vfsv0");
    return s;
}

// An image without the quota feature, for journaled quota files.
fs::path make_journaled_image(const work_dir& dir, const std::string& name) {
    const fs::path image = dir.path(name);
    const auto made = run_command({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-I", "256",
                                   "-O", "^quota", image.string(), "64M"});
    if (made.status != 0) throw std::runtime_error("mke2fs failed: " + made.err);
    return image;
}

// Puts the local `file` into the root of `image` as `name`, in place of what is there.
std::string put_in_root(const fs::path& image, const fs::path& file, const std::string& name) {
    const fs::path commands = file.string() + ".debugfs";
    {
        std::ofstream out(commands);
        out << "rm /" << name << "\nwrite " << file.string() << " /" << name << "\n";
    }
    const auto r = run_command({"debugfs", "-w", "-f", commands.string(), image.string()});
    if (r.status != 0) return "debugfs failed: " + r.err;
    return "";
}

// The file /NAME of `image`, copied out into `file`.
std::string take_from_root(const fs::path& image, const std::string& name, const fs::path& file) {
    const auto r =
        run_command({"debugfs", "-R", "dump /" + name + " " + file.string(), image.string()});
    if (r.status != 0 || !fs::exists(file)) return "debugfs can't dump /" + name + ": " + r.err;
    return "";
}

// An empty quota file of `version`: the header, the base information of a file of two
// blocks, and an empty root. The kernel turns quota on only on a file that has them.
std::string empty_quota_file(const std::string& type, int version) {
    std::string bytes(2048, '\0');
    const auto put = [&bytes](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
    };
    put(0, type == "user" ? 0xd9c01f11 : 0xd9c01927);
    put(4, static_cast<std::uint32_t>(version));
    put(8, 604800);   // block grace
    put(12, 604800);  // inode grace
    put(20, 2);       // Blocks
    return bytes;
}

// convert's answer: every entry written, none left out or salvaged.
void expect_converted(const command_result& r, std::size_t entries) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::regex answer("Ready to serve\\.\n> " + std::to_string(entries) +
                            " entries written in \\d+ blocks, 0 left out; 0 salvaged from \\d+ "
                            "blocks? that the tree does not reach\n> ");
    EXPECT_TRUE(std::regex_match(r.out, answer)) << r.out;
}

}  // namespace

TEST(converted_files_read_by_kernel, list_every_id_in_the_other_format) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const fs::path feature = make_quota_image(dir, "feature.img", 1024);
    const fs::path journaled = make_journaled_image(dir, "journaled.img");
    for (const auto& type : journaled_types) {
        const fs::path empty = dir.path("empty." + type);
        std::ofstream(empty, std::ios::binary) << empty_quota_file(type, 0);
        ASSERT_EQ(put_in_root(journaled, empty, "aquota." + type), "");
    }
    const auto first = boot(dir, {feature, journaled}, first_boot_script());
    ASSERT_TRUE(first.finished) << first.console;
    ASSERT_TRUE(first.section(section_name(0, "churn")).starts_with("churn: "))
        << first.section(section_name(0, "churn"));
    ASSERT_EQ(first.section(section_name(1, "quotaon first")), quotaon_answer(1, "vfsv0"));
    EXPECT_EQ(first.section(section_name(1, "quotaon list")), quotaon_answer(1, "vfsv0"));
    const std::string owned = std::to_string(edge_ids.size() + run_last - run_first + 1) + "\n";
    std::map<std::string, quota_listing> version_1, version_0;
    for (const auto& type : journaled_types) {
        SCOPED_TRACE(type);
        EXPECT_EQ(first.section(section_name(0, "own " + type)), owned);
        EXPECT_EQ(first.section(section_name(1, "own " + type)), owned);
        const auto one = listed(first, 0, type), zero = listed(first, 1, type);
        ASSERT_TRUE(one.complete) << one.trailer;
        ASSERT_TRUE(zero.complete) << zero.trailer;
        for (const std::uint32_t id : edge_ids) {
            ASSERT_TRUE(one.records.count(id)) << id;
            ASSERT_TRUE(zero.records.count(id)) << id;
            EXPECT_EQ(zero.records.at(id).bhardlimit, one.records.at(id).bhardlimit);
        }
        ASSERT_GT(one.records.size(), 500u);  // the churn's, dense and sparse
        version_1[type] = one.records;
        version_0[type] = zero.records;
    }

    // Version 1 to 0, out of the quota inodes through -t, into the same image with the
    // quota feature taken away (its quota inodes with it) as journaled files.
    const fs::path feature_as_0 = dir.path("feature-as-0.img");
    ASSERT_EQ(
        run_command({"cp", "--sparse=always", feature.string(), feature_as_0.string()}).status, 0);
    for (const auto& type : journaled_types) {
        SCOPED_TRACE(type + ", version 1 to 0");
        const fs::path out = dir.path("converted-0." + type);
        expect_converted(tallyprobe(type, feature, "convert " + out.string() + " 0\n"),
                         version_1[type].size());
        expect_file_checks_clean(out, version_1[type].size());
        expect_file_dump_lists(out, version_1[type]);
    }
    // The quota inode holds version 1 alone: there is nothing to convert into it.
    EXPECT_EQ(tallyprobe("user", feature, "convert " + dir.path("same").string() + " 1\n").out,
              "Ready to serve.\n> The file is version 1 already; nothing was written\n> ");
    const auto untuned = run_command({"tune2fs", "-O", "^quota", feature_as_0.string()});
    ASSERT_EQ(untuned.status, 0) << untuned.out << untuned.err;
    for (const auto& type : journaled_types)
        ASSERT_EQ(put_in_root(feature_as_0, dir.path("converted-0." + type), "aquota." + type), "");

    // Version 0 to 1: the kernel's journaled files, taken out, converted and put back.
    const fs::path journaled_as_1 = dir.path("journaled-as-1.img");
    ASSERT_EQ(
        run_command({"cp", "--sparse=always", journaled.string(), journaled_as_1.string()}).status,
        0);
    for (const auto& type : journaled_types) {
        SCOPED_TRACE(type + ", version 0 to 1");
        const fs::path kernel_written = dir.path("kernel-0." + type);
        const fs::path out = dir.path("converted-1." + type);
        ASSERT_EQ(take_from_root(journaled, "aquota." + type, kernel_written), "");
        expect_file_checks_clean(kernel_written, version_0[type].size());
        expect_file_dump_lists(kernel_written, version_0[type]);
        const auto r = run_command({TALLYPROBE_BINARY, "-r", "-c", "convert " + out.string() + " 1",
                                    kernel_written.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with(std::to_string(version_0[type].size()) + " entries written"))
            << r.out;
        expect_file_checks_clean(out, version_0[type].size());
        expect_file_dump_lists(out, version_0[type]);
        ASSERT_EQ(put_in_root(journaled_as_1, out, "aquota." + type), "");
    }

    const auto second = boot(dir, {feature_as_0, journaled_as_1},
                             journaled_list(0, "vfsv0") + journaled_list(1, "vfsv1"));
    ASSERT_TRUE(second.finished) << second.console;
    EXPECT_EQ(second.section(section_name(0, "quotaon list")), quotaon_answer(0, "vfsv0"));
    EXPECT_EQ(second.section(section_name(1, "quotaon list")), quotaon_answer(1, "vfsv1"));
    for (const auto& type : journaled_types) {
        SCOPED_TRACE(type);
        const auto zero = listed(second, 0, type), one = listed(second, 1, type);
        EXPECT_TRUE(zero.complete) << zero.trailer;
        EXPECT_TRUE(one.complete) << one.trailer;
        EXPECT_EQ(listing_difference(version_1[type], zero.records), "");
        EXPECT_EQ(listing_difference(version_0[type], one.records), "");
    }
    for (const fs::path& image : {feature_as_0, journaled_as_1}) {
        const auto fsck = run_command({"e2fsck", "-fn", image.string()});
        EXPECT_EQ(fsck.status, 0) << image << ":\n" << fsck.out << fsck.err;
    }
}

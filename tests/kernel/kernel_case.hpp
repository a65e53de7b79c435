// The pieces that a kernel tier case is made of: images prepared on the host, the guest
// scripts that churn and list them, and the host's comparisons of what the kernel listed
// with what tallyprobe reads. A new case (a rebuilt or repaired file read back, entries
// that set adds) prepares its images, boots a script of these pieces and compares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel_harness.hpp"

namespace kernel_tier {

// The filesystem block sizes that the cases run on, and one image of each in `dir`.
inline const std::vector<unsigned> block_sizes = {1024, 4096};
std::vector<std::filesystem::path> images_of_each_block_size(const work_dir& dir);

// The name of a section of disk `disk`'s output: "vda churn", "vdb list group".
std::string section_name(std::size_t disk, const std::string& what);
// On each of the first `disks` disks: a churn of `files` files (seed `seed` + the disk's
// index) in section "DISK churn", then an unmount.
std::string churn_script(std::size_t disks, unsigned seed, unsigned files);
// On each disk: a mount, every id of every type in section "DISK list TYPE", an unmount.
std::string list_script(std::size_t disks);
// What list_script printed for `disk` and `type`.
guest_listing listed(const guest_run& run, std::size_t disk, const std::string& type);

// check through -t finds 0 faults and 0 warnings over exactly `entries` entries, but for
// `usage_warnings` ids whose entries' usage is not what the filesystem holds.
void expect_checks_clean(const std::string& type, const std::filesystem::path& image,
                         std::size_t entries, std::size_t usage_warnings = 0);
// dump through -t lists exactly `kernel`'s entries, every field equal.
void expect_dump_lists(const std::string& type, const std::filesystem::path& image,
                       const quota_listing& kernel);

// The same for a plain quota file.
void expect_file_checks_clean(const std::filesystem::path& file, std::size_t entries);
void expect_file_dump_lists(const std::filesystem::path& file, const quota_listing& kernel);

// "Blocks" of the user quota file, as pi prints it (0 when it can't be read).
std::uint32_t blocks_of(const std::filesystem::path& image);
// The first `blocks` blocks of the user quota file as ptb prints them, to compare the
// file's bytes before and after.
std::string quota_file_words(const std::filesystem::path& image, std::uint32_t blocks);

// A shell script that runs debugfs `request` on `image` (-w when `write`), with $ino the
// number of the quota inode of `type`.
std::string debugfs_on_quota_inode(const std::filesystem::path& image, const std::string& type,
                                   const std::string& request, bool write = false);
// The size field of the quota inode of `type`, from debugfs.
std::uint64_t quota_inode_size(const std::filesystem::path& image, const std::string& type);
// The size field of the quota inode of `type` set to `size`, its blocks left mapped.
void cut_quota_inode_size(const std::filesystem::path& image, const std::string& type,
                          std::uint64_t size);

}  // namespace kernel_tier

// Running shell commands from the tests, and reading what e2fsprogs says of quota files.
#pragma once

#include <map>
#include <string>
#include <vector>

struct command_output {
    std::string out;
    int status;  // exit status, or -1 when the command could not run or was killed
};

// Runs `command` with sh, its standard error thrown away, and collects its standard output.
command_output shell(const std::string& command);

// Put before a command so that e2fsprogs' programs in /sbin are found.
extern const std::string e2fs_path;

bool have_e2fsprogs();

// An e2fsprogs command run with their path: its standard output; whether it exited 0 (its
// output thrown away); and debugfs's answer to one request on an image.
std::string sh(const std::string& command);
bool sh_ok(const std::string& command);
std::string debugfs(const std::string& request, const std::string& image);

// The numbers in `text`, read one after another from its start, as long as they last.
std::vector<unsigned long long> numbers_in(const std::string& text);

// Why images whose files belong to many ids cannot be made here: e2fsprogs is missing, or
// giving files their owners needs root. "" when they can.
std::string why_owned_images_cannot_be_made();

// One row of "debugfs -R 'lq ...'": usage and limits of one id.
struct quota_row {
    unsigned long long space, block_soft, block_hard, inodes, inode_soft, inode_hard;
    bool operator==(const quota_row&) const = default;
};
using quota_table = std::map<unsigned long long, quota_row>;

quota_table parse_lq(const std::string& text);

// Gives block `block` of `image`, a block of inode `inode`'s extent tree, the checksum that
// the filesystem expects of it, as libext2fs computes it: false when that could not be done
// (or the build has no libext2fs).
bool set_extent_block_checksum(const std::string& image, unsigned inode, unsigned long long block);

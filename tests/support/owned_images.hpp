// ext4 images whose files belong to many owners, made by e2fsprogs' own programs (mke2fs -d
// from a directory, debugfs, tune2fs -O quota), so that the quota files in them are the ones
// that e2fsprogs counts and lays out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tool_runner.hpp"

// A file of the image's root directory, its bytes all 'q', its owners, and its project
// (0: none).
struct owned_file {
    std::string name;
    std::size_t size;
    unsigned user, group;
    unsigned project = 0;
};

// The 300 owners: file "k<i>" of (i % 5 + 1) * 700 bytes for user i * 977 % 100000 and group
// i * 31, so that the user tree spans a few hundred blocks; the first `with_projects` of them
// get project i % 4 + 1.
unsigned three_hundred_owners_user(unsigned i);
std::vector<owned_file> three_hundred_owners(unsigned with_projects = 0);

// What the images are made of: the files, and whether each is followed by a filler file of
// root's that is removed before quota is added, so that the quota inodes are made in cut-up
// free space.
struct owned_tree {
    std::vector<owned_file> files;
    bool cut_up = false;
};

// How one image is made of them.
struct owned_image {
    unsigned block_size = 1024;
    std::string size = "32M";
    bool project = false;  // project quota beside user and group quota
};

// The files of `tree` in the directory "root" of `dir`, and the debugfs script that removes
// the fillers and sets the projects, written once; then images made of them. Giving files their
// owners needs root (see why_owned_images_cannot_be_made).
class owned_root {
public:
    owned_root(const scratch_dir& dir, const owned_tree& tree);
    // Whether every file was written and given its owners.
    bool made() const { return made_; }
    // mke2fs -d the root, the script (when there is anything to do), tune2fs: false when any
    // of them failed.
    bool make_image(const std::string& image, const owned_image& how) const;

private:
    std::filesystem::path root_, script_;
    bool made_ = true;
    bool has_script_ = false;
};

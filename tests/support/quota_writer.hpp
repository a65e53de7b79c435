// A small writer of clean tree-format quota files, the tests' own: it lays out the header,
// the tree and the data blocks from the format's description, with none of tallyprobe's
// code, and allocates blocks as the kernel and e2fsprogs do when ids are added in ascending
// order. Tests build fixtures with it and plant damage at the places it reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quota_writer {

constexpr std::uint32_t user_magic = 0xd9c01f11;
constexpr std::uint32_t group_magic = 0xd9c01927;
constexpr std::uint32_t project_magic = 0xd9c03f14;

// One id's usage and limits, under the names of the fields.
struct entry {
    std::uint32_t id;
    std::uint64_t bhardlimit = 0, bsoftlimit = 0, curspace = 0, ihardlimit = 0, isoftlimit = 0,
                  curinodes = 0, btime = 0, itime = 0;
};

// Where an id's entry went: the tree block at each level of its path, its data block and
// slot, and the entry's first byte inside the data block.
struct placement {
    std::uint32_t id;
    std::array<std::uint32_t, 4> tree_blocks;
    std::uint32_t data_block;
    std::size_t slot, byte;
};

struct file {
    std::string bytes;
    std::vector<placement> placed;  // in ascending id order
    std::uint32_t blocks;           // the file's "Blocks"
};

struct options {
    int version = 1;  // 0: 48-byte entries, 21 a block; 1: 72-byte entries, 14 a block
    std::uint32_t magic = user_magic;
    std::uint32_t block_grace = 604800, inode_grace = 604800;
};

// The file holding `entries` (their ids distinct), added in ascending id order. An entry
// that would be all zero (id 0, nothing used, no limits) gets an inode time of 1, as the
// kernel stores it.
file write(std::vector<entry> entries, const options& how = {});

// Deletes the entry of `id` (which must be in the file) as the kernel does: the slot is
// cleared; a block that was full goes to the head of the free-entry list; a data block whose
// last entry goes leaves that list and heads the free-block list, its last entry's bytes
// left in it; and a tree block other than the root whose last word goes is freed the same
// way. "Blocks" stays as it is.
void remove(file& f, std::uint32_t id);

// A little-endian field as it lies in the file, for tests that spell positions out.
std::uint64_t load(const std::string& bytes, std::size_t at, std::size_t width);
void store(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value);

// The entries of a sound version 1 file, as raw bytes in the order of the tree.
std::vector<std::string> raw_entries(const std::string& file);

// The same entries of a sound version 1 file under one path: root 1 -> 2 -> 3 -> 4, whose
// words 0, 1, ... name data blocks 5, 6, ..., each holding 14 entries in turn. dump lists
// every one of them (all but a few misplaced), and the repaired file gives each id its own
// path.
std::string crowded_file(const std::string& sound);

}  // namespace quota_writer

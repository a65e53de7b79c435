// One pass over every inode of an ext2/3/4 filesystem, as a checker's first pass reads them:
// the inode tables in large sequential reads (libext2fs' inode scan), the block map of each
// inode in use (its extent tree or indirect blocks, each block checked to lie inside the
// filesystem before it is read, and its extended attribute block), and then the blocks of
// every directory, in disk order, for their entries. What it finds goes to a visitor; the
// scan itself keeps nothing but the directories' blocks until it reads them.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum class scanned_block_role {
    data,       // blocks that hold the inode's bytes (unwritten extents included)
    map,        // blocks of its extent tree or indirect map
    attribute,  // its extended attribute block, which other inodes may share
};

class filesystem_scan_visitor {
public:
    virtual ~filesystem_scan_visitor() = default;
    // An inode in use (its link count is not 0, or it is the bad blocks inode), before its
    // blocks.
    virtual void inode(ext2_ino_t /*number*/, const ext2_inode& /*inode*/) {}
    // The same inode's bytes as the table holds them, its large part included (as many bytes
    // as the filesystem's inode size), right after inode().
    virtual void inode_bytes(ext2_ino_t /*number*/, std::span<const unsigned char> /*bytes*/) {}
    // A run of physical blocks that inode `number` names; for data, from its logical block
    // `logical` on (0 for the other roles). Blocks outside the filesystem are passed on as
    // they are named, and never read.
    virtual void blocks(ext2_ino_t /*number*/, std::uint64_t /*physical*/, std::uint64_t /*count*/,
                        scanned_block_role /*role*/, std::uint64_t /*logical*/) {}
    // A directory entry of directory `directory` that names inode `named`.
    virtual void entry(ext2_ino_t /*directory*/, ext2_ino_t /*named*/, std::string_view /*name*/) {}
};

// Scans the whole filesystem: "" when every inode table and map block could be read, or why
// not (the visitor has then seen part of it).
std::string scan_filesystem(ext2_filsys fs, filesystem_scan_visitor& visitor);

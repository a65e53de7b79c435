// Rewriting a quota inode whole through libext2fs' file interface: the library allocates the
// blocks that a write past the inode's blocks needs and frees those past its new size,
// keeping the block bitmap, the group and superblock counts, the extent tree and the inode's
// size and block count; nothing else of the filesystem changes.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstddef>
#include <cstdint>

// 0 when the filesystem has the free blocks that the inode needs to hold `size` bytes,
// with room for its extent tree to grow; EXT2_ET_BLOCK_ALLOC_FAIL otherwise.
errcode_t check_room_for_inode_size(ext2_filsys fs, ext2_ino_t inode, std::uint64_t size);

// Writes all of the bytes at `position` of the inode, allocating blocks as needed.
errcode_t write_inode_bytes(ext2_filsys fs, ext2_ino_t inode, const unsigned char* bytes,
                            std::size_t size, std::uint64_t position);

// Sets the inode's size, frees the blocks past it, writes the inode, then the bitmaps, the
// group descriptors and the superblock, and flushes the device.
errcode_t finish_inode_rewrite(ext2_filsys fs, ext2_ino_t inode, std::uint64_t size);

// After a failed write: writes the inode as the writes left it (every block it holds
// recorded), then the bitmaps, the group descriptors and the superblock.
errcode_t abandon_inode_rewrite(ext2_filsys fs);

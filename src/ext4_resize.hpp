// Rewriting a quota inode whole through libext2fs' file interface: the library allocates the
// blocks that a write past the inode's blocks needs and frees those past its new size,
// keeping the block bitmap, the group and superblock counts, the extent tree and the inode's
// size and block count; nothing else of the filesystem changes. Its writes reach the device
// only at the end, in a crash-safe order.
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

// Sets the inode's size and frees the blocks past it; then writes everything in the order
// that no crash can turn against the filesystem (ext4_held_writes.hpp holds the library's
// writes until then): the blocks gained marked in use (bitmaps, group descriptors,
// superblocks), the data, the inode's map and the inode, the blocks given up marked free,
// the device flushed after each step.
errcode_t finish_inode_rewrite(ext2_filsys fs, ext2_ino_t inode, std::uint64_t size);

// After a failed write: writes the inode as the writes left it (every block it holds
// recorded), in the same order.
errcode_t abandon_inode_rewrite(ext2_filsys fs, ext2_ino_t inode);

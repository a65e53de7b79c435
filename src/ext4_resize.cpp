// A quota inode written whole through ext2fs_file_*: one file handle from the first write
// to the new size, so that the library buffers each filesystem block once.
#include "ext4_resize.hpp"

#include <algorithm>

namespace {

ext2_file_t open_file = nullptr;

errcode_t load_block_bitmap(ext2_filsys fs) {
    if (fs->block_map != nullptr) return 0;
    return ext2fs_read_block_bitmap(fs);
}

errcode_t open_inode_file(ext2_filsys fs, ext2_ino_t inode) {
    if (open_file != nullptr) return 0;
    if (const errcode_t code = load_block_bitmap(fs)) return code;
    return ext2fs_file_open(fs, inode, EXT2_FILE_WRITE, &open_file);
}

}  // namespace

errcode_t check_room_for_inode_size(ext2_filsys fs, ext2_ino_t inode, std::uint64_t size) {
    ext2_inode read{};
    if (const errcode_t code = ext2fs_read_inode(fs, inode, &read)) return code;
    const std::uint64_t block_size = fs->blocksize;
    const std::uint64_t wanted = (size + block_size - 1) / block_size;
    std::uint64_t missing = 0;
    for (std::uint64_t logical = 0; logical < wanted; ++logical) {
        blk64_t physical = 0;
        if (const errcode_t code =
                ext2fs_bmap2(fs, inode, &read, nullptr, 0, logical, nullptr, &physical))
            return code;
        if (physical == 0) ++missing;
    }
    if (missing == 0) return 0;
    // A new extent per new block at worst is far more than the allocator makes; one leaf
    // block per a few dozen new blocks, and a new level, are plenty.
    const std::uint64_t extent_tree = 2 + missing / 32;
    return ext2fs_free_blocks_count(fs->super) >= missing + extent_tree ? 0
                                                                        : EXT2_ET_BLOCK_ALLOC_FAIL;
}

errcode_t write_inode_bytes(ext2_filsys fs, ext2_ino_t inode, const unsigned char* bytes,
                            std::size_t size, std::uint64_t position) {
    if (const errcode_t code = open_inode_file(fs, inode)) return code;
    if (const errcode_t code = ext2fs_file_llseek(open_file, position, EXT2_SEEK_SET, nullptr))
        return code;
    for (std::size_t done = 0; done < size;) {
        const unsigned int piece =
            static_cast<unsigned int>(std::min<std::size_t>(size - done, 1u << 20));
        unsigned int written = 0;
        if (const errcode_t code = ext2fs_file_write(open_file, bytes + done, piece, &written))
            return code;
        if (written == 0) return EXT2_ET_SHORT_WRITE;
        done += written;
    }
    return 0;
}

namespace {

// The inode's last buffered block and the inode itself, then the bitmaps, the group
// descriptors and the superblock with their new counts (only when a block changed hands).
errcode_t close_and_flush(ext2_filsys fs, errcode_t code) {
    if (open_file != nullptr) {
        const errcode_t closed = ext2fs_file_close(open_file);
        open_file = nullptr;
        if (code == 0) code = closed;
    }
    if ((fs->flags & EXT2_FLAG_DIRTY) != 0) {
        const errcode_t flushed = ext2fs_flush(fs);
        if (code == 0) code = flushed;
    }
    const errcode_t synced = io_channel_flush(fs->io);
    return code != 0 ? code : synced;
}

}  // namespace

namespace {

// The blocks mapped past `size` go. ext2fs_file_set_size2 frees only those past the old size
// field, and a cut size field leaves blocks mapped past it that the new size may not reach.
errcode_t free_blocks_past(ext2_filsys fs, ext2_ino_t inode, std::uint64_t size) {
    const std::uint64_t block_size = fs->blocksize;
    const blk64_t first_past = (size + block_size - 1) / block_size;
    return ext2fs_punch(fs, inode, ext2fs_file_get_inode(open_file), nullptr, first_past,
                        ~blk64_t{0});
}

}  // namespace

errcode_t finish_inode_rewrite(ext2_filsys fs, ext2_ino_t inode, std::uint64_t size) {
    errcode_t code = open_inode_file(fs, inode);
    if (code == 0) code = ext2fs_file_set_size2(open_file, size);
    if (code == 0) code = free_blocks_past(fs, inode, size);
    return close_and_flush(fs, code);
}

errcode_t abandon_inode_rewrite(ext2_filsys fs) { return close_and_flush(fs, 0); }

// A quota inode written whole through ext2fs_file_*: one file handle from the first write
// to the new size, so that the library buffers each filesystem block once, its writes held
// (ext4_held_writes.hpp) until the end puts them on the image in a crash-safe order.
#include "ext4_resize.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "ext4_held_writes.hpp"

namespace {

ext2_file_t open_file = nullptr;

// The blocks of the inode, each list ascending: its data, and its map's own (extent tree or
// indirect blocks).
struct inode_blocks {
    std::vector<blk64_t> data, map;
};
inode_blocks blocks_before;  // as the rewrite found them

int note_block(ext2_filsys, blk64_t* block, e2_blkcnt_t count, blk64_t, int, void* blocks) {
    auto& b = *static_cast<inode_blocks*>(blocks);
    (count < 0 ? b.map : b.data).push_back(*block);
    return 0;
}

errcode_t list_inode_blocks(ext2_filsys fs, ext2_ino_t inode, inode_blocks& blocks) {
    blocks = {};
    const errcode_t code =
        ext2fs_block_iterate3(fs, inode, BLOCK_FLAG_READ_ONLY, nullptr, note_block, &blocks);
    std::sort(blocks.data.begin(), blocks.data.end());
    std::sort(blocks.map.begin(), blocks.map.end());
    return code;
}

bool among(const std::vector<blk64_t>& blocks, blk64_t block) {
    return std::binary_search(blocks.begin(), blocks.end(), block);
}

// The clusters (the blocks, without bigalloc) that the inode holds, ascending.
std::vector<blk64_t> clusters_of(ext2_filsys fs, const inode_blocks& blocks) {
    std::vector<blk64_t> clusters;
    for (const auto* list : {&blocks.data, &blocks.map})
        for (const blk64_t b : *list) clusters.push_back(EXT2FS_B2C(fs, b));
    std::sort(clusters.begin(), clusters.end());
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
    return clusters;
}

std::vector<blk64_t> clusters_only_in(const std::vector<blk64_t>& these,
                                      const std::vector<blk64_t>& not_those) {
    std::vector<blk64_t> only;
    std::set_difference(these.begin(), these.end(), not_those.begin(), not_those.end(),
                        std::back_inserter(only));
    return only;
}

bool in_inode_table(ext2_filsys fs, blk64_t block) {
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        const blk64_t first = ext2fs_inode_table_loc(fs, g);
        if (block >= first && block < first + fs->inode_blocks_per_group) return true;
    }
    return false;
}

errcode_t load_block_bitmap(ext2_filsys fs) {
    if (fs->block_map != nullptr) return 0;
    return ext2fs_read_block_bitmap(fs);
}

// A rewrite cut short between the blocks of the inode's map and the inode leaves its block
// count off, and the library counts from it: the rewrite starts from the count that the map
// gives (every cluster it names, its own included), so that it ends with the right one.
errcode_t count_blocks_from_map(ext2_filsys fs, ext2_ino_t number) {
    ext2_inode inode{};
    if (const errcode_t code = ext2fs_read_inode(fs, number, &inode)) return code;
    ext2_inode counted = inode;
    // Counted in clusters: the library multiplies by their size.
    const blk64_t clusters = clusters_of(fs, blocks_before).size();
    if (const errcode_t code = ext2fs_iblk_set(fs, &counted, clusters)) return code;
    if (std::memcmp(&counted, &inode, sizeof inode) == 0) return 0;
    return ext2fs_write_inode(fs, number, &counted);
}

// The first write of a rewrite: the library's writes are held from here on, but for the
// inode's own data blocks, which are written in place.
errcode_t open_inode_file(ext2_filsys fs, ext2_ino_t inode) {
    if (open_file != nullptr) return 0;
    if (const errcode_t code = load_block_bitmap(fs)) return code;
    if (const errcode_t code = list_inode_blocks(fs, inode, blocks_before)) return code;
    start_holding(fs, [](blk64_t block) { return among(blocks_before.data, block); });
    errcode_t code = count_blocks_from_map(fs, inode);
    if (code == 0) code = ext2fs_file_open(fs, inode, EXT2_FILE_WRITE, &open_file);
    if (code != 0) {
        // Nothing of the rewrite has begun: the held inode goes with it.
        stop_holding(fs);
        open_file = nullptr;
    }
    return code;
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

errcode_t flush_allocation(ext2_filsys fs) {
    const errcode_t code = ext2fs_flush(fs);
    return code != 0 ? code : io_channel_flush(fs->io);
}

// The held writes of a rewrite in the order that no crash can turn into a block that the
// inode maps and the bitmap calls free: the blocks it gains marked in use (the ones it gives
// up still marked too), then its data and the new blocks of its map, then the blocks of its
// map that it keeps, then the inode, then the blocks it gave up marked free; a flush of the
// device after each step. A crash between the steps leaks at worst the blocks gained or
// given up, which e2fsck frees.
errcode_t write_in_safe_order(ext2_filsys fs, ext2_ino_t inode) {
    start_holding(fs, [](blk64_t) { return true; });
    inode_blocks after;
    if (const errcode_t code = list_inode_blocks(fs, inode, after)) return code;
    const std::vector<blk64_t> old_clusters = clusters_of(fs, blocks_before);
    const std::vector<blk64_t> new_clusters = clusters_of(fs, after);
    const std::vector<blk64_t> freed = clusters_only_in(old_clusters, new_clusters);
    if (!clusters_only_in(new_clusters, old_clusters).empty()) {
        for (const blk64_t c : freed) ext2fs_block_alloc_stats2(fs, EXT2FS_C2B(fs, c), +1);
        const errcode_t code = flush_allocation(fs);
        for (const blk64_t c : freed) ext2fs_block_alloc_stats2(fs, EXT2FS_C2B(fs, c), -1);
        if (code != 0) return code;
    }
    const auto old_map = [](blk64_t b) { return among(blocks_before.map, b); };
    const block_test steps[] = {
        [&](blk64_t b) { return !old_map(b) && !in_inode_table(fs, b); },
        [&](blk64_t b) { return old_map(b) && among(after.map, b); },
        [&](blk64_t b) { return in_inode_table(fs, b); },
        [](blk64_t) { return true; },
    };
    for (const block_test& step : steps)
        if (const errcode_t code = write_held(fs, step)) return code;
    if ((fs->flags & EXT2_FLAG_DIRTY) != 0) return flush_allocation(fs);
    return 0;
}

// The inode's last buffered block and the inode itself, in the library's memory, then
// everything written in the safe order (only when a block changed hands does the allocation
// change).
errcode_t close_and_flush(ext2_filsys fs, ext2_ino_t inode, errcode_t code) {
    if (open_file != nullptr) {
        const errcode_t closed = ext2fs_file_close(open_file);
        open_file = nullptr;
        if (code == 0) code = closed;
        const errcode_t written = write_in_safe_order(fs, inode);
        stop_holding(fs);
        if (code == 0) code = written;
    } else if ((fs->flags & EXT2_FLAG_DIRTY) != 0) {
        const errcode_t flushed = ext2fs_flush(fs);
        if (code == 0) code = flushed;
    }
    const errcode_t synced = io_channel_flush(fs->io);
    return code != 0 ? code : synced;
}

}  // namespace

namespace {

// The blocks mapped past `size` go. ext2fs_file_set_size2 frees only those past the old size
// field, and a cut size field (or a rewrite cut short between the inode's map and the inode)
// leaves blocks mapped past it that the new size may not reach.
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
    return close_and_flush(fs, inode, code);
}

errcode_t abandon_inode_rewrite(ext2_filsys fs, ext2_ino_t inode) {
    return close_and_flush(fs, inode, 0);
}

// The fuzz target's -t mode: a small ext4 image that mke2fs made once, its superblock and
// user quota inode damaged by the input's byte flips, opened as -t user opens it, and a
// command session run against it. Whatever the flips did, no byte of the image may change
// outside the blocks that are the quota inode's own: data blocks that its map names once,
// inside the filesystem, marked in use, holding no metadata. That set is worked out here with
// libext2fs' own walks of the damaged image, apart from the tool's, and an open that the tool
// refused must leave the image as it was.
#include "image_mode.hpp"

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "command_loop.hpp"
#include "ext4_image.hpp"
#include "quota_layout.hpp"
#include "session.hpp"
#include "source_open.hpp"

namespace {

[[noreturn]] void image_finding(const char* what) {
    std::fprintf(stderr, "fuzz_session -t: %s\n", what);
    std::abort();
}

int memory_image(const std::string& bytes) {
    const int fd = memfd_create("image", 0);
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    return fd;
}

std::string image_bytes(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (pread(fd, bytes.data(), bytes.size(), 0) != size) std::abort();
    return bytes;
}

std::string path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The clean image, and where the user quota inode lies in it.
struct clean_image {
    std::string bytes;
    std::size_t inode_at = 0, inode_size = 0;
};

const clean_image& clean() {
    static const clean_image made = [] {
        clean_image c;
        char path[] = "/tmp/fuzz-image-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) std::abort();
        close(fd);
        // 1 KiB blocks, a journal, quota; no checksums, so that a flip is read as it is, and
        // no multiple-mount protection, whose read-write open waits 11 seconds.
        const std::string command = std::string("PATH=$PATH:/sbin:/usr/sbin mke2fs -q -F -t ext4 ") +
                                    "-b 1024 -N 32 -J size=1 -O quota,^metadata_csum " + path +
                                    " 3M >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) image_finding("mke2fs could not make the image");
        ext2_filsys fs = nullptr;
        if (ext2fs_open(path, 0, 0, 0, unix_io_manager, &fs) != 0) std::abort();
        c.inode_size = EXT2_INODE_SIZE(fs->super);
        c.inode_at = static_cast<std::size_t>(ext2fs_inode_table_loc(fs, 0) * fs->blocksize +
                                              (EXT4_USR_QUOTA_INO - 1) * c.inode_size);
        ext2fs_free(fs);
        const int image = open(path, O_RDONLY);
        c.bytes = image_bytes(image);
        close(image);
        unlink(path);
        return c;
    }();
    return made;
}

constexpr std::size_t superblock_at = 1024, superblock_size = 1024;
constexpr std::size_t incompat_at = superblock_at + 0x60;

// A count byte, then that many of: a 16-bit little-endian place among the superblock's bytes
// and then the inode's, and a byte to XOR in. The protection feature stays off.
std::string damaged(std::string_view& input) {
    const clean_image& c = clean();
    std::string bytes = c.bytes;
    std::size_t flips = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
    input.remove_prefix(input.empty() ? 0 : 1);
    for (; flips > 0 && input.size() >= 3; --flips, input.remove_prefix(3)) {
        const std::size_t place = (static_cast<unsigned char>(input[0]) |
                                   static_cast<std::size_t>(static_cast<unsigned char>(input[1])) << 8) %
                                  (superblock_size + c.inode_size);
        const std::size_t at = place < superblock_size ? superblock_at + place
                                                       : c.inode_at + place - superblock_size;
        bytes[at] = static_cast<char>(bytes[at] ^ input[2]);
    }
    bytes[incompat_at + 1] = static_cast<char>(bytes[incompat_at + 1] & ~(EXT4_FEATURE_INCOMPAT_MMP >> 8));
    return bytes;
}

int count_data_block(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* data) {
    auto& named = *static_cast<std::map<blk64_t, int>*>(data);
    if (++named[*block] > 1 << 20) return BLOCK_ABORT;
    return 0;
}

int note_block(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* data) {
    static_cast<std::set<blk64_t>*>(data)->insert(*block);
    return 0;
}

// Whether `block` may change: a data block of the user quota inode, as the library maps the
// damaged image, that no rule of the quota inode's own blocks forbids.
class own_blocks {
public:
    explicit own_blocks(const std::string& bytes) {
        const int fd = memory_image(bytes);
        const std::string path = path_of(fd);
        if (ext2fs_open(path.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs_) != 0) {
            fs_ = nullptr;
            close(fd);
            return;
        }
        close(fd);  // the library holds its own descriptor
        ext2_inode inode{};
        if (fs_->super->s_usr_quota_inum != EXT4_USR_QUOTA_INO ||
            ext2fs_read_inode(fs_, EXT4_USR_QUOTA_INO, &inode) != 0 ||
            !LINUX_S_ISREG(inode.i_mode) || ext2fs_read_block_bitmap(fs_) != 0)
            return;
        ext2fs_block_iterate3(fs_, EXT4_USR_QUOTA_INO, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY,
                              nullptr, count_data_block, &named_);
        ext2fs_block_iterate3(fs_, EXT4_USR_QUOTA_INO, BLOCK_FLAG_READ_ONLY, nullptr, note_block,
                              &mapped_);
        collect_metadata();
        usable_ = true;
    }
    ~own_blocks() {
        if (fs_ != nullptr) ext2fs_free(fs_);
    }
    unsigned block_size() const { return fs_ != nullptr ? fs_->blocksize : 1024; }

    bool may_change(blk64_t block) const {
        if (!usable_) return false;
        const auto it = named_.find(block);
        return it != named_.end() && it->second == 1 && block >= fs_->super->s_first_data_block &&
               block < ext2fs_blocks_count(fs_->super) && metadata_.count(block) == 0 &&
               ext2fs_test_block_bitmap2(fs_->block_map, block) != 0;
    }

    // After a rewrite (repair, restore, a set that adds an entry), libext2fs may also have
    // written what keeps the inode's blocks: the blocks that the inode maps now, its extent
    // tree among them, the inode table block that holds it, and the allocation metadata
    // (superblocks, group descriptors, block bitmaps). Never an inode bitmap, another
    // inode's block or the journal.
    bool may_change_in_rewrite(blk64_t block) const {
        if (!usable_) return false;
        if (block == quota_inode_block()) return true;
        if (allocation_.count(block) != 0) return true;
        return mapped_.count(block) != 0 && block >= fs_->super->s_first_data_block &&
               block < ext2fs_blocks_count(fs_->super) && metadata_.count(block) == 0;
    }

    // A block that is free, inside the filesystem and no metadata. One that is free before a
    // rewriting session and after it may have been the inode's for a while: a set grows the
    // file and a later repair writes a smaller one, giving the blocks past its end back.
    bool free_data_block(blk64_t block) const {
        return usable_ && block >= fs_->super->s_first_data_block &&
               block < ext2fs_blocks_count(fs_->super) && metadata_.count(block) == 0 &&
               ext2fs_test_block_bitmap2(fs_->block_map, block) == 0;
    }

private:
    blk64_t quota_inode_block() const {
        const dgrp_t group = (EXT4_USR_QUOTA_INO - 1) / fs_->super->s_inodes_per_group;
        const std::uint64_t index = (EXT4_USR_QUOTA_INO - 1) % fs_->super->s_inodes_per_group;
        return ext2fs_inode_table_loc(fs_, group) + index * EXT2_INODE_SIZE(fs_->super) / fs_->blocksize;
    }
    void add(blk64_t first, blk64_t count) {
        for (blk64_t b = 0; b < count && metadata_.size() < (1u << 22); ++b) metadata_.insert(first + b);
    }
    void collect_metadata() {
        for (dgrp_t g = 0; g < fs_->group_desc_count; ++g) {
            blk64_t super = 0, old_desc = 0, new_desc = 0;
            blk_t used = 0;
            ext2fs_super_and_bgd_loc2(fs_, g, &super, &old_desc, &new_desc, &used);
            if (ext2fs_bg_has_super(fs_, g)) add(super, 1), allocation_.insert(super);
            if (old_desc != 0) {
                add(old_desc, fs_->desc_blocks + fs_->super->s_reserved_gdt_blocks);
                for (blk64_t b = 0; b < fs_->desc_blocks; ++b) allocation_.insert(old_desc + b);
            }
            if (new_desc != 0) add(new_desc, 1), allocation_.insert(new_desc);
            add(ext2fs_block_bitmap_loc(fs_, g), 1);
            allocation_.insert(ext2fs_block_bitmap_loc(fs_, g));
            add(ext2fs_inode_bitmap_loc(fs_, g), 1);
            add(ext2fs_inode_table_loc(fs_, g), fs_->inode_blocks_per_group);
        }
        ext2_super_block& sb = *fs_->super;
        if (ext2fs_has_feature_journal(&sb) && sb.s_journal_inum != 0 &&
            sb.s_journal_inum <= sb.s_inodes_count)
            ext2fs_block_iterate3(fs_, sb.s_journal_inum, BLOCK_FLAG_READ_ONLY, nullptr, note_block,
                                  &metadata_);
    }

    ext2_filsys fs_ = nullptr;
    bool usable_ = false;
    std::map<blk64_t, int> named_;
    std::set<blk64_t> metadata_, mapped_, allocation_;
};

// Whether a line of the session rewrites the quota inode, or may grow it.
bool rewrites_the_inode(std::string_view input) {
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t end = std::min(input.find('\n', at), input.size());
        const std::string_view line = input.substr(at, end - at);
        for (std::string_view word : {"repair ", "restore ", "set "})
            if (line.starts_with(word)) return true;
        at = end + 1;
    }
    return false;
}

void run_loop_on(session& s, std::string_view input) {
    const int in = memfd_create("session", 0);
    if (in < 0 || write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        lseek(in, 0, SEEK_SET) != 0 || dup2(in, STDIN_FILENO) < 0)
        std::abort();
    close(in);
    run(s);
    std::fflush(stdout);
}

}  // namespace

void prepare_image_mode() { clean(); }

// Lifts the soft limit on file sizes to the image's size for as long as it lives: the image
// is written where it lies, and a new file (a backup of a quota inode that claims a size of
// gigabytes, holes all) still meets a cap instead of filling the memory.
class file_sizes_capped_at_the_image {
public:
    file_sizes_capped_at_the_image() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lifted = saved_;
        lifted.rlim_cur = std::min<rlim_t>(
            lifted.rlim_max, std::max<rlim_t>(saved_.rlim_cur, clean().bytes.size()));
        setrlimit(RLIMIT_FSIZE, &lifted);
    }
    ~file_sizes_capped_at_the_image() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

void fuzz_image_session(bool read_only, std::string_view& input) {
    const file_sizes_capped_at_the_image capped;
    const std::string before = damaged(input);
    const int fd = memory_image(before);
    source_open_result opened = open_quota_source(path_of(fd).c_str(), &user_quota, read_only);
    const std::string refused = opened.failure;
    if (opened.ok()) {
        session s{*opened.source, read_only, &user_quota};
        run_loop_on(s, input);
        opened.source->close();
    }
    const std::string after = image_bytes(fd);
    close(fd);
    if (after.size() != before.size()) image_finding("the image changed its size");
    if (after == before) return;
    if (read_only || !refused.empty()) image_finding("a refused or read-only open changed the image");
    const own_blocks own(before);
    const bool rewrote = rewrites_the_inode(input);
    const own_blocks own_after(rewrote ? after : before);
    const std::size_t block = own.block_size();
    for (std::size_t at = 0; at < after.size(); at += block) {
        if (after.compare(at, block, before, at, block) == 0 || own.may_change(at / block))
            continue;
        if (rewrote && (own_after.may_change_in_rewrite(at / block) ||
                        (own.free_data_block(at / block) && own_after.free_data_block(at / block))))
            continue;
        image_finding("a write landed outside the quota inode's own blocks");
    }
}

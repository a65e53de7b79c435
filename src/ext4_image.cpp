// A quota inode of an unmounted ext2/3/4 filesystem as the quota file. libext2fs maps each
// block of the inode to its physical block, however the inode's blocks lie, and its I/O
// channel reads and writes that block; the inode's size is the end of the file, and holes
// read as zeros. A write that would grow the inode, or fill one of its holes (which would
// allocate a block), is refused, and nothing else of the filesystem is written. Only a
// rewrite of the whole file (repair, restore, set adding blocks) changes the inode's blocks,
// through libext2fs' file interface (ext4_resize.cpp), which then writes the bitmaps, group
// descriptors and superblocks with their new counts; the inode is read again after it.
#include "ext4_image.hpp"

// com_err's header declares its functions without C linkage for C++.
extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ext4_resize.hpp"
#include "output.hpp"
#include "quota_file.hpp"
#include "quota_file_rewrite.hpp"
#include "quota_layout.hpp"

// The superblock field that names each type's quota inode.
struct quota_inode_kind {
    const quota_type& type;
    __u32 ext2_super_block::*inode;
};

namespace {

constexpr quota_inode_kind quota_inode_kinds[] = {
    {user_quota, &ext2_super_block::s_usr_quota_inum},
    {group_quota, &ext2_super_block::s_grp_quota_inum},
    {project_quota, &ext2_super_block::s_prj_quota_inum},
};

// Failures of this backend's own, beside the platform's errno values and libext2fs' codes
// (both positive).
constexpr errcode_t past_inode_end = -1;
constexpr errcode_t hole_in_inode = -2;

const char* describe_failure(int err) {
    switch (err) {
        case past_inode_end: return "past the end of the quota inode";
        case hole_in_inode: return "hole in the quota inode";
        default: return error_message(err);
    }
}

ext2_filsys filesystem = nullptr;
ext2_ino_t quota_inode_number = 0;
ext2_inode quota_inode{};  // as read at the open and after each rewrite
std::uint64_t inode_size = 0;
bool opened_read_only = true;
// One filesystem block on its way between the device and a caller's bytes.
unsigned char block_buffer[EXT2_MAX_BLOCK_SIZE];

// Fails a backend call with a library code. Every code libext2fs returns (an errno value,
// or one of its own from 2133571328 up) fits an int; anything else is reported as EIO.
ssize_t fail_with(errcode_t code) {
    const bool own = code == past_inode_end || code == hole_in_inode;
    errno = own || (code > 0 && code <= INT_MAX) ? static_cast<int>(code) : EIO;
    return -1;
}

// A count of bytes done, or the failure when none were.
ssize_t done_or_failed(std::size_t done, errcode_t code) {
    if (done == 0 && code != 0) return fail_with(code);
    return static_cast<ssize_t>(done);
}

// The bytes of the inode from `position`, at most `size` of them and never past its end.
std::size_t bytes_inside(std::size_t size, std::uint64_t position) {
    if (position >= inode_size) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(
        {size, inode_size - position, std::numeric_limits<ssize_t>::max()}));
}

// Where a logical block of the inode lies: 0 for a hole or an unwritten extent, which read
// as zeros.
errcode_t map_block(blk64_t logical, blk64_t& physical) {
    int flags = 0;
    physical = 0;
    const errcode_t code = ext2fs_bmap2(filesystem, quota_inode_number, &quota_inode, nullptr, 0,
                                        logical, &flags, &physical);
    if ((flags & BMAP_RET_UNINIT) != 0) physical = 0;
    return code;
}

// The part of one filesystem block that a transfer from `position` of `count` bytes covers.
struct block_part {
    blk64_t logical;
    std::size_t start, size;  // inside the block
};

block_part part_at(std::uint64_t position, std::size_t count) {
    const unsigned block_size = filesystem->blocksize;
    const std::size_t start = static_cast<std::size_t>(position % block_size);
    return {position / block_size, start, std::min<std::size_t>(count, block_size - start)};
}

ssize_t read_inode(void* buffer, std::size_t size, std::int64_t position) {
    if (position < 0) return fail_with(EINVAL);
    auto* out = static_cast<unsigned char*>(buffer);
    const auto start = static_cast<std::uint64_t>(position);
    const std::size_t count = bytes_inside(size, start);
    std::size_t done = 0;
    while (done < count) {
        const block_part part = part_at(start + done, count - done);
        blk64_t physical = 0;
        errcode_t code = map_block(part.logical, physical);
        if (code == 0 && physical != 0)
            code = io_channel_read_blk64(filesystem->io, physical, 1, block_buffer);
        if (code != 0) return done_or_failed(done, code);
        if (physical == 0)
            std::memset(out + done, 0, part.size);
        else
            std::memcpy(out + done, block_buffer + part.start, part.size);
        done += part.size;
    }
    return static_cast<ssize_t>(done);
}

// 0 when every block under the bytes is allocated and written: writing into a hole or an
// unwritten extent would change the inode's block map.
errcode_t check_blocks_are_written(std::uint64_t position, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
        const block_part part = part_at(position + done, count - done);
        blk64_t physical = 0;
        const errcode_t code = map_block(part.logical, physical);
        if (code != 0) return code;
        if (physical == 0) return hole_in_inode;
        done += part.size;
    }
    return 0;
}

// All of the bytes or none, whenever that can be known before the first block is written: a
// write that would reach past the inode's end or into one of its holes is refused whole. Each
// block is read, patched and written straight to the device (the channel keeps no cache), so
// a failing device fails this write and leaves no patched copy in memory.
ssize_t write_inode(const void* bytes, std::size_t size, std::int64_t position) {
    if (opened_read_only) return fail_with(EBADF);  // as a read-only descriptor answers
    if (position < 0) return fail_with(EINVAL);
    const auto start = static_cast<std::uint64_t>(position);
    if (start > inode_size || size > inode_size - start) return fail_with(past_inode_end);
    const auto* in = static_cast<const unsigned char*>(bytes);
    const std::size_t count = bytes_inside(size, start);
    const errcode_t checked = check_blocks_are_written(start, count);
    if (checked != 0) return fail_with(checked);
    std::size_t done = 0;
    while (done < count) {
        const block_part part = part_at(start + done, count - done);
        blk64_t physical = 0;
        errcode_t code = map_block(part.logical, physical);
        if (code == 0) code = io_channel_read_blk64(filesystem->io, physical, 1, block_buffer);
        if (code == 0) {
            std::memcpy(block_buffer + part.start, in + done, part.size);
            code = io_channel_write_blk64(filesystem->io, physical, 1, block_buffer);
        }
        if (code != 0) return done_or_failed(done, code);
        done += part.size;
    }
    return static_cast<ssize_t>(done);
}

std::int64_t size_of_inode() { return static_cast<std::int64_t>(inode_size); }

constexpr quota_file_backend inode_backend{read_inode, write_inode, size_of_inode,
                                           describe_failure};

// Rewriting the inode whole (repair, restore) grows and shrinks it through libext2fs; its
// block map and size are then read again, for every command after it.
int error_number(errcode_t code) {
    return code >= 0 && code <= INT_MAX ? static_cast<int>(code) : EIO;
}

int reread_quota_inode(errcode_t code) {
    const errcode_t read = ext2fs_read_inode(filesystem, quota_inode_number, &quota_inode);
    if (read == 0) inode_size = EXT2_I_SIZE(&quota_inode);
    return error_number(code != 0 ? code : read);
}

int reserve_inode(std::int64_t size) {
    if (size < 0) return EINVAL;
    return error_number(check_room_for_inode_size(filesystem, quota_inode_number,
                                                  static_cast<std::uint64_t>(size)));
}

int rewrite_inode(const unsigned char* bytes, std::size_t size, std::int64_t position) {
    if (position < 0) return EINVAL;
    return error_number(write_inode_bytes(filesystem, quota_inode_number, bytes, size,
                                          static_cast<std::uint64_t>(position)));
}

int finish_inode(std::int64_t size) {
    if (size < 0) return EINVAL;
    return reread_quota_inode(
        finish_inode_rewrite(filesystem, quota_inode_number, static_cast<std::uint64_t>(size)));
}

int abandon_inode() { return reread_quota_inode(abandon_inode_rewrite(filesystem)); }

constexpr quota_file_rewriter inode_rewriter{reserve_inode, rewrite_inode, finish_inode,
                                             abandon_inode};

// A read-write open of a mounted filesystem (or a device that something else holds, as swap
// or exclusively) is refused; a read-only one goes on with a warning, since the kernel may
// hold newer blocks than the image. True when it warned.
bool check_not_mounted(const char* image, bool read_only) {
    int flags = 0;
    const errcode_t code = ext2fs_check_if_mounted(image, &flags);
    if (code != 0)
        die(1, "Can't tell whether the filesystem is mounted: %s\n", error_message(code));
    if ((flags & (EXT2_MF_MOUNTED | EXT2_MF_BUSY | EXT2_MF_SWAP)) == 0) return false;
    if (!read_only)
        die(1, cant_open_format, "filesystem is mounted or in use (-r reads it anyway)");
    warn("filesystem is mounted or in use: what this shows may be stale\n");
    return true;
}

// A journal that waits for recovery may hold newer copies of the quota blocks, which its
// replay would write over a patch.
void check_journal(bool read_only, bool warned_already) {
    if (!ext2fs_has_feature_journal_needs_recovery(filesystem->super)) return;
    if (!read_only)
        die(1, cant_open_format, "filesystem's journal needs recovery (run e2fsck first)");
    if (!warned_already)
        warn("filesystem's journal needs recovery: what this shows may be stale\n");
}

// The library opens the image itself. A standard descriptor that the caller left closed must
// not become the image's (prompts would be written into it, or its bytes read as commands), so
// each closed one is held by /dev/null while the library opens. Returns the held ones' bits.
unsigned hold_closed_standard_descriptors() {
    unsigned held = 0;
    for (int d = STDIN_FILENO; d <= STDERR_FILENO; ++d) {
        if (::fcntl(d, F_GETFD) != -1 || errno != EBADF) continue;
        const int placeholder = ::open("/dev/null", O_RDWR);
        const int err = errno;
        if (placeholder != d)
            die(1, cant_open_format, std::strerror(placeholder < 0 ? err : EBADF));
        held |= 1u << d;
    }
    return held;
}

void release_standard_descriptors(unsigned held) {
    for (int d = STDIN_FILENO; d <= STDERR_FILENO; ++d)
        if ((held & (1u << d)) != 0) ::close(d);
}

// Ends the run when the open cannot go on, first putting the protection block of a filesystem
// opened for writing back to clean.
[[noreturn]] void fail_open(const char* why) {
    if (filesystem != nullptr && (filesystem->flags & EXT2_FLAG_RW) != 0)
        ext2fs_mmp_stop(filesystem);
    die(1, cant_open_format, why);
}

void open_filesystem(const char* image, bool read_only) {
    filesystem = nullptr;
    const unsigned held = hold_closed_standard_descriptors();
    const int flags = EXT2_FLAG_64BITS | (read_only ? 0 : EXT2_FLAG_RW);
    const errcode_t code = ext2fs_open2(image, nullptr, flags, 0, 0, unix_io_manager, &filesystem);
    release_standard_descriptors(held);
    if (code != 0) {
        filesystem = nullptr;
        fail_open(error_message(code));
    }
}

void read_quota_inode(const quota_inode_kind& kind) {
    quota_inode_number = filesystem->super->*kind.inode;
    if (quota_inode_number == 0)
        fail_open(format_text("filesystem has no %.*s quota inode",
                              static_cast<int>(kind.type.name.size()), kind.type.name.data())
                      .c_str());
    const errcode_t code = ext2fs_read_inode(filesystem, quota_inode_number, &quota_inode);
    if (code != 0) fail_open(error_message(code));
    inode_size = EXT2_I_SIZE(&quota_inode);
}

}  // namespace

const quota_inode_kind* find_quota_inode_kind(std::string_view type) {
    for (const quota_inode_kind& kind : quota_inode_kinds)
        if (kind.type.name == type) return &kind;
    return nullptr;
}

void open_image_quota_inode(const char* image, const quota_inode_kind& kind, bool read_only) {
    initialize_ext2_error_table();
    opened_read_only = read_only;
    const bool warned_mounted = check_not_mounted(image, read_only);
    // Everything is checked on a read-only open first: a read-write open of a filesystem with
    // multiple-mount protection already writes its protection block (and waits for it).
    open_filesystem(image, true);
    check_journal(read_only, warned_mounted);
    read_quota_inode(kind);
    if (!read_only) {
        ext2fs_free(filesystem);
        open_filesystem(image, false);
        read_quota_inode(kind);
    }
    // Every block straight from and to the device: what a command shows is what the device
    // holds, and a failing write fails its own command.
    const errcode_t code = io_channel_set_options(filesystem->io, "cache=off");
    if (code != 0) fail_open(error_message(code));
    use_quota_file_backend(&inode_backend);
    use_quota_file_rewriter(&inode_rewriter);
}

void close_image_quota_inode() {
    use_quota_file_backend(nullptr);
    use_quota_file_rewriter(nullptr);
    errcode_t code = 0;
    if (!opened_read_only) {
        // The device to its disk; then the multiple-mount protection block back to clean,
        // where the filesystem has one.
        code = io_channel_flush(filesystem->io);
        if (code == 0) code = ext2fs_mmp_stop(filesystem);
    }
    // Not ext2fs_close: it would write the superblock back to count the bytes written. A
    // rewrite that changed the inode's blocks has written the metadata already.
    ext2fs_free(filesystem);
    filesystem = nullptr;
    if (code != 0) die(1, "Can't write the image: %s\n", error_message(code));
}

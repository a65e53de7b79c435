// A quota inode of an unmounted ext2/3/4 filesystem as the quota file. Reads and writes go
// through libext2fs' file calls, which map each byte of the inode to its physical block
// however the inode's blocks lie; the inode's size is the end of the file. Nothing else of
// the filesystem is ever written: a write that would grow the inode, or fill one of its holes
// (which would allocate a block), is refused, and the superblock is never written back.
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

#include "output.hpp"
#include "quota_file.hpp"

// The superblock field that names each type's quota inode.
struct quota_inode_kind {
    std::string_view type;
    __u32 ext2_super_block::*inode;
};

namespace {

constexpr quota_inode_kind quota_inode_kinds[] = {
    {"user", &ext2_super_block::s_usr_quota_inum},
    {"group", &ext2_super_block::s_grp_quota_inum},
    {"project", &ext2_super_block::s_prj_quota_inum},
};

// Failures of this backend's own, beside the platform's errno values and libext2fs' codes
// (both positive).
constexpr int past_inode_end = -1;
constexpr int hole_in_inode = -2;

const char* describe_failure(int err) {
    switch (err) {
        case past_inode_end: return "past the end of the quota inode";
        case hole_in_inode: return "hole in the quota inode";
        default: return error_message(err);
    }
}

// The largest count one call hands the library, whose counts are unsigned int.
constexpr std::size_t largest_transfer = 1u << 30;

ext2_filsys filesystem = nullptr;
ext2_file_t quota_inode = nullptr;
bool opened_read_only = true;
std::uint64_t inode_size = 0;  // fixed for the run: no write changes it

// Fails a backend call with a library code. Every code libext2fs returns (an errno value,
// or one of its own from 2133571328 up) fits an int; anything else is reported as EIO.
ssize_t fail_with(errcode_t code) {
    errno = code > 0 && code <= INT_MAX ? static_cast<int>(code) : EIO;
    return -1;
}

ssize_t fail_with_own(int err) {
    errno = err;
    return -1;
}

// The bytes of the inode from `position`, at most `size` of them and never past its end.
std::size_t bytes_inside(std::size_t size, std::uint64_t position) {
    if (position >= inode_size) return 0;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>({size, inode_size - position, largest_transfer}));
}

// 0 when every filesystem block under `count` bytes from `position` is allocated and
// written; a write into a hole or an unwritten extent would change the inode's block map.
errcode_t check_blocks_are_written(std::uint64_t position, std::size_t count) {
    const blk64_t first = position / filesystem->blocksize;
    const blk64_t last = (position + count - 1) / filesystem->blocksize;
    for (blk64_t logical = first; logical <= last; ++logical) {
        blk64_t physical = 0;
        int flags = 0;
        const errcode_t code =
            ext2fs_bmap2(filesystem, ext2fs_file_get_inode_num(quota_inode),
                         ext2fs_file_get_inode(quota_inode), nullptr, 0, logical, &flags,
                         &physical);
        if (code != 0) return code;
        if (physical == 0 || (flags & BMAP_RET_UNINIT) != 0) return hole_in_inode;
    }
    return 0;
}

ssize_t read_inode(void* buffer, std::size_t size, std::int64_t position) {
    if (position < 0) return fail_with_own(EINVAL);
    const std::size_t count = bytes_inside(size, static_cast<std::uint64_t>(position));
    if (count == 0) return 0;
    errcode_t code = ext2fs_file_llseek(quota_inode, static_cast<__u64>(position),
                                        EXT2_SEEK_SET, nullptr);
    unsigned int got = 0;
    if (code == 0)
        code = ext2fs_file_read(quota_inode, buffer, static_cast<unsigned int>(count), &got);
    if (code != 0) return fail_with(code);
    return got;
}

// All of the bytes or none: a write that would reach past the inode's end is refused whole.
// The block goes to the image before the call returns, so a failing device fails this write.
ssize_t write_inode(const void* bytes, std::size_t size, std::int64_t position) {
    if (opened_read_only) return fail_with_own(EBADF);  // as a read-only descriptor answers
    if (position < 0) return fail_with_own(EINVAL);
    const auto start = static_cast<std::uint64_t>(position);
    if (start > inode_size || size > inode_size - start) return fail_with_own(past_inode_end);
    const std::size_t count = bytes_inside(size, start);
    if (count == 0) return 0;
    errcode_t code = check_blocks_are_written(start, count);
    if (code == hole_in_inode) return fail_with_own(hole_in_inode);
    if (code == 0) code = ext2fs_file_llseek(quota_inode, start, EXT2_SEEK_SET, nullptr);
    unsigned int written = 0;
    if (code == 0)
        code = ext2fs_file_write(quota_inode, bytes, static_cast<unsigned int>(count), &written);
    if (code == 0) code = ext2fs_file_flush(quota_inode);
    if (code != 0) return fail_with(code);
    return written;
}

std::int64_t size_of_inode() { return static_cast<std::int64_t>(inode_size); }

constexpr quota_file_backend inode_backend{read_inode, write_inode, size_of_inode,
                                           describe_failure};

// A read-write open of a mounted filesystem is refused; a read-only one goes on with a
// warning, since the kernel may hold newer blocks than the image. True when it warned.
bool check_not_mounted(const char* image, bool read_only) {
    int flags = 0;
    const errcode_t code = ext2fs_check_if_mounted(image, &flags);
    if (code != 0) die(1, "Can't tell whether the filesystem is mounted: %s\n", error_message(code));
    if ((flags & (EXT2_MF_MOUNTED | EXT2_MF_BUSY | EXT2_MF_SWAP)) == 0) return false;
    if (!read_only) die(1, cant_open_format, "filesystem is mounted (with -r it is read anyway)");
    warn("filesystem is mounted: what this shows may be stale\n");
    return true;
}

// A journal that waits for recovery may hold newer copies of the quota blocks, which its
// replay would write over a patch.
void check_journal(bool read_only, bool warned_already) {
    if (!ext2fs_has_feature_journal_needs_recovery(filesystem->super)) return;
    if (!read_only)
        die(1, cant_open_format, "filesystem's journal needs recovery (run e2fsck first)");
    if (!warned_already) warn("filesystem's journal needs recovery: what this shows may be stale\n");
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
        if (placeholder != d) die(1, cant_open_format, std::strerror(placeholder < 0 ? err : EBADF));
        held |= 1u << d;
    }
    return held;
}

void release_standard_descriptors(unsigned held) {
    for (int d = STDIN_FILENO; d <= STDERR_FILENO; ++d)
        if ((held & (1u << d)) != 0) ::close(d);
}

}  // namespace

const quota_inode_kind* find_quota_inode_kind(std::string_view type) {
    for (const quota_inode_kind& kind : quota_inode_kinds)
        if (kind.type == type) return &kind;
    return nullptr;
}

void open_image_quota_inode(const char* image, const quota_inode_kind& kind, bool read_only) {
    initialize_ext2_error_table();
    opened_read_only = read_only;
    const bool warned_mounted = check_not_mounted(image, read_only);

    const unsigned held = hold_closed_standard_descriptors();
    const int flags = EXT2_FLAG_64BITS | (read_only ? 0 : EXT2_FLAG_RW);
    const errcode_t opened =
        ext2fs_open2(image, nullptr, flags, 0, 0, unix_io_manager, &filesystem);
    release_standard_descriptors(held);
    if (opened != 0) die(1, cant_open_format, error_message(opened));
    check_journal(read_only, warned_mounted);

    const ext2_ino_t inode = filesystem->super->*kind.inode;
    if (inode == 0)
        die(1, "Can't open given file: filesystem has no %.*s quota inode\n",
            static_cast<int>(kind.type.size()), kind.type.data());
    errcode_t code = ext2fs_file_open(filesystem, inode, read_only ? 0 : EXT2_FILE_WRITE,
                                      &quota_inode);
    __u64 size = 0;
    if (code == 0) code = ext2fs_file_get_lsize(quota_inode, &size);
    if (code != 0) die(1, cant_open_format, error_message(code));
    inode_size = size;
    // Each write reaches the image at once, so that a failing one fails its own command.
    filesystem->io->flags |= CHANNEL_FLAGS_WRITETHROUGH;
    use_quota_file_backend(&inode_backend);
}

void close_image_quota_inode() {
    use_quota_file_backend(nullptr);
    errcode_t code = ext2fs_file_close(quota_inode);
    quota_inode = nullptr;
    if (!opened_read_only) {
        // The blocks to the device and the device to its disk; then the multiple-mount
        // protection block back to clean, where the filesystem has one.
        if (code == 0) code = io_channel_flush(filesystem->io);
        if (code == 0) code = ext2fs_mmp_stop(filesystem);
    }
    // Not ext2fs_close: it would write the superblock back to count the bytes written, and
    // no metadata has changed.
    ext2fs_free(filesystem);
    filesystem = nullptr;
    if (code != 0) die(1, "Can't write the image: %s\n", error_message(code));
}

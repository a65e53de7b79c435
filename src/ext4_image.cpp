// A quota inode of an unmounted ext2/3/4 filesystem as the quota file. The open checks that
// the superblock names a fitting inode and maps its blocks once, checking each block that the
// map names; libext2fs' I/O channel then reads and writes the physical block under each
// logical one. The inode's size is the end of the file, or the end of the last block that it
// maps past its size, when a size field was cut; holes read as zeros. A write that
// would grow the inode, or fill one of its holes (which would allocate a block), is refused,
// and nothing else of the filesystem is written. Only a rewrite of the whole file (repair,
// restore, set adding blocks) changes the inode's blocks, through libext2fs' file interface
// (ext4_resize.cpp), which then writes the bitmaps, group descriptors and superblocks with
// their new counts; the inode is read and mapped again after it.
#include "ext4_image.hpp"

// com_err's header declares its functions without C linkage for C++.
extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "ext4_access.hpp"
#include "ext4_held_writes.hpp"
#include "ext4_quota_claims.hpp"
#include "ext4_quota_map.hpp"
#include "ext4_resize.hpp"
#include "ext4_usage.hpp"
#include "output.hpp"
#include "quota_layout.hpp"
#include "quota_source.hpp"

// The superblock field that names each type's quota inode, and the reserved inode that it
// must name (0: any inode past the reserved ones).
struct quota_inode_kind {
    const quota_type& type;
    __u32 ext2_super_block::*inode;
    ext2_ino_t reserved;
};

namespace {

// The file that holds the filesystem: `image` up to its first "?", after which libext2fs
// reads the options of its I/O channel ("disk.img?offset=1048576" for a filesystem inside a
// partitioned disk image).
std::string image_file(const char* image) {
    const std::string_view name(image);
    return std::string(name.substr(0, name.find('?')));
}

constexpr quota_inode_kind quota_inode_kinds[] = {
    {user_quota, &ext2_super_block::s_usr_quota_inum, EXT4_USR_QUOTA_INO},
    {group_quota, &ext2_super_block::s_grp_quota_inum, EXT4_GRP_QUOTA_INO},
    {project_quota, &ext2_super_block::s_prj_quota_inum, 0},
};

// Failures of this source's own, beside the platform's errno values and libext2fs' codes
// (both positive).
constexpr errcode_t past_inode_end = -1;
constexpr errcode_t hole_in_inode = -2;
constexpr errcode_t badly_mapped = -3;
constexpr errcode_t size_too_large = -4;
constexpr errcode_t claimed_elsewhere = -5;  // the text is claims.on_the_inode
constexpr errcode_t free_blocks_claimed = -6;  // the text is claims.on_free_blocks
constexpr errcode_t lowest_own_failure = free_blocks_claimed;

// The quota inode of one open filesystem: everything that the open found and mapped, and the
// filesystem's handle, belong to the source alone.
class ext4_source final : public quota_source {
public:
    ext4_source() = default;
    ext4_source(const ext4_source&) = delete;
    ext4_source& operator=(const ext4_source&) = delete;
    ~ext4_source() override {
        if (filesystem != nullptr) close_filesystem();
    }

    // "" when the quota inode is open, or the line that says why not.
    std::string open(const char* image, const quota_inode_kind& kind, bool read_only) {
        return open_quota_inode(image, kind, read_only);
    }

    ssize_t read(void* buffer, std::size_t size, std::int64_t position) override {
        return read_inode(buffer, size, position);
    }
    ssize_t write(const void* bytes, std::size_t size, std::int64_t position) override {
        return write_inode(bytes, size, position);
    }
    std::int64_t size() override { return size_of_inode(); }
    const char* error_text(int error) const override { return describe_failure(error); }
    blocks_past_size past_size() const override { return blocks_past_inode_size(); }
    data_stretch next_data(std::int64_t position) override { return next_mapped_stretch(position); }
    const quota_type* required_type() const override { return open_quota_type; }
    int reserve_rewrite(std::int64_t size, std::span<const data_stretch> written) override {
        return reserve_inode(size, written);
    }
    int rewrite_at(const unsigned char* bytes, std::size_t size, std::int64_t position) override {
        return rewrite_inode(bytes, size, position);
    }
    int clear_rewrite(std::int64_t position, std::int64_t size) override {
        return clear_inode(position, size);
    }
    int finish_rewrite(std::int64_t size) override { return finish_inode(size); }
    int abandon_rewrite() override { return abandon_inode(); }
    bool holds_filesystem() const override { return true; }
    std::string count_owner_usage(usage_by_owner& usage) override {
        return ::count_owner_usage(filesystem, *open_quota_type, usage);
    }
    std::string usage_not_counted() const override { return why_usage_is_not_counted(filesystem); }
    std::string close() override {
        const int code = close_filesystem();
        return code == 0 ? "" : format_text("Can't write the image: %s\n", error_message(code));
    }

private:
    // Puts what was written on the image and lets go of the filesystem: the library's
    // failure code, or 0.
    int close_filesystem() {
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
        inode_map = {};
        claims = {};
        claims_scanned = false;
        if (!opened_read_only) unlock_image();
        return static_cast<int>(code);
    }

    quota_inode_claims claims;  // what the scan found against the quota inode
    bool claims_scanned = false;

    const char* describe_failure(int err) const {
        switch (err) {
            case past_inode_end: return "past the end of the quota inode";
            case hole_in_inode: return "hole in the quota inode";
            case badly_mapped: return "the quota inode maps it badly";
            case size_too_large: return "the quota inode's size is too large to address";
            case claimed_elsewhere: return claims.on_the_inode.c_str();
            case free_blocks_claimed: return claims.on_free_blocks.c_str();
            default: return error_message(err);
        }
    }

    std::string text_of(const char* fmt, unsigned number) {
        char text[128];
        std::snprintf(text, sizeof text, fmt, number);
        return text;
    }

    ext2_filsys filesystem = nullptr;
    ext2_ino_t quota_inode_number = 0;
    std::string_view quota_type_name;  // "user", "group" or "project"
    const quota_type* open_quota_type = nullptr;
    ext2_inode quota_inode{};      // as read at the open and after each rewrite
    quota_inode_map inode_map;     // made at the open and after each rewrite
    std::uint64_t inode_size = 0;  // the inode's size field
    // The end of the file as the commands see it: the inode's size, or the end of the last block
    // that the inode maps written past it (a size field cut short leaves them mapped).
    std::uint64_t file_end = 0;
    bool opened_read_only = true;
    // One filesystem block on its way between the device and a caller's bytes.
    unsigned char block_buffer[EXT2_MAX_BLOCK_SIZE];

    // Fails a source call with a library code. Every code libext2fs returns (an errno value,
    // or one of its own from 2133571328 up) fits an int; anything else is reported as EIO.
    ssize_t fail_with(errcode_t code) {
        const bool own = code < 0 && code >= lowest_own_failure;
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
        if (position >= file_end) return 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(
            {size, file_end - position, std::numeric_limits<ssize_t>::max()}));
    }

    const char* map_name() {
        return (quota_inode.i_flags & EXT4_EXTENTS_FL) != 0 ? "the quota inode's extent tree"
                                                            : "the quota inode's indirect map";
    }

    quota_inode_claims scan_for_claims() {
        return find_claims_on_quota_inode(filesystem, quota_inode_number, quota_type_name,
                                          inode_map, map_name());
    }

    // Before the first write of a session, once: whatever another inode or a directory holds of
    // the quota inode refuses every write; a block that another inode names and the bitmap marks
    // free refuses the rewrites, which take blocks from the bitmap.
    errcode_t check_no_claims(bool allocates = false) {
        if (!claims_scanned) {
            claims = scan_for_claims();
            claims_scanned = true;
        }
        if (!claims.on_the_inode.empty()) return claimed_elsewhere;
        return allocates && !claims.on_free_blocks.empty() ? free_blocks_claimed : 0;
    }

    // Where a logical block of the inode lies: 0 for a hole or an unwritten extent, which read
    // as zeros. A badly mapped block is never reached.
    errcode_t map_block(blk64_t logical, blk64_t& physical) {
        physical = 0;
        const mapped_run* run = find_run(inode_map.runs, logical);
        if (run == nullptr || run->kind == run_kind::unwritten) return 0;
        if (run->kind == run_kind::refused) return badly_mapped;
        physical = run->physical + (logical - run->logical);
        return 0;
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

    // Of the `wanted` whole blocks from logical block `logical` on, how many (256 at most) lie
    // written one after another on the disk, from `physical` on: 0 when the first one does not.
    std::size_t written_stretch(blk64_t logical, std::size_t wanted, blk64_t& physical) {
        constexpr std::uint64_t most_blocks = 256;
        const mapped_run* run = find_run(inode_map.runs, logical);
        if (run == nullptr || run->kind != run_kind::written) return 0;
        physical = run->physical + (logical - run->logical);
        return static_cast<std::size_t>(
            std::min<std::uint64_t>({wanted, run->count - (logical - run->logical), most_blocks}));
    }

    ssize_t read_inode(void* buffer, std::size_t size, std::int64_t position) {
        if (position < 0) return fail_with(EINVAL);
        auto* out = static_cast<unsigned char*>(buffer);
        const auto start = static_cast<std::uint64_t>(position);
        const std::size_t count = bytes_inside(size, start);
        const unsigned block_size = filesystem->blocksize;
        std::size_t done = 0;
        while (done < count) {
            const block_part part = part_at(start + done, count - done);
            // Whole blocks that follow each other on the disk go in one read, straight in.
            blk64_t physical_run = 0;
            const std::size_t stretch =
                part.start == 0
                    ? written_stretch(part.logical, (count - done) / block_size, physical_run)
                    : 0;
            if (stretch > 1) {
                const errcode_t code = io_channel_read_blk64(filesystem->io, physical_run,
                                                             static_cast<int>(stretch), out + done);
                if (code != 0) return done_or_failed(done, code);
                done += stretch * block_size;
                continue;
            }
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
        if (const errcode_t claimed = check_no_claims()) return fail_with(claimed);
        if (position < 0) return fail_with(EINVAL);
        const auto start = static_cast<std::uint64_t>(position);
        if (start > file_end || size > file_end - start) return fail_with(past_inode_end);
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

    // A size past the largest file position is no size at all.
    std::int64_t size_of_inode() {
        if (file_end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail_with(size_too_large);
        return static_cast<std::int64_t>(file_end);
    }

    // The first logical block that lies wholly past the inode's size.
    std::uint64_t first_block_past_size() const {
        const std::uint64_t block_size = filesystem->blocksize;
        return inode_size / block_size + (inode_size % block_size != 0);
    }

    // The inode's size, or, when written blocks lie wholly past it, the end of the last of them:
    // what a cut size field hides is read, backed up and rewritten with the rest. With nothing
    // past it, the bytes of the size's own last block past the size are the filesystem's slack,
    // not the file's; with blocks past it, that slack lies inside the file and is read with it.
    std::uint64_t end_of_mapped_bytes() {
        const std::uint64_t first_past = first_block_past_size();
        std::uint64_t end_block = 0;
        for (const mapped_run& run : inode_map.runs)
            if (run.kind == run_kind::written && run.logical + run.count > first_past)
                end_block = std::max(end_block, run.logical + run.count);
        return end_block == 0 ? inode_size : end_block * filesystem->blocksize;
    }

    // The written blocks of the map that lie wholly past the inode's size: where a size field was
    // cut, their bytes are still on the disk, out of the kernel's reach (not of ours: file_end
    // takes them in). Unwritten extents hold no bytes, and the blocks mapped badly were named at
    // the open.
    blocks_past_size blocks_past_inode_size() const {
        const std::uint64_t first_past = first_block_past_size();
        std::uint64_t count = 0;
        for (const mapped_run& run : inode_map.runs) {
            const std::uint64_t end = run.logical + run.count;
            if (run.kind == run_kind::written && end > first_past)
                count += end - std::max(run.logical, first_past);
        }
        return {count, filesystem->blocksize, inode_size};
    }

    // The first run of the map that ends past `position`: a hole of the inode holds nothing, so
    // the commands that look at every block (check, rebuild's salvage) skip it without reading.
    data_stretch next_mapped_stretch(std::int64_t position) {
        constexpr std::int64_t everything = std::numeric_limits<std::int64_t>::max();
        const std::uint64_t block_size = filesystem->blocksize;
        const std::uint64_t at = static_cast<std::uint64_t>(std::max<std::int64_t>(position, 0));
        const auto ends_past = [&](const mapped_run& run) {
            return run.logical + run.count > at / block_size;
        };
        const auto run = std::partition_point(inode_map.runs.begin(), inode_map.runs.end(),
                                              [&](const mapped_run& r) { return !ends_past(r); });
        if (run == inode_map.runs.end()) return {everything, everything};
        const std::uint64_t end_block = run->logical + run->count;
        if (end_block > static_cast<std::uint64_t>(everything) / block_size)
            return {position, everything};
        const std::uint64_t start = std::max(run->logical * block_size, at);
        return {static_cast<std::int64_t>(start),
                static_cast<std::int64_t>(end_block * block_size)};
    }

    // Rewriting the inode whole (repair, restore, set adding blocks) grows and shrinks it through
    // libext2fs; the inode is then read and its blocks mapped and checked again, for every
    // command after it.
    int error_number(errcode_t code) {
        return code >= 0 && code <= INT_MAX ? static_cast<int>(code) : EIO;
    }

    int reread_quota_inode(errcode_t code) {
        const errcode_t read = ext2fs_read_inode(filesystem, quota_inode_number, &quota_inode);
        if (read == 0) {
            inode_size = EXT2_I_SIZE(&quota_inode);
            inode_map = map_quota_inode(filesystem, quota_inode);
            file_end = end_of_mapped_bytes();
        }
        return error_number(code != 0 ? code : read);
    }

    // The inode has no holes made for it: the stretches to clear are written as zeros, and the
    // room is the whole size's.
    int reserve_inode(std::int64_t size, std::span<const data_stretch>) {
        if (const errcode_t claimed = check_no_claims(true)) return static_cast<int>(claimed);
        if (size < 0) return EINVAL;
        return error_number(check_room_for_inode_size(filesystem, quota_inode_number,
                                                      static_cast<std::uint64_t>(size)));
    }

    int rewrite_inode(const unsigned char* bytes, std::size_t size, std::int64_t position) {
        if (const errcode_t claimed = check_no_claims(true)) return static_cast<int>(claimed);
        if (position < 0) return EINVAL;
        return error_number(write_inode_bytes(filesystem, quota_inode_number, bytes, size,
                                              static_cast<std::uint64_t>(position)));
    }

    int clear_inode(std::int64_t position, std::int64_t size) {
        return write_zeros([this](const unsigned char* bytes, std::size_t n,
                                  std::int64_t at) { return rewrite_inode(bytes, n, at); },
                           position, size);
    }

    int finish_inode(std::int64_t size) {
        if (size < 0) return EINVAL;
        return reread_quota_inode(
            finish_inode_rewrite(filesystem, quota_inode_number, static_cast<std::uint64_t>(size)));
    }

    int abandon_inode() {
        return reread_quota_inode(abandon_inode_rewrite(filesystem, quota_inode_number));
    }

    // The line that ends an open that cannot go on, for "Can't open given file: %s".
    std::string cant_open(const std::string& why) {
        char line[1024];
        std::snprintf(line, sizeof line, cant_open_format, why.c_str());
        return line;
    }

    static constexpr const char* mounted_or_in_use =
        "filesystem is mounted or in use (-r reads it anyway)";

    // A read-write open of a mounted filesystem (or a device that something else holds, as swap
    // or exclusively) is refused; a read-only one goes on with a warning, since the kernel may
    // hold newer blocks than the image.
    std::string check_not_mounted(const char* image, bool read_only, bool& warned) {
        int flags = 0;
        const errcode_t code = ext2fs_check_if_mounted(image, &flags);
        if (code != 0)
            return std::string("Can't tell whether the filesystem is mounted: ") +
                   error_message(code) + "\n";
        if ((flags & (EXT2_MF_MOUNTED | EXT2_MF_BUSY | EXT2_MF_SWAP)) == 0) return "";
        if (!read_only) return cant_open(mounted_or_in_use);
        warn("filesystem is mounted or in use: what this shows may be stale\n");
        warned = true;
        return "";
    }

    // One read-write session at a time: the lock (ext4_access.hpp), held until the process ends.
    std::string lock_image(const char* image) {
        const std::string why = lock_image_for_writing(image);
        return why.empty() ? "" : cant_open(why);
    }

    // A journal that waits for recovery may hold newer copies of the quota blocks, which its
    // replay would write over a patch.
    std::string check_journal(bool read_only, bool warned_already) {
        if (!ext2fs_has_feature_journal_needs_recovery(filesystem->super)) return "";
        if (!read_only) return cant_open("filesystem's journal needs recovery (run e2fsck first)");
        if (!warned_already)
            warn("filesystem's journal needs recovery: what this shows may be stale\n");
        return "";
    }

    // The library opens the image itself. A standard descriptor that the caller left closed must
    // not become the image's (prompts would be written into it, or its bytes read as commands), so
    // each closed one is held by /dev/null while the library opens. Returns the held ones' bits,
    // or sets `why`.
    unsigned hold_closed_standard_descriptors(std::string& why) {
        unsigned held = 0;
        for (int d = STDIN_FILENO; d <= STDERR_FILENO; ++d) {
            if (::fcntl(d, F_GETFD) != -1 || errno != EBADF) continue;
            const int placeholder = ::open("/dev/null", O_RDWR);
            const int err = errno;
            if (placeholder != d) {
                if (placeholder >= 0) ::close(placeholder);
                why = cant_open(std::strerror(placeholder < 0 ? err : EBADF));
                break;
            }
            held |= 1u << d;
        }
        return held;
    }

    void release_standard_descriptors(unsigned held) {
        for (int d = STDIN_FILENO; d <= STDERR_FILENO; ++d)
            if ((held & (1u << d)) != 0) ::close(d);
    }

    // Lets go of everything an open that cannot go on holds, first putting the protection block of
    // a filesystem opened for writing back to clean, and passes its reason on.
    std::string fail_open(std::string why) {
        if (filesystem != nullptr) {
            if ((filesystem->flags & EXT2_FLAG_RW) != 0) ext2fs_mmp_stop(filesystem);
            ext2fs_free(filesystem);
            filesystem = nullptr;
        }
        if (!opened_read_only) unlock_image();
        inode_map = {};
        claims = {};
        claims_scanned = false;
        return why;
    }

    std::string open_filesystem(const char* image, bool read_only) {
        filesystem = nullptr;
        std::string why;
        const unsigned held = hold_closed_standard_descriptors(why);
        errcode_t code = 0;
        // A block device is held exclusively for writing, as e2fsck holds it: no mount can
        // start under the session.
        const bool exclusive = !read_only && is_block_device(image_file(image).c_str());
        if (why.empty()) {
            const int flags = EXT2_FLAG_64BITS | (read_only ? 0 : EXT2_FLAG_RW) |
                              (exclusive ? EXT2_FLAG_EXCLUSIVE : 0);
            code = ext2fs_open2(image, nullptr, flags, 0, 0, unix_io_manager, &filesystem);
        }
        release_standard_descriptors(held);
        if (!why.empty()) return why;
        if (code != 0) {
            filesystem = nullptr;
            if (exclusive && code == EBUSY) return cant_open(mounted_or_in_use);
            return cant_open(error_message(code));
        }
        return "";
    }

    // The inode that lost+found names, or 0.
    ext2_ino_t lost_and_found() {
        ext2_ino_t found = 0;
        static constexpr char name[] = "lost+found";
        if (ext2fs_lookup(filesystem, EXT2_ROOT_INO, name, sizeof name - 1, nullptr, &found) != 0)
            return 0;
        return found;
    }

    // Why the inode that the superblock names cannot be this kind's quota inode, or nullptr.
    std::string misnamed_quota_inode(const quota_inode_kind& kind, ext2_ino_t number) {
        ext2_super_block& sb = *filesystem->super;
        if (number > sb.s_inodes_count)
            return text_of("past the last inode (%u)", sb.s_inodes_count);
        if (number == EXT2_ROOT_INO) return "the root directory";
        if (number == EXT2_JOURNAL_INO ||
            (ext2fs_has_feature_journal(&sb) && number == sb.s_journal_inum))
            return "the journal";
        if (number == EXT2_RESIZE_INO) return "the resize inode";
        if (number == lost_and_found()) return "lost+found";
        if (kind.reserved != 0 && number != kind.reserved)
            return text_of("but it must be inode %u", kind.reserved);
        if (kind.reserved == 0 && number < EXT2_FIRST_INO(&sb)) return "a reserved inode";
        return "";
    }

    // A fault that refuses a read-write open, and is one warning under -r, which reads on.
    std::string refuse_or_warn(bool read_only, const std::string& why, const char* consequence) {
        if (!read_only) return cant_open(why);
        warn("%s: %s\n", why.c_str(), consequence);
        return "";
    }

    // The quota inode as the table holds it, even when its checksum does not match (`matches`
    // then false: the library's own read refuses such an inode).
    errcode_t read_quota_inode_checksummed(bool& matches) {
        matches = true;
        errcode_t code = ext2fs_read_inode(filesystem, quota_inode_number, &quota_inode);
        if (code != EXT2_ET_INODE_CSUM_INVALID) return code;
        matches = false;
        const int flags = filesystem->flags;
        filesystem->flags |= EXT2_FLAG_IGNORE_CSUM_ERRORS;
        code = ext2fs_read_inode(filesystem, quota_inode_number, &quota_inode);
        filesystem->flags = flags;
        return code;
    }

    // The first block of the quota inode's extent tree that does not match its checksum, or 0;
    // only where the filesystem keeps checksums.
    std::uint64_t extent_block_with_stale_checksum() {
        if (!ext2fs_has_feature_metadata_csum(filesystem->super) ||
            (quota_inode.i_flags & EXT4_EXTENTS_FL) == 0)
            return 0;
        for (const owned_run& run : inode_map.owned) {
            if (run.logical) continue;
            for (std::uint64_t b = run.physical; b < run.physical + run.count; ++b) {
                if (io_channel_read_blk64(filesystem->io, b, 1, block_buffer) != 0) return b;
                if (!ext2fs_extent_block_csum_verify(
                        filesystem, quota_inode_number,
                        reinterpret_cast<ext3_extent_header*>(block_buffer)))
                    return b;
            }
        }
        return 0;
    }

    // Reads the quota inode that the superblock names and maps its blocks, checking each. Under
    // -r a bad mapping is one warning, and the blocks it names are never read; a checksum that
    // does not match (the inode's, or a block of its extent tree's) or a link count other than one
    // is one warning each, and everything is read as it stands.
    std::string read_quota_inode(const quota_inode_kind& kind, bool read_only) {
        quota_inode_number = filesystem->super->*kind.inode;
        quota_type_name = kind.type.name;
        open_quota_type = &kind.type;
        if (quota_inode_number == 0)
            return cant_open(format_text("filesystem has no %.*s quota inode",
                                         static_cast<int>(kind.type.name.size()),
                                         kind.type.name.data()));
        const auto named_as = [this, &kind](const std::string& why) {
            return "the " + std::string(kind.type.name) + " quota inode is inode " +
                   std::to_string(quota_inode_number) + ", " + why;
        };
        const std::string misnamed = misnamed_quota_inode(kind, quota_inode_number);
        if (!misnamed.empty()) return cant_open(named_as(misnamed));
        bool checksum_matches = true;
        const errcode_t code = read_quota_inode_checksummed(checksum_matches);
        if (code != 0) return cant_open(error_message(code));
        if (!LINUX_S_ISREG(quota_inode.i_mode)) return cant_open(named_as("not a regular file"));
        if ((quota_inode.i_flags & EXT4_INLINE_DATA_FL) != 0)
            return cant_open(named_as("which keeps its data inside the inode"));
        const char* may_be_wrong = "the blocks that it maps may not be the quota inode's";
        std::string why;
        if (!checksum_matches)
            why = refuse_or_warn(read_only, named_as("which does not match its checksum"),
                                 may_be_wrong);
        if (!why.empty()) return why;
        if (quota_inode.i_links_count != 1)
            why = refuse_or_warn(read_only,
                                 named_as(text_of("which has %u links", quota_inode.i_links_count)),
                                 "what this shows may be another file's");
        if (!why.empty()) return why;
        inode_size = EXT2_I_SIZE(&quota_inode);
        inode_map = map_quota_inode(filesystem, quota_inode);
        file_end = end_of_mapped_bytes();
        if (!inode_map.bitmap_failure.empty()) {
            if (!read_only)
                return cant_open("can't read the block bitmap: " + inode_map.bitmap_failure);
            warn("can't read the block bitmap (%s): the quota inode's blocks may be free\n",
                 inode_map.bitmap_failure.c_str());
        }
        // Said once, by the handle that the session keeps.
        if (inode_map.bitmap_checksum_stale &&
            (read_only || (filesystem->flags & EXT2_FLAG_RW) != 0))
            warn(
                "a block bitmap does not match its checksum, as a write cut short leaves it: its "
                "bits are taken as they stand\n");
        if (!inode_map.first_bad.empty()) {
            if (!read_only) return cant_open(inode_map.first_bad);
            warn("%s: no block that the quota inode maps badly is read\n",
                 inode_map.first_bad.c_str());
        }
        if (const std::uint64_t stale = extent_block_with_stale_checksum())
            why =
                refuse_or_warn(read_only,
                               "block " + std::to_string(stale) +
                                   " of the quota inode's extent tree does not match its checksum",
                               may_be_wrong);
        return why;
    }

    // Under -r the scan runs at the open, for its one warning: a block that another inode names
    // too is read as the others.
    void warn_of_claims() {
        claims = scan_for_claims();
        claims_scanned = true;
        if (!claims.on_the_inode.empty())
            warn("%s: what this shows may be another file's\n", claims.on_the_inode.c_str());
    }

    // How long libext2fs waits before a read-write open of a filesystem with multiple-mount
    // protection, as its ext2fs_mmp_start does: one interval check (twice when the block is not
    // clean, as after a crash); 0 when the open will fail at once or there is no protection.
    unsigned multiple_mount_wait() {
        ext2_super_block& sb = *filesystem->super;
        if (!ext2fs_has_feature_mmp(&sb) || sb.s_mmp_block < sb.s_first_data_block ||
            sb.s_mmp_block >= ext2fs_blocks_count(filesystem->super))
            return 0;
        if (io_channel_read_blk64(filesystem->io, sb.s_mmp_block, 1, block_buffer) != 0) return 0;
        const std::uint64_t sequence = load_le(block_buffer + 4, 4);
        const std::uint64_t block_interval = load_le(block_buffer + 112, 2);
        std::uint64_t interval =
            std::max<std::uint64_t>(sb.s_mmp_update_interval, EXT4_MMP_MIN_CHECK_INTERVAL);
        const auto one_check = [&interval] { return std::min(2 * interval + 1, interval + 60); };
        if (sequence == EXT4_MMP_SEQ_CLEAN) return static_cast<unsigned>(one_check());
        if (sequence > EXT4_MMP_SEQ_MAX) return 0;
        interval = std::max(interval, block_interval);
        return static_cast<unsigned>(2 * one_check());
    }

    std::string open_quota_inode(const char* image, const quota_inode_kind& kind, bool read_only) {
        initialize_ext2_error_table();
        opened_read_only = read_only;
        bool warned_mounted = false;
        const std::string file = image_file(image);
        std::string why = check_not_mounted(file.c_str(), read_only, warned_mounted);
        if (why.empty() && !read_only) why = lock_image(file.c_str());
        // One warning that what -r shows may be stale: a mount through the loop device said it.
        if (why.empty() && read_only && !warned_mounted) {
            const std::string backs = loop_devices_warning(file.c_str());
            if (!backs.empty()) warn("%s\n", backs.c_str());
        }
        // Everything is checked on a read-only open first: a read-write open of a filesystem with
        // multiple-mount protection already writes its protection block (and waits for it).
        if (why.empty()) why = open_filesystem(image, true);
        if (why.empty()) why = check_journal(read_only, warned_mounted);
        if (why.empty()) why = read_quota_inode(kind, read_only);
        if (why.empty() && read_only) warn_of_claims();
        if (why.empty() && !read_only) {
            if (const unsigned seconds = multiple_mount_wait())
                note(
                    "the filesystem has multiple-mount protection: opening it for writing takes "
                    "%u seconds\n",
                    seconds);
            ext2fs_free(filesystem);
            why = open_filesystem(image, false);
            // Its writes go through the channel that holds a rewrite's writes for their order.
            if (why.empty()) {
                const errcode_t code = put_holding_channel(filesystem);
                if (code != 0) why = cant_open(error_message(code));
            }
            // Mapped again from what the writing handle reads.
            if (why.empty()) why = read_quota_inode(kind, read_only);
        }
        // Every block straight from and to the device: what a command shows is what the device
        // holds, and a failing write fails its own command.
        if (why.empty()) {
            const errcode_t code = io_channel_set_options(filesystem->io, "cache=off");
            if (code != 0) why = cant_open(error_message(code));
        }
        if (!why.empty()) return fail_open(why);
        return "";
    }
};

}  // namespace

const char* ext2fs_library_version() {
    const char* version = nullptr;
    ext2fs_get_library_version(&version, nullptr);
    return version;
}

source_open_result open_image_source(const char* image, const quota_type& type, bool read_only) {
    const quota_inode_kind* kind = nullptr;
    for (const quota_inode_kind& k : quota_inode_kinds)
        if (k.type.magic == type.magic) kind = &k;
    if (kind == nullptr) return {nullptr, "no quota inode of that type\n"};
    auto source = std::make_unique<ext4_source>();
    std::string why = source->open(image, *kind, read_only);
    if (!why.empty()) return {nullptr, std::move(why)};
    return {std::move(source), ""};
}

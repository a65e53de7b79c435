// The owners' usage, from the inodes that the scan hands over: the owner comes from the
// inode's uid or gid (both halves) or from its project id, which only a large inode whose
// extra part reaches it holds (0 otherwise, as the kernel reads it).
#include "ext4_usage.hpp"

#include <span>

#include "ext4_scan.hpp"

namespace {

constexpr std::size_t extra_size_at = 128;  // i_extra_isize
constexpr std::size_t project_id_at = 156;  // i_projid
constexpr std::size_t project_id_end = project_id_at + 4;

// Relies on the scan's order: inode(), then inode_bytes(), then the same inode's blocks(). One of
// the first two picks the owner and sets current_, and blocks() adds the space there. While
// current_ is null, blocks are charged to nobody.
class usage_counter : public filesystem_scan_visitor {
public:
    usage_counter(ext2_filsys fs, const quota_type& type, usage_by_owner& usage)
        : fs_(fs), type_(type), usage_(usage) {}

    void inode(ext2_ino_t number, const ext2_inode& inode) override {
        counted_ = counts(number, inode);
        if (!counted_ || type_.magic == project_quota.magic) return;
        const std::uint32_t owner =
            type_.magic == user_quota.magic ? inode_uid(inode) : inode_gid(inode);
        charge(owner);
    }

    // The project id lies past the 128 bytes that ext2_inode covers, so this type is charged here
    // and inode() leaves it alone.
    void inode_bytes(ext2_ino_t, std::span<const unsigned char> bytes) override {
        if (!counted_ || type_.magic != project_quota.magic) return;
        charge(project_id(bytes));
    }

    void blocks(ext2_ino_t, std::uint64_t, std::uint64_t count, scanned_block_role,
                std::uint64_t) override {
        // The role is ignored: map and attribute blocks count like data, and an attribute block
        // that several inodes share is charged under each inode it is reported for.
        if (current_ != nullptr) current_->space += count * fs_->blocksize;
    }

private:
    bool counts(ext2_ino_t number, const ext2_inode& inode) {
        // Cleared before any return, so that an inode left out cannot add its blocks to the
        // previous inode's owner.
        current_ = nullptr;
        const ext2_super_block& sb = *fs_->super;
        // The root's number is itself among the reserved ones, hence the exception.
        if (number != EXT2_ROOT_INO && number < EXT2_FIRST_INODE(&sb)) return false;
        if (number == sb.s_usr_quota_inum || number == sb.s_grp_quota_inum ||
            number == sb.s_prj_quota_inum)
            return false;
        return (inode.i_flags & EXT4_EA_INODE_FL) == 0;
    }

    static std::uint32_t project_id(std::span<const unsigned char> bytes) {
        if (bytes.size() < project_id_end) return 0;
        const std::uint64_t extra = load_le(bytes.data() + extra_size_at, 2);
        // The extra part must reach the end of the field, 160: an extra size of 32 gives 128 + 32
        // = 160 and the id is read, while 28 gives 156 and the owner is 0.
        if (extra_size_at + extra < project_id_end) return 0;
        return static_cast<std::uint32_t>(load_le(bytes.data() + project_id_at, 4));
    }

    void charge(std::uint32_t owner) {
        current_ = &usage_[owner];
        ++current_->inodes;
    }

    ext2_filsys fs_;
    const quota_type& type_;
    usage_by_owner& usage_;
    bool counted_ = false;
    owner_usage* current_ = nullptr;
};

}  // namespace

std::string why_usage_is_not_counted(ext2_filsys fs) {
    if (ext2fs_has_feature_bigalloc(fs->super))
        return "the filesystem allocates in clusters (bigalloc), which this count does not follow";
    if (ext2fs_has_feature_ea_inode(fs->super))
        return "the filesystem keeps extended attribute values in inodes of their own "
               "(ea_inode), which this count does not charge";
    return "";
}

std::string count_owner_usage(ext2_filsys fs, const quota_type& type, usage_by_owner& usage) {
    // Checked before the scan, so a refusal leaves `usage` as it was.
    if (std::string why = why_usage_is_not_counted(fs); !why.empty()) return why;
    usage_counter counter(fs, type, usage);
    return scan_filesystem(fs, counter);
}

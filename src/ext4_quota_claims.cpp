// The claims on the quota inode: its blocks, sorted by physical block as the map lists them,
// are looked up for every run of blocks that another inode names, and every directory entry
// is compared with its number. The first claim of each kind is kept; another inode's block
// comes before an entry. Each run is also looked up in the block bitmap.
#include "ext4_quota_claims.hpp"

#include <algorithm>
#include <cstdio>

#include "ext4_scan.hpp"

namespace {

// A name from a directory entry, quoted, each byte outside printable ASCII (and the quote and
// backslash) as \xHH, so that no byte of it reaches a terminal as it is.
std::string quoted(std::string_view name) {
    std::string text = "\"";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

class claims_visitor : public filesystem_scan_visitor {
public:
    claims_visitor(ext2_filsys fs, ext2_ino_t quota, std::string_view type,
                   const quota_inode_map& map, std::string_view map_name)
        : fs_(fs), quota_(quota), type_(type), owned_(map.owned), map_name_(map_name) {}

    void blocks(ext2_ino_t number, std::uint64_t physical, std::uint64_t count,
                scanned_block_role, std::uint64_t) override {
        if (number == quota_ || count == 0) return;
        if (unmarked_claim.empty()) check_marked(number, physical, count);
        if (!block_claim.empty()) return;
        const auto run = std::partition_point(owned_.begin(), owned_.end(), [physical](const owned_run& r) {
            return r.physical + r.count <= physical;
        });
        if (run == owned_.end() || run->physical >= physical + count) return;
        const std::uint64_t shared = std::max(run->physical, physical);
        const std::string where = "(block " + std::to_string(shared) + ") also belongs to inode " +
                                  std::to_string(number);
        if (run->logical)
            block_claim = "block " + std::to_string(*run->logical + (shared - run->physical)) +
                          " of the quota inode " + where;
        else
            block_claim = "a block of " + std::string(map_name_) + " " + where;
    }

    void entry(ext2_ino_t directory, ext2_ino_t named, std::string_view name) override {
        if (named != quota_ || !entry_claim.empty()) return;
        entry_claim = "the " + std::string(type_) + " quota inode is inode " + std::to_string(quota_) +
                      ", which the entry " + quoted(name) + " of directory inode " +
                      std::to_string(directory) + " names";
    }

    std::string block_claim, entry_claim, unmarked_claim;

private:
    void check_marked(ext2_ino_t number, std::uint64_t physical, std::uint64_t count) {
        const std::uint64_t first = std::max<std::uint64_t>(physical, fs_->super->s_first_data_block);
        const std::uint64_t end = std::min<std::uint64_t>(physical + count, ext2fs_blocks_count(fs_->super));
        blk64_t unmarked = 0;
        if (fs_->block_map == nullptr || first >= end ||
            ext2fs_find_first_zero_block_bitmap2(fs_->block_map, first, end - 1, &unmarked) != 0)
            return;
        unmarked_claim = "block " + std::to_string(unmarked) + ", which inode " + std::to_string(number) +
                         " names, is not marked in use (e2fsck -f mends the bitmap)";
    }

    ext2_filsys fs_;
    ext2_ino_t quota_;
    std::string_view type_;
    const std::vector<owned_run>& owned_;
    std::string_view map_name_;
};

}  // namespace

quota_inode_claims find_claims_on_quota_inode(ext2_filsys fs, ext2_ino_t quota,
                                              std::string_view type, const quota_inode_map& map,
                                              std::string_view map_name) {
    claims_visitor visitor(fs, quota, type, map, map_name);
    const std::string failed = scan_filesystem(fs, visitor);
    quota_inode_claims claims{"", visitor.unmarked_claim};
    if (!visitor.block_claim.empty())
        claims.on_the_inode = visitor.block_claim;
    else if (!visitor.entry_claim.empty())
        claims.on_the_inode = visitor.entry_claim;
    else if (!failed.empty())
        claims.on_the_inode = "can't tell what other inodes hold: " + failed;
    return claims;
}

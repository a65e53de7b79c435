// The claims on the quota inode: its blocks, sorted by physical block as the map lists them,
// are looked up for every run of blocks that another inode names, and every directory entry
// is compared with its number. The first claim of each kind is kept; another inode's block
// comes before an entry.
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
    claims_visitor(ext2_ino_t quota, std::string_view type, const quota_inode_map& map,
                   std::string_view map_name)
        : quota_(quota), type_(type), owned_(map.owned), map_name_(map_name) {}

    void blocks(ext2_ino_t number, std::uint64_t physical, std::uint64_t count,
                scanned_block_role, std::uint64_t) override {
        if (number == quota_ || !block_claim.empty() || count == 0) return;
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

    std::string block_claim, entry_claim;

private:
    ext2_ino_t quota_;
    std::string_view type_;
    const std::vector<owned_run>& owned_;
    std::string_view map_name_;
};

}  // namespace

std::string find_claims_on_quota_inode(ext2_filsys fs, ext2_ino_t quota, std::string_view type,
                                       const quota_inode_map& map, std::string_view map_name) {
    claims_visitor visitor(quota, type, map, map_name);
    const std::string failed = scan_filesystem(fs, visitor);
    if (!visitor.block_claim.empty()) return visitor.block_claim;
    if (!visitor.entry_claim.empty()) return visitor.entry_claim;
    if (!failed.empty()) return "can't tell what other inodes hold: " + failed;
    return "";
}

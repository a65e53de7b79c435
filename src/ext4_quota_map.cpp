// The quota inode's block map, walked once and checked against the filesystem's metadata, its
// block bitmap and itself. The extent tree and the indirect map are decoded here rather than
// by the library, so that each of their blocks is checked before it is read.
#include "ext4_quota_map.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "quota_layout.hpp"

namespace {

// The extent tree's records: a 12-byte header, then 12-byte entries, in the inode's block
// array and in each block of the tree.
constexpr std::size_t extent_header_size = 12;
// The inode's 60 bytes hold the header and four entries (12 + 4 * 12 = 60). Deeper nodes fill a
// whole filesystem block, so the same decoder takes the size as a parameter.
constexpr std::size_t extent_entry_size = 12;
constexpr std::uint64_t extent_magic = 0xf30a;
// Bounds the recursion of walk_extent_node: a root may claim at most this depth, and each child
// must be exactly one level lower.
constexpr unsigned deepest_extent_tree = 5;
constexpr std::uint64_t longest_written_extent = 32768;  // longer lengths mark unwritten ones
// Logical block numbers are 32-bit: no map reaches this block.
constexpr std::uint64_t logical_blocks_end = std::uint64_t{1} << 32;

// The block map in the inode: i_block as the 60 bytes it is on disk.
constexpr std::size_t inode_map_size = EXT2_N_BLOCKS * 4;

// The format may hold only %llu conversions, three at most; arguments it doesn't use are ignored.
// Text past 255 characters is cut, so longer, variable parts such as library messages are appended
// by the callers instead.
std::string text_of(const char* fmt, unsigned long long a, unsigned long long b = 0,
                    unsigned long long c = 0) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, fmt, a, b, c);
    return buffer;
}

// A half-open range of physical blocks, [first, end), with the words that complete a "maps to
// block N, ..." message.
struct metadata_range {
    std::uint64_t first, end;
    std::string what;
};

// Who named an accepted run of physical blocks: a logical block of the inode, or one of the
// map's own blocks.
struct named_run {
    // Exclusive. The run's first block is its key in named_.
    std::uint64_t end;
    std::optional<std::uint64_t> logical;  // nullopt: a block of the map itself
    const char* map_block_name;
};

// One stretch of blocks refused for a single reason. Blocks before `offset` are good; those after
// offset + count have not been judged yet.
struct bad_part {
    std::uint64_t offset, count;  // inside the run being checked
    std::string why;
};

class map_walk {
public:
    map_walk(ext2_filsys fs, quota_inode_map& map) : fs_(fs), map_(map) {
        collect_metadata();
        errcode_t code = ext2fs_read_block_bitmap(fs_);
        if (code == EXT2_ET_BLOCK_BITMAP_CSUM_INVALID) code = read_bitmap_past_its_checksum();
        if (code != 0) map_.bitmap_failure = error_message(code);
    }

    void walk(const ext2_inode& inode);
    void list_owned() const;

private:
    // A rewrite cut short between a block bitmap and its group descriptor leaves the
    // descriptor's checksum of the bitmap stale; the bits are what the crash-safe order of
    // the rewrite left (every block that an inode maps marked in use), and the next rewrite
    // writes the checksum again.
    errcode_t read_bitmap_past_its_checksum() {
        const int ignored = fs_->flags & EXT2_FLAG_IGNORE_CSUM_ERRORS;
        fs_->flags |= EXT2_FLAG_IGNORE_CSUM_ERRORS;
        const errcode_t code = ext2fs_read_block_bitmap(fs_);
        fs_->flags = (fs_->flags & ~EXT2_FLAG_IGNORE_CSUM_ERRORS) | ignored;
        if (code == 0) map_.bitmap_checksum_stale = true;
        return code;
    }


    void add_metadata(std::uint64_t first, std::uint64_t count, std::string what);
    void collect_metadata();
    void collect_journal();

    std::optional<bad_part> first_bad_part(std::uint64_t physical, std::uint64_t count) const;
    std::string owner_of(std::uint64_t physical) const;
    void check_data(std::uint64_t logical, std::uint64_t physical, std::uint64_t count,
                    run_kind kind);
    bool check_map_block(std::uint64_t physical, std::uint64_t lo, std::uint64_t hi);
    void refuse(std::uint64_t logical, std::uint64_t end, std::string why);
    void note_bad(std::string why);

    void walk_extent_node(const unsigned char* node, std::size_t size, std::uint64_t lo,
                          std::uint64_t hi, std::optional<unsigned> depth, std::string where);
    bool extent_node_is_sound(const unsigned char* node, std::size_t size, std::uint64_t lo,
                              std::uint64_t hi, std::optional<unsigned> depth) const;
    void walk_indirect(std::uint64_t physical, unsigned level, std::uint64_t lo);
    void add_indirect_data(std::uint64_t logical, std::uint64_t physical);
    void flush_pending();

    ext2_filsys fs_;
    quota_inode_map& map_;
    std::vector<metadata_range> metadata_;  // by first block, none overlapping
    // Keyed by first physical block. Runs never overlap, because a run is added only after
    // first_bad_part has found none of its blocks here; owner_of and the lookup in first_bad_part
    // rely on that.
    std::map<std::uint64_t, named_run> named_;
    // Set by walk() before the first check, since check_map_block copies the pointer into named_
    // and into its messages. It points at string literals, so the copies stay valid.
    const char* map_block_name_ = "";
    std::optional<mapped_run> pending_;  // indirect maps: data blocks joined into runs
};

void map_walk::add_metadata(std::uint64_t first, std::uint64_t count, std::string what) {
    // A count of 0 is dropped, which lets callers pass a condition as the count, as is done for
    // the resize inode's block.
    if (count > 0) metadata_.push_back({first, first + count, std::move(what)});
}

void map_walk::collect_metadata() {
    ext2_super_block& sb = *fs_->super;
    const bool meta_bg = ext2fs_has_feature_meta_bg(&sb);
    // With meta_bg, only the first s_first_meta_bg descriptor blocks keep the old layout next to
    // the superblock. The others are spread over the groups and come back as new_desc below.
    const std::uint64_t descriptors = meta_bg ? sb.s_first_meta_bg : fs_->desc_blocks;
    const std::uint64_t reserved = meta_bg ? 0 : sb.s_reserved_gdt_blocks;
    for (dgrp_t g = 0; g < fs_->group_desc_count; ++g) {
        blk64_t super = 0, old_desc = 0, new_desc = 0;
        blk_t used = 0;
        ext2fs_super_and_bgd_loc2(fs_, g, &super, &old_desc, &new_desc, &used);
        // The group is asked whether it has a superblock, rather than testing `super` for 0,
        // because block 0 is a real superblock location when blocks are larger than 1024 bytes.
        if (ext2fs_bg_has_super(fs_, g)) add_metadata(super, 1, text_of("the superblock of group %llu", g));
        if (old_desc != 0) {
            add_metadata(old_desc, descriptors, text_of("the group descriptors of group %llu", g));
            add_metadata(old_desc + descriptors, reserved,
                         text_of("the reserved descriptor blocks of group %llu", g));
        }
        if (new_desc != 0) add_metadata(new_desc, 1, text_of("the group descriptors of group %llu", g));
        add_metadata(ext2fs_block_bitmap_loc(fs_, g), 1, text_of("the block bitmap of group %llu", g));
        add_metadata(ext2fs_inode_bitmap_loc(fs_, g), 1, text_of("the inode bitmap of group %llu", g));
        add_metadata(ext2fs_inode_table_loc(fs_, g), fs_->inode_blocks_per_group,
                     text_of("the inode table of group %llu", g));
    }
    if (ext2fs_has_feature_mmp(&sb)) add_metadata(sb.s_mmp_block, 1, "the multiple-mount protection block");
    if (ext2fs_has_feature_resize_inode(&sb)) {
        ext2_inode resize{};
        if (ext2fs_read_inode(fs_, EXT2_RESIZE_INO, &resize) == 0)
            add_metadata(resize.i_block[EXT2_DIND_BLOCK], resize.i_block[EXT2_DIND_BLOCK] != 0,
                         "the resize inode's block map");
    }
    // The journal must be collected before the sort, so that its runs are ordered and merged with
    // the rest.
    collect_journal();
    std::sort(metadata_.begin(), metadata_.end(),
              [](const metadata_range& a, const metadata_range& b) { return a.first < b.first; });
    // Overlapping ranges (a damaged descriptor) merge under the first one's name.
    std::vector<metadata_range> merged;
    // Afterwards both the starts and the ends ascend, which the binary search in first_bad_part
    // needs. Ranges 10 to 20 and 15 to 30 become 10 to 30; ranges that merely touch stay apart and
    // keep their own names.
    for (metadata_range& r : metadata_) {
        if (!merged.empty() && r.first < merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(std::move(r));
    }
    metadata_.swap(merged);
}

struct journal_blocks {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // first, count
};

// Called by the library for each block of the journal. Neighbours are joined, so blocks 100, 101,
// 102 become the one run {100, 3}. Returning 0 tells the library to go on and that the block
// number is unchanged.
int note_journal_block(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* data) {
    auto& j = *static_cast<journal_blocks*>(data);
    if (!j.runs.empty() && j.runs.back().first + j.runs.back().second == *block)
        ++j.runs.back().second;
    else
        j.runs.push_back({*block, 1});
    return 0;
}

// The journal's blocks, its own map's included, as the library walks them. A journal that
// cannot be walked protects nothing more.
void map_walk::collect_journal() {
    ext2_super_block& sb = *fs_->super;
    if (!ext2fs_has_feature_journal(&sb) || sb.s_journal_inum == 0 ||
        sb.s_journal_inum > sb.s_inodes_count)
        return;
    journal_blocks j;
    ext2fs_block_iterate3(fs_, sb.s_journal_inum, BLOCK_FLAG_READ_ONLY, nullptr,
                          note_journal_block, &j);
    for (const auto& [first, count] : j.runs) add_metadata(first, count, "the journal");
}

std::string map_walk::owner_of(std::uint64_t physical) const {
    // upper_bound finds the first run that starts after `physical`, so the one before it is the
    // owner. If a run starts at block 500 for logical block 20, block 503 is reported as logical
    // block 23.
    auto it = named_.upper_bound(physical);
    --it;  // the caller found an overlap, so a run starts at or before `physical`
    if (!it->second.logical) return std::string("which holds ") + it->second.map_block_name;
    return text_of("which block %llu of the quota inode maps to too",
                   *it->second.logical + (physical - it->first));
}

// The first bad block of a run of physical blocks, and how many follow it for the same
// reason; nullopt when the whole run is good.
std::optional<bad_part> map_walk::first_bad_part(std::uint64_t physical,
                                                 std::uint64_t count) const {
    const std::uint64_t first = fs_->super->s_first_data_block;
    const std::uint64_t end = ext2fs_blocks_count(fs_->super);
    const std::uint64_t run_end = physical + count;
    const std::string outside =
        text_of("outside the filesystem, whose blocks are %llu to %llu", first, end - 1);
    // Returns at once, since nothing can be bad at a lower offset than 0. check_data asks again
    // about whatever lies beyond these blocks.
    if (physical < first) return bad_part{0, std::min(count, first - physical), outside};
    std::optional<bad_part> found;
    if (run_end > end) {
        // For a filesystem ending at block 1000, a run of 5 from block 998 gives offset 2 and
        // count 3.
        const std::uint64_t at = physical >= end ? 0 : end - physical;
        found = bad_part{at, count - at, outside};
    }
    const std::uint64_t inside_end = std::min(run_end, end);
    if (physical >= inside_end) return found;
    // Keeps the problem with the lowest offset, because check_data accepts everything before it.
    // On a tie the earlier test wins: outside, then metadata, then named twice, then not in use.
    const auto better = [&found](std::uint64_t at, std::uint64_t n, std::string why) {
        if (!found || at < found->offset) found = bad_part{at, n, std::move(why)};
    };
    // The first metadata range that ends after `physical`; it is the only candidate, since later
    // ones start further on.
    const auto meta = std::partition_point(metadata_.begin(), metadata_.end(),
                                           [physical](const metadata_range& r) { return r.end <= physical; });
    if (meta != metadata_.end() && meta->first < inside_end) {
        const std::uint64_t from = std::max(meta->first, physical);
        better(from - physical, std::min(meta->end, inside_end) - from, meta->what);
    }
    auto named = named_.upper_bound(physical);
    // The run before may begin earlier and still reach into this one, so step back to it when it
    // does.
    if (named != named_.begin() && std::prev(named)->second.end > physical) --named;
    if (named != named_.end() && named->first < inside_end) {
        const std::uint64_t from = std::max(named->first, physical);
        better(from - physical, std::min(named->second.end, inside_end) - from, owner_of(from));
    }
    blk64_t unused = 0;
    // The library's search takes an inclusive end, hence inside_end - 1, and returns 0 when it
    // finds a block.
    if (fs_->block_map != nullptr &&
        ext2fs_find_first_zero_block_bitmap2(fs_->block_map, physical, inside_end - 1, &unused) == 0) {
        blk64_t used_again = 0;
        // The bad part ends at the next block that is in use: with 40 to 42 free and 43 used, a
        // run from block 38 to 49 gives offset 2 and count 3.
        const std::uint64_t stop =
            ext2fs_find_first_set_block_bitmap2(fs_->block_map, unused, inside_end - 1, &used_again) == 0
                ? used_again
                : inside_end;
        better(unused - physical, stop - unused, "which is not marked in use");
    }
    return found;
}

void map_walk::note_bad(std::string why) {
    // Only the first reason is kept; later ones still refuse their blocks but don't replace the
    // message.
    if (map_.first_bad.empty()) map_.first_bad = std::move(why);
}

void map_walk::refuse(std::uint64_t logical, std::uint64_t end, std::string why) {
    note_bad(std::move(why));
    // The logical blocks stay in the list as a refused run, with physical block 0, so that
    // find_run can tell them from a hole. An empty range records the reason only.
    if (logical < end) map_.runs.push_back({logical, 0, end - logical, run_kind::refused});
}

// Accepts the good parts of a run of data blocks, and refuses the rest.
void map_walk::check_data(std::uint64_t logical, std::uint64_t physical, std::uint64_t count,
                          run_kind kind) {
    // Each round takes the good blocks up to the first bad part, then skips that part. Ten blocks
    // from 100, with 104 and 105 holding metadata, become 4 accepted, 2 refused and 4 accepted
    // from 106. A bad part has at least one block, so the loop ends.
    while (count > 0) {
        const std::optional<bad_part> bad = first_bad_part(physical, count);
        const std::uint64_t good = bad ? bad->offset : count;
        if (good > 0) {
            // Named at once, so that a later entry mapping to the same blocks is refused. This
            // holds for unwritten extents too, although their run is listed with physical block 0.
            named_.emplace(physical, named_run{physical + good, logical, ""});
            map_.runs.push_back({logical, kind == run_kind::written ? physical : 0, good, kind});
        }
        if (!bad) return;
        const std::uint64_t at = bad->offset;
        refuse(logical + at, logical + at + bad->count,
               text_of("block %llu of the quota inode maps to block %llu, ", logical + at,
                       physical + at) +
                   bad->why);
        logical += at + bad->count;
        physical += at + bad->count;
        count -= at + bad->count;
    }
}

// A block of the map itself, checked before it is read: true when it may be read. A bad one
// refuses the logical blocks below it.
bool map_walk::check_map_block(std::uint64_t physical, std::uint64_t lo, std::uint64_t hi) {
    const std::optional<bad_part> bad = first_bad_part(physical, 1);
    if (!bad) {
        // Naming the block before its contents are followed also stops loops: a tree that points
        // back to one of its own blocks finds it named already and is refused.
        named_.emplace(physical, named_run{physical + 1, std::nullopt, map_block_name_});
        return true;
    }
    refuse(lo, hi, std::string("a block of ") + map_block_name_ +
                       text_of(" lies in block %llu, ", physical) + bad->why);
    return false;
}

bool read_map_block(ext2_filsys fs, std::uint64_t physical, std::vector<unsigned char>& bytes,
                    std::string& why) {
    bytes.assign(fs->blocksize, 0);
    const errcode_t code = io_channel_read_blk64(fs->io, physical, 1, bytes.data());
    if (code == 0) return true;
    why = error_message(code);
    return false;
}

// A node is used only when all of it is sound: the header, and entries in ascending order
// inside the logical blocks that its parent gives it.
bool map_walk::extent_node_is_sound(const unsigned char* node, std::size_t size,
                                    std::uint64_t lo, std::uint64_t hi,
                                    std::optional<unsigned> depth) const {
    const std::uint64_t entries = load_le(node + 2, 2), most = load_le(node + 4, 2);
    const std::uint64_t node_depth = load_le(node + 6, 2);
    // The capacity is checked against the node's real size and the entry count against the
    // capacity, so no entry is read past the buffer. `depth` is empty only for the root, whose own
    // header sets the depth.
    if (load_le(node, 2) != extent_magic || entries > most ||
        extent_header_size + most * extent_entry_size > size || node_depth > deepest_extent_tree ||
        (depth && node_depth != *depth))
        return false;
    std::uint64_t next = lo;  // the lowest logical block that the next entry may name
    for (std::uint64_t i = 0; i < entries; ++i) {
        const unsigned char* e = node + extent_header_size + i * extent_entry_size;
        const std::uint64_t first = load_le(e, 4);
        // Gaps are allowed, as they are holes; going back or overlapping is not. After an extent
        // of 4 blocks at logical block 8, the next may start at 12 or later.
        if (first < next || first >= hi) return false;
        if (node_depth > 0) {
            next = first + 1;
            continue;
        }
        // A length of 32768 is a written extent of that many blocks, while 32769 is an unwritten
        // one of a single block. Length 0 is refused.
        const std::uint64_t length = load_le(e + 4, 2);
        const std::uint64_t blocks =
            length > longest_written_extent ? length - longest_written_extent : length;
        if (blocks == 0 || first + blocks > hi) return false;
        next = first + blocks;
    }
    return true;
}

void map_walk::walk_extent_node(const unsigned char* node, std::size_t size, std::uint64_t lo,
                                std::uint64_t hi, std::optional<unsigned> depth,
                                std::string where) {
    // One unsound entry refuses the node's whole logical range, before any of its entries has been
    // accepted.
    if (!extent_node_is_sound(node, size, lo, hi, depth)) {
        refuse(lo, hi, "the quota inode's extent tree is damaged " + where);
        return;
    }
    const std::uint64_t entries = load_le(node + 2, 2);
    const auto node_depth = static_cast<unsigned>(load_le(node + 6, 2));
    for (std::uint64_t i = 0; i < entries; ++i) {
        const unsigned char* e = node + extent_header_size + i * extent_entry_size;
        const std::uint64_t first = load_le(e, 4);
        if (node_depth == 0) {
            const std::uint64_t length = load_le(e + 4, 2);
            const bool unwritten = length > longest_written_extent;
            // The physical block has 48 bits: the high 16 at offset 6, the low 32 at offset 8.
            // High 1 and low 5 give 4294967301.
            const std::uint64_t physical = load_le(e + 8, 4) | load_le(e + 6, 2) << 32;
            check_data(first, physical, unwritten ? length - longest_written_extent : length,
                       unwritten ? run_kind::unwritten : run_kind::written);
            continue;
        }
        // A child covers the logical blocks up to the next entry's first one, and the last child
        // covers the rest of its parent's range.
        const std::uint64_t end =
            i + 1 < entries ? load_le(e + extent_entry_size, 4) : hi;
        // Index entries keep the low 32 bits first, at offset 4, and the high 16 at offset 8,
        // unlike the extents above.
        const std::uint64_t child = load_le(e + 4, 4) | load_le(e + 8, 2) << 32;
        // check_map_block has already refused the range below the child, so the walk just moves to
        // the next entry.
        if (!check_map_block(child, first, end)) continue;
        std::vector<unsigned char> bytes;
        std::string why;
        if (!read_map_block(fs_, child, bytes, why)) {
            refuse(first, end, text_of("block %llu of the quota inode's extent tree can't be read: ", child) + why);
            continue;
        }
        walk_extent_node(bytes.data(), bytes.size(), first, end, node_depth - 1,
                         text_of("in block %llu", child));
    }
}

void map_walk::flush_pending() {
    if (!pending_) return;
    const mapped_run run = *pending_;
    pending_.reset();
    check_data(run.logical, run.physical, run.count, run_kind::written);
}

void map_walk::add_indirect_data(std::uint64_t logical, std::uint64_t physical) {
    // Joins a block only when it follows both logically and physically. Logical 0 and 1 at blocks
    // 200 and 201 make one run of 2; logical 2 at block 300 checks that run and starts another.
    if (pending_ && pending_->logical + pending_->count == logical &&
        pending_->physical + pending_->count == physical) {
        ++pending_->count;
        return;
    }
    flush_pending();
    pending_ = mapped_run{logical, physical, 1, run_kind::written};
}

// An indirect block of `level` (1: it names data blocks) whose first entry maps logical
// block `lo`.
void map_walk::walk_indirect(std::uint64_t physical, unsigned level, std::uint64_t lo) {
    const std::uint64_t per_block = fs_->blocksize / 4;
    std::uint64_t span = 1;  // logical blocks under one entry
    // With 1024-byte blocks there are 256 entries in each, so one entry covers 1 block at level 1,
    // 256 at level 2 and 65536 at level 3.
    for (unsigned l = 1; l < level; ++l) span *= per_block;
    if (lo >= logical_blocks_end) return;
    // The waiting data run has to be checked first: its blocks must be named before this map block
    // is compared with them, and its entry must precede any refusal here to keep the runs in
    // logical order.
    flush_pending();
    // The range is cut at the 32-bit limit, which a level 3 tree passes with 8192-byte blocks,
    // where it would span 2^33 logical blocks.
    if (!check_map_block(physical, lo, std::min(lo + span * per_block, logical_blocks_end))) return;
    std::vector<unsigned char> bytes;
    std::string why;
    if (!read_map_block(fs_, physical, bytes, why)) {
        refuse(lo, std::min(lo + span * per_block, logical_blocks_end),
               text_of("indirect block %llu of the quota inode can't be read: ", physical) + why);
        return;
    }
    for (std::uint64_t i = 0; i < per_block && lo + i * span < logical_blocks_end; ++i) {
        const std::uint64_t entry = load_le(bytes.data() + i * 4, 4);
        // Entry 0 is a hole: no run is recorded, so find_run gives nullptr for the blocks below
        // it.
        if (entry == 0) continue;
        if (level == 1)
            add_indirect_data(lo + i, entry);
        else
            walk_indirect(entry, level - 1, lo + i * span);
    }
}

void map_walk::walk(const ext2_inode& inode) {
    unsigned char in_inode[inode_map_size];
    // Lays the map out as little-endian bytes, so that the root node goes through the same decoder
    // as nodes read from the image.
    for (std::size_t i = 0; i < EXT2_N_BLOCKS; ++i) store_le(in_inode + i * 4, 4, inode.i_block[i]);
    if ((inode.i_flags & EXT4_EXTENTS_FL) != 0) {
        map_block_name_ = "the quota inode's extent tree";
        walk_extent_node(in_inode, sizeof in_inode, 0, logical_blocks_end, std::nullopt,
                         "in the inode");
        return;
    }
    map_block_name_ = "the quota inode's indirect map";
    for (std::uint64_t b = 0; b < EXT2_NDIR_BLOCKS; ++b)
        if (inode.i_block[b] != 0) add_indirect_data(b, inode.i_block[b]);
    const std::uint64_t per_block = fs_->blocksize / 4;
    std::uint64_t lo = EXT2_NDIR_BLOCKS, span = per_block;
    // The step adds the old span to `lo` before widening it, and that order matters. With
    // 1024-byte blocks the three trees start at logical blocks 12, 268 and 65804.
    for (unsigned level = 1; level <= 3; ++level, lo += span, span *= per_block)
        if (inode.i_block[EXT2_NDIR_BLOCKS + level - 1] != 0)
            walk_indirect(inode.i_block[EXT2_NDIR_BLOCKS + level - 1], level, lo);
    // The last data run is still waiting here; without this it would be neither checked nor
    // listed.
    flush_pending();
}

void map_walk::list_owned() const {
    for (const auto& [physical, run] : named_)
        map_.owned.push_back({physical, run.end - physical, run.logical});
}

}  // namespace

quota_inode_map map_quota_inode(ext2_filsys fs, const ext2_inode& inode) {
    quota_inode_map map;
    map_walk walk(fs, map);
    walk.walk(inode);
    walk.list_owned();
    return map;
}

// Needs runs in ascending logical order without overlaps, as map_quota_inode builds them. For a
// run of 5 blocks at logical block 10, block 12 finds it and block 15 gives nullptr, meaning a
// hole. The pointer is into `runs` and lasts only while that vector is unchanged.
const mapped_run* find_run(const std::vector<mapped_run>& runs, std::uint64_t logical) {
    auto it = std::upper_bound(runs.begin(), runs.end(), logical,
                               [](std::uint64_t l, const mapped_run& r) { return l < r.logical; });
    if (it == runs.begin()) return nullptr;
    --it;
    return logical - it->logical < it->count ? &*it : nullptr;
}

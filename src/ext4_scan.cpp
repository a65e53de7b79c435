// The whole-filesystem scan. The inode tables come through libext2fs' inode scan, which reads
// a group's table in large pieces and skips what the group descriptors mark unused; the maps
// are decoded here, so that every block is checked to lie inside the filesystem before it is
// read, and a damaged map (a loop of index blocks, an entry past its block) ends where its
// damage starts. The reads of map blocks are bounded by the filesystem's own block count, so
// no image, however damaged, makes the scan read more than that many of them.
#include "ext4_scan.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "quota_layout.hpp"

namespace {

constexpr std::size_t inode_table_read = 1 << 20;  // bytes of inode table per read
constexpr std::size_t directory_read_blocks = 256;  // neighbouring directory blocks per read
constexpr std::size_t extent_header_size = 12;
constexpr std::size_t extent_entry_size = 12;
constexpr std::uint64_t extent_magic = 0xf30a;
constexpr unsigned deepest_extent_tree = 5;
// A leaf entry's length up to this value counts written blocks; above it the extent is unwritten
// and the excess is its length: 32768 is 32768 written blocks, 32769 one unwritten block.
constexpr std::uint64_t longest_written_extent = 32768;
// The inode's 15 block words, 60 bytes: room for an extent header and four entries, or for the
// start of an inline directory.
constexpr std::size_t inode_map_size = EXT2_N_BLOCKS * 4;
constexpr std::size_t dirent_header_size = 8;

struct directory_block {
    std::uint64_t physical;
    ext2_ino_t directory;
};

// Feeds the visitor in two passes. walk() takes one inode at a time, reports it and the blocks its
// map names, and notes the blocks of directories; read_directories() then reads the noted blocks
// and reports their entries, so it belongs after the last walk(). The number_ and directory_
// members describe the inode being walked, and the block reports made further down the map rely on
// them.
class inode_walker {
public:
    inode_walker(ext2_filsys fs, filesystem_scan_visitor& visitor)
        : fs_(fs), visitor_(visitor), reads_left_(ext2fs_blocks_count(fs->super)),
          directory_blocks_left_(ext2fs_blocks_count(fs->super)) {}

    void walk(ext2_ino_t number, const ext2_inode& inode, std::span<const unsigned char> bytes);
    std::string read_directories();

    // Empty while all goes well. Once it is set, read_map_block() refuses further reads, so a walk
    // in progress stops descending, and the scan's loop ends after it.
    std::string failure;

private:
    bool inside(std::uint64_t block) const {
        return block >= fs_->super->s_first_data_block && block < ext2fs_blocks_count(fs_->super);
    }
    bool read_map_block(std::uint64_t block, std::vector<unsigned char>& bytes);
    void data(std::uint64_t logical, std::uint64_t physical, std::uint64_t count);
    void flush_pending();
    void extent_node(const unsigned char* node, std::size_t size, std::optional<unsigned> depth);
    void indirect(std::uint64_t physical, unsigned level, std::uint64_t lo);
    void inline_directory(const ext2_inode& inode);
    void parse_entries(ext2_ino_t directory, const unsigned char* bytes, std::size_t size);

    ext2_filsys fs_;
    filesystem_scan_visitor& visitor_;
    // Both budgets start at the filesystem's block count and are shared by the whole scan, not
    // renewed for each inode. The second also bounds the memory that directory_blocks_ can take.
    std::uint64_t reads_left_, directory_blocks_left_;
    ext2_ino_t number_ = 0;
    bool directory_ = false;
    // The run being gathered from a block-mapped inode, with pending_count_ its length. It has to
    // be flushed before number_ changes.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pending_;  // logical, physical
    std::uint64_t pending_count_ = 0;
    std::vector<directory_block> directory_blocks_;
};

// False has two meanings: a block outside the filesystem is skipped with failure untouched, so the
// scan goes on, while a spent budget or a failed read sets failure and ends it.
bool inode_walker::read_map_block(std::uint64_t block, std::vector<unsigned char>& bytes) {
    if (!inside(block) || !failure.empty()) return false;
    if (reads_left_ == 0) {
        failure = "the inodes' maps name more blocks than the filesystem holds";
        return false;
    }
    --reads_left_;
    bytes.assign(fs_->blocksize, 0);
    if (const errcode_t code = io_channel_read_blk64(fs_->io, block, 1, bytes.data())) {
        failure = "block " + std::to_string(block) + " can't be read: " + error_message(code);
        return false;
    }
    return true;
}

void inode_walker::data(std::uint64_t logical, std::uint64_t physical, std::uint64_t count) {
    // The run goes to the visitor as the map states it, before any range check, so a visitor must
    // expect blocks outside the filesystem. Only the directory blocks kept below are checked.
    visitor_.blocks(number_, physical, count, scanned_block_role::data, logical);
    if (!directory_) return;
    for (std::uint64_t b = physical; b < physical + count && inside(b); ++b) {
        if (directory_blocks_left_ == 0) {
            if (failure.empty()) failure = "the directories name more blocks than the filesystem holds";
            return;
        }
        --directory_blocks_left_;
        directory_blocks_.push_back({b, number_});
    }
}

// Indirect maps name one block at a time: runs that follow each other are joined first.
void inode_walker::flush_pending() {
    if (pending_) data(pending_->first, pending_->second, pending_count_);
    pending_.reset();
}

void inode_walker::extent_node(const unsigned char* node, std::size_t size,
                               std::optional<unsigned> depth) {
    const std::uint64_t entries = load_le(node + 2, 2), most = load_le(node + 4, 2);
    const std::uint64_t node_depth = load_le(node + 6, 2);
    // The entry count is held to the stated maximum and that maximum to the node's bytes, so no
    // entry is read past its end: in the inode, 12 + 4 * 12 = 60 just fits. A node that fails is
    // dropped without setting failure, and its siblings are still walked.
    if (load_le(node, 2) != extent_magic || entries > most ||
        extent_header_size + most * extent_entry_size > size || node_depth > deepest_extent_tree ||
        (depth && node_depth != *depth))
        return;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const unsigned char* e = node + extent_header_size + i * extent_entry_size;
        if (node_depth == 0) {
            const std::uint64_t length = load_le(e + 4, 2);
            const std::uint64_t blocks =
                length > longest_written_extent ? length - longest_written_extent : length;
            // A physical block number has 48 bits: in a leaf entry the low 32 are at byte 8 and
            // the high 16 at byte 6, while an index entry keeps them at bytes 4 and 8.
            data(load_le(e, 4), load_le(e + 8, 4) | load_le(e + 6, 2) << 32, blocks);
            continue;
        }
        const std::uint64_t child = load_le(e + 4, 4) | load_le(e + 8, 2) << 32;
        visitor_.blocks(number_, child, 1, scanned_block_role::map, 0);
        // Each level has its own buffer, since the caller's loop is still reading entries from the
        // parent node.
        std::vector<unsigned char> bytes;
        if (read_map_block(child, bytes))
            extent_node(bytes.data(), bytes.size(), static_cast<unsigned>(node_depth - 1));
    }
}

// An indirect block of `level` (1: it names data blocks) whose first entry maps logical
// block `lo`.
void inode_walker::indirect(std::uint64_t physical, unsigned level, std::uint64_t lo) {
    // Reports the data gathered so far before this map block, which keeps the visitor's calls in
    // the order of the walk.
    flush_pending();
    visitor_.blocks(number_, physical, 1, scanned_block_role::map, 0);
    std::vector<unsigned char> bytes;
    if (!read_map_block(physical, bytes)) return;
    const std::uint64_t per_block = fs_->blocksize / 4;
    std::uint64_t span = 1;
    // The logical blocks under one entry: 1 at level 1, and with 4096-byte blocks 1024 at level 2
    // and 1048576 at level 3. Entry 2 of a level 2 block whose lo is 1036 thus starts at 1036 + 2
    // * 1024 = 3084.
    for (unsigned l = 1; l < level; ++l) span *= per_block;
    for (std::uint64_t i = 0; i < per_block; ++i) {
        const std::uint64_t entry = load_le(bytes.data() + i * 4, 4);
        // A zero entry is a hole. Positions come from the index i, so what follows it keeps its
        // logical block.
        if (entry == 0) continue;
        if (level > 1) {
            indirect(entry, level - 1, lo + i * span);
            continue;
        }
        // An entry joins the run only if it follows on both sides: a run of 3 from logical 12 at
        // physical 500 takes logical 15 only at 503. The last run stays pending for the caller to
        // extend or flush.
        if (pending_ && pending_->first + pending_count_ == lo + i &&
            pending_->second + pending_count_ == entry) {
            ++pending_count_;
            continue;
        }
        flush_pending();
        pending_ = {lo + i, entry};
        pending_count_ = 1;
    }
}

void inode_walker::parse_entries(ext2_ino_t directory, const unsigned char* bytes,
                                 std::size_t size) {
    for (std::size_t at = 0; at + dirent_header_size <= size;) {
        const auto named = static_cast<ext2_ino_t>(load_le(bytes + at, 4));
        std::size_t length = static_cast<std::size_t>(load_le(bytes + at + 4, 2));
        // With 64 KiB blocks a whole block's length doesn't fit in 16 bits: 65535 or 0 stands for
        // it, and otherwise the two low bits, free because lengths are multiples of 4, carry bits
        // 16 and 17.
        if (fs_->blocksize >= 65536)
            length = length == 65535 || length == 0 ? fs_->blocksize
                                                    : (length & 65532) | ((length & 3) << 16);
        const std::size_t name_length = bytes[at + 6];
        // A length of at least 8 makes the loop advance, and one within size - at keeps the entry
        // and its name inside the buffer. The first entry that breaks a rule ends the parsing of
        // this piece, and the entries before it stay reported.
        if (length < dirent_header_size || length % 4 != 0 || length > size - at ||
            dirent_header_size + name_length > length)
            return;
        // Inode 0 marks an unused entry, a form that checksum tails and the index nodes of hashed
        // directories also take. It is stepped over by its length.
        if (named != 0)
            visitor_.entry(directory, named,
                           {reinterpret_cast<const char*>(bytes + at + dirent_header_size), name_length});
        at += length;
    }
}

// A directory whose entries live in the inode (and its system.data attribute): the parent's
// number first, then entries.
void inode_walker::inline_directory(const ext2_inode& inode) {
    std::size_t size = 0;
    if (ext2fs_inline_data_size(fs_, number_, &size) != 0 || size < 4) return;
    std::vector<unsigned char> bytes(size);
    ext2_inode copy = inode;
    if (ext2fs_inline_data_get(fs_, number_, &copy, bytes.data(), &size) != 0 || size < 4) return;
    // The inline form stores the parent as a bare number, so its ".." entry is made up here for
    // the visitor.
    visitor_.entry(number_, static_cast<ext2_ino_t>(load_le(bytes.data(), 4)), "..");
    // The part in the inode and the part in the attribute are parsed apart, as each holds its own
    // chain of entries: 160 bytes in all give 56 bytes after the parent's number, then 100.
    const std::size_t in_inode = std::min(size, inode_map_size);
    parse_entries(number_, bytes.data() + 4, in_inode - 4);
    if (size > in_inode) parse_entries(number_, bytes.data() + in_inode, size - in_inode);
}

void inode_walker::walk(ext2_ino_t number, const ext2_inode& inode,
                        std::span<const unsigned char> bytes) {
    const bool bad_blocks = number == EXT2_BAD_INO;
    // The bad blocks inode has no links yet maps blocks, so it passes the test for unused inodes.
    // The resize inode is left out entirely: the visitor sees neither its bytes nor its blocks.
    if ((inode.i_links_count == 0 && !bad_blocks) || number == EXT2_RESIZE_INO) return;
    number_ = number;
    directory_ = LINUX_S_ISDIR(inode.i_mode);
    visitor_.inode(number, inode);
    visitor_.inode_bytes(number, bytes);
    ext2_inode copy = inode;
    // Inodes may share an attribute block, so the visitor can be given the same one for several
    // numbers.
    if (const blk64_t attribute = ext2fs_file_acl_block(fs_, &copy))
        visitor_.blocks(number, attribute, 1, scanned_block_role::attribute, 0);
    if (directory_ && (inode.i_flags & EXT4_INLINE_DATA_FL) != 0) {
        inline_directory(inode);
        return;
    }
    // Device nodes, short symbolic links and the like keep something other than block numbers in
    // i_block, which must not be decoded as a map. The bad blocks inode is exempt because it has
    // no file type to pass this test with.
    if (!bad_blocks && !ext2fs_inode_has_valid_blocks2(fs_, &copy)) return;
    if ((inode.i_flags & EXT4_EXTENTS_FL) != 0) {
        unsigned char in_inode[inode_map_size];
        // Lays the words out as bytes so that the root goes through the same decoder as a tree
        // block; with no parent to compare with, its depth is taken from its own header.
        for (std::size_t i = 0; i < EXT2_N_BLOCKS; ++i) store_le(in_inode + i * 4, 4, inode.i_block[i]);
        extent_node(in_inode, sizeof in_inode, std::nullopt);
        return;
    }
    for (std::uint64_t b = 0; b < EXT2_NDIR_BLOCKS; ++b) {
        if (inode.i_block[b] == 0) continue;
        if (pending_ && pending_->first + pending_count_ == b &&
            pending_->second + pending_count_ == inode.i_block[b]) {
            ++pending_count_;
            continue;
        }
        flush_pending();
        pending_ = {b, inode.i_block[b]};
        pending_count_ = 1;
    }
    const std::uint64_t per_block = fs_->blocksize / 4;
    std::uint64_t lo = EXT2_NDIR_BLOCKS, span = per_block;
    // The first logical block moves on even where a top pointer is zero. With 4096-byte blocks the
    // levels start at 12, 1036 and 1049612; lo has to advance before span grows.
    for (unsigned level = 1; level <= 3; ++level, lo += span, span *= per_block)
        if (const std::uint64_t top = inode.i_block[EXT2_NDIR_BLOCKS + level - 1])
            indirect(top, level, lo);
    // Without this the last run would be lost or reported under the next inode's number.
    flush_pending();
}

// Every directory block, in disk order, neighbours read together.
std::string inode_walker::read_directories() {
    // A block claimed by two directories stays in the list twice and is parsed for both. The
    // repeat breaks the batch: 100, 101, 101, 102 is read as 100-101 and then 101-102.
    std::sort(directory_blocks_.begin(), directory_blocks_.end(),
              [](const directory_block& a, const directory_block& b) {
                  return a.physical < b.physical || (a.physical == b.physical && a.directory < b.directory);
              });
    const std::size_t block_size = fs_->blocksize;
    std::vector<unsigned char> bytes(directory_read_blocks * block_size);
    for (std::size_t i = 0; i < directory_blocks_.size();) {
        std::size_t end = i + 1;
        while (end < directory_blocks_.size() && end - i < directory_read_blocks &&
               directory_blocks_[end].physical == directory_blocks_[end - 1].physical + 1)
            ++end;
        const std::uint64_t first = directory_blocks_[i].physical;
        if (const errcode_t code = io_channel_read_blk64(fs_->io, first, static_cast<int>(end - i),
                                                         bytes.data()))
            return "directory block " + std::to_string(first) + " can't be read: " + error_message(code);
        // Neighbours on disk may belong to different directories, so each block is parsed under
        // its own. A directory's entries therefore arrive in disk order, not in its logical order.
        for (std::size_t k = i; k < end; ++k)
            parse_entries(directory_blocks_[k].directory,
                          bytes.data() + (directory_blocks_[k].physical - first) * block_size, block_size);
        i = end;
    }
    return "";
}

}  // namespace

// Returns "" after a complete scan, or else the reason it stopped; the visitor has by then
// received whatever came before the stop.
std::string scan_filesystem(ext2_filsys fs, filesystem_scan_visitor& visitor) {
    ext2_inode_scan scan = nullptr;
    const int buffer_blocks = static_cast<int>(std::max<std::size_t>(inode_table_read / fs->blocksize, 1));
    if (const errcode_t code = ext2fs_open_inode_scan(fs, buffer_blocks, &scan))
        return std::string("can't scan the inodes: ") + error_message(code);
    inode_walker walker(fs, visitor);
    // Sized for the whole on-disk inode, which can be larger than ext2_inode: the walker gets the
    // fixed fields through the struct and all the bytes through this buffer.
    std::vector<unsigned char> buffer(EXT2_INODE_SIZE(fs->super));
    ext2_inode inode{};
    std::string why;
    while (why.empty() && walker.failure.empty()) {
        ext2_ino_t number = 0;
        errcode_t code = ext2fs_get_next_inode_full(scan, &number, reinterpret_cast<ext2_inode*>(buffer.data()),
                                                    static_cast<int>(buffer.size()));
        // Another inode's checksum is the checker's business: its map is read as it stands.
        if (code == EXT2_ET_INODE_CSUM_INVALID || code == EXT2_ET_INODE_IS_GARBAGE) code = 0;
        if (code != 0) {
            why = std::string("can't read the inode tables: ") + error_message(code);
            break;
        }
        // Inode number 0 is how the library signals the end of the tables.
        if (number == 0) break;
        std::memcpy(&inode, buffer.data(), std::min(sizeof inode, buffer.size()));
        walker.walk(number, inode, buffer);
    }
    ext2fs_close_inode_scan(scan);
    if (why.empty()) why = walker.failure;
    // The directories are read only after every inode was walked without failure, so the visitor
    // knows the inodes before it gets the entries, apart from those of inline directories.
    if (why.empty()) why = walker.read_directories();
    return why;
}

// What `rebuild` makes of a damaged file, with no printing and no file of its own: the
// entries that the tree reaches, one per id, and the writer that lays them out as a new file
// with the format's own allocation, block by block as each one becomes final. A walk that
// lists its entries in ascending id order hands them to the writer as they come; any other
// is listed by position and sorted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "owner_usage.hpp"
#include "quota_layout.hpp"
#include "quota_tree.hpp"

// Where an entry that walk_entries lists lies, without its bytes: twelve bytes an entry, so
// that the positions of millions of entries fit where their bytes would not.
struct entry_position {
    std::uint32_t id, block;
    std::uint8_t slot;    // below entries_per_block_r0 (21)
    bool placed;          // the id's own words lead to this block
    bool salvaged = false;  // from a block that the tree does not reach
};
static_assert(entries_per_block_r0 < 256 && entries_per_block_r1 < 256);
static_assert(sizeof(entry_position) == 12);

// A block that could not be read, with the errno of the first failure.
struct unreadable_block {
    std::uint32_t block;
    int error;
};

// Ids that the tree names but whose entries it does not give: the ids `first_id` to
// `last_id`, whose words lead to `block`, a data block that holds no entry of them (their
// entries were overwritten) or that can't be read; or, at a tree block that can't be read,
// any id whose words lie in it.
struct missing_ids {
    std::uint32_t first_id, last_id, block;
    bool unreadable;  // false: the data block was read and holds none of them
    bool any_id;      // the ids of a tree block's range, which the tree never showed
};
// The missing ids of a step of the walk that finds no entry (absent, or unreadable), if any.
void note_missing_ids(std::vector<missing_ids>& missing, const tree_step& step);

// What the new file holds: the entries that the tree reaches and those salvaged from the
// plainly live data blocks that it does not reach, one per id in ascending id order.
struct rebuild_selection {
    std::uint64_t entries = 0;
    std::uint64_t left_out = 0;            // entries whose id another entry kept
    std::uint64_t ids_left_out = 0;        // ids (or ranges of them) named without an entry
    std::uint64_t salvaged = 0;            // of `entries`, those from blocks the tree does not reach
    std::uint64_t blocks_not_reached = 0;  // blocks that the tree does not reach, looked at
    std::vector<unreadable_block> unreadable;  // by the walk, then by the salvage
    // The entries hold the filesystem's usage, and its owners without one have an entry
    // (repair under -t).
    bool filesystem_usage = false;
};

struct listed_positions {
    std::vector<entry_position> entries;  // in the order of walk_entries (dump's order)
    entry_walk_counts reached;
    std::vector<std::uint32_t> reached_blocks;  // tree and data blocks, ascending
    std::vector<unreadable_block> unreadable;   // each once, in the order met
    std::vector<missing_ids> missing;           // in the order met
};

// Every entry that the tree reaches, as walk_entries lists it.
listed_positions list_entry_positions(const tree_file& file);

// The entries of the plainly live data blocks that the tree does not reach, as
// survey_hidden_blocks finds them. A block that the kernel freed keeps its count at 0 and
// its last entry's bytes, or lies on the free-block list, so deleted entries never come back.
struct salvage {
    std::vector<entry_position> entries;  // ascending block, then slot; none placed
    std::uint64_t blocks_read = 0;         // blocks that the tree does not reach, looked at
    std::vector<unreadable_block> unreadable;
};
salvage salvage_entries(const tree_file& file, std::int64_t size, std::uint64_t free_block_head,
                        const std::vector<std::uint32_t>& reached_blocks);

// Leaves one entry per id in `entries`, in ascending id order: the one that the tree reaches
// through its id (the first placed one, as the kernel's lookup takes the first slot that
// holds the id), otherwise the first listed (so an entry that the tree reaches comes before
// a salvaged one listed after it). Each entry dropped goes to `on_left_out` with
// the one kept in its place, in ascending id order and, for one id, in the order listed.
void keep_one_entry_per_id(std::vector<entry_position>& entries,
                           const std::function<void(const entry_position& dropped,
                                                    const entry_position& kept)>& on_left_out);

// Where the writer puts each block of the new file once it is final: 0, or an errno.
class block_sink {
public:
    virtual ~block_sink() = default;
    virtual int write_block(std::uint32_t block, const block_bytes& bytes) = 0;
    // Writes whatever the sink still holds: 0, or an errno.
    virtual int flush() { return 0; }
};

// A sink that gathers blocks into runs of consecutive ones and writes each run at once.
// `as_handed` keeps the order in which the blocks reach the file: only a block that follows
// the run joins it, so that a failed write leaves exactly the blocks before it written. `any`
// holds a window of blocks and writes it whole when a block falls past it, for a new file
// that a failure removes; `in_background` has a thread of the sink's own write each full
// window while the next one fills, and a failure is then reported by a later call (the next
// window's, or the flush).
class block_run_sink : public block_sink {
public:
    enum class order { as_handed, any };
    enum class writes { in_place, in_background };
    explicit block_run_sink(order o, writes w = writes::in_place);
    ~block_run_sink() override;
    int write_block(std::uint32_t block, const block_bytes& bytes) final;
    // Writes what the sink holds and waits for every write: 0, or the first failure.
    int flush() final;

protected:
    // Writes `size` bytes, whole blocks, at `position`: 0, or an errno. In the background,
    // on the sink's own thread, one call at a time.
    virtual int write_run(const unsigned char* bytes, std::size_t size, std::int64_t position) = 0;
    // A sink that writes in the background calls this at the start of its destructor, so
    // that no write_run of its own runs after it: it waits for the writes handed off.
    void stop_background_writes();

private:
    static constexpr std::size_t window_blocks = 1024;
    struct window {
        std::unique_ptr<unsigned char[]> bytes;
        std::array<bool, window_blocks> held{};
        std::uint32_t first = 0;  // the block at the start of the window
        std::size_t span = 0;     // the window's blocks up to the last one held; 0: empty
        // In the background: blocks behind the window, written with it, after its runs.
        std::vector<std::pair<std::uint32_t, block_bytes>> behind;
    };
    class background;
    bool holds(std::uint32_t block) const;
    int write_window(window& w);  // its runs, in order; it is empty after
    int hand_off();               // the window's runs are written, here or in the background
    order order_;
    window window_;
    std::unique_ptr<background> background_;
};

// A sink that keeps nothing: a writer run into it gives the new file's size, and meets every
// entry as the new file would, without a byte written.
class counting_sink : public block_sink {
public:
    int write_block(std::uint32_t, const block_bytes&) override { return 0; }
};

// A value that the new file's version cannot hold: the id, the field, the value and the
// largest value that the field holds, which is stored in its place.
struct misfit {
    std::uint32_t id;
    std::uint64_t quota_entry::*field;
    std::uint64_t value, stored;
};

// How a writer takes entries of the other version (convert): add_copy decodes the slots in
// `from`'s layout, and each value wider than its field in the writer's version goes to
// `misfits` (an entry's in the order of settable_entry_fields) and is stored as the largest
// value the field holds.
struct entry_converter {
    const entry_layout* from;
    std::vector<misfit> misfits;
};

// What the new file's block 0 keeps of the old one.
struct new_file_header {
    std::uint32_t magic;
    const entry_layout* entries;
    std::uint32_t block_grace, inode_grace, flags;
};

// What a writer given the filesystem's usage did with it: the entries whose own usage it
// replaced with other values, and the entries it added for owners that had none.
struct usage_written {
    std::uint64_t set = 0, added = 0;
};

// Lays out a new quota file as the kernel and e2fsprogs do when ids are added in ascending
// order: the tree blocks that a new id's path needs are appended as it needs them, then its
// entry goes into the first free slot of the data block at the head of the free-entry list,
// or of a new data block appended there; a full block leaves the list. Nothing is ever freed,
// so the free-block list stays empty and the free-entry list holds at most one block, whose
// links stay 0. Only the blocks on the current path and that one data block are held: in
// ascending id order, a tree block is final once the ids pass its range, and a data block
// once it is full.
class quota_tree_writer {
public:
    // With a converter, the entries come in its version and are fitted to the header's.
    quota_tree_writer(const new_file_header& header, block_sink& sink,
                      entry_converter* converter = nullptr);
    // Before the first add: every entry gets `usage`'s inodes and space for its id (none for
    // an id that owns nothing) in place of its own, limits and times kept, and each owner
    // without an entry gets one of its usage alone, in its place in id order. `usage` must
    // outlive the writer.
    void write_usage(const usage_by_owner& usage) {
        usage_ = &usage;
        next_owner_ = usage.begin();
    }
    const usage_written& usage_counts() const { return usage_counts_; }
    // Adds an entry whose id is greater than every id added before: 0, or the errno of the
    // block write that failed (EFBIG when the file would need more than 2^32 blocks).
    int add(const quota_entry& entry);
    // The same for slot `slot` of `block`, in the writer's version (the converter's when there
    // is one), whose id field holds `id`, as add(decode_entry(...)).
    int add_copy(const block_bytes& block, std::size_t slot, std::uint32_t id);
    // Writes the blocks still held, then block 0 with "Blocks" and the free-entry list.
    int finish();
    // Writes what the sink still holds, before a failure ends the new file short.
    int flush() { return sink_.flush(); }
    std::uint32_t blocks() const { return blocks_; }

private:
    int new_block(std::uint32_t& block);
    void set_path_word(std::size_t level, std::uint32_t word, std::uint32_t block);
    void clear_path_block(std::size_t level);
    int write_path_below(int level);
    // An id whose words above level 3 are the last id's takes the path that id made.
    bool takes_last_path(std::uint32_t id) const {
        static_assert(tree_depth == 4);  // the words above level 3: all but the lowest byte
        return added_any_ && id >> 8 == last_id_ >> 8;
    }
    int make_path(std::uint32_t id);
    int add_owners_below(std::uint64_t id);
    owner_usage usage_of(std::uint32_t id);
    int place(const quota_entry& entry);
    int take_slot(std::size_t& slot);
    int end_entry(std::uint32_t id, std::size_t slot);
    int write_data_block(std::uint32_t block);

    new_file_header header_;
    block_sink& sink_;
    entry_converter* converter_;
    std::array<block_bytes, tree_depth> path_{};          // [0] the root, [d] the level d block
    std::array<std::uint32_t, tree_depth> path_block_{};  // 0: no block at that level yet
    // The words of each path block that may be other than 0, [first, end): clearing a block
    // for its next use clears those alone, which at the lower levels are a few.
    struct word_span {
        std::uint32_t first = 0, end = 0;
    };
    std::array<word_span, tree_depth> path_words_{};
    bool added_any_ = false;
    std::uint32_t last_id_ = 0;  // the id added last, whose path the next one may share
    const usage_by_owner* usage_ = nullptr;
    usage_by_owner::const_iterator next_owner_;  // the first owner not yet passed
    usage_written usage_counts_;
    block_bytes data_{};
    std::uint32_t data_block_ = 0;  // the head of the free-entry list; 0: none
    std::size_t data_used_ = 0;
    std::uint32_t blocks_ = tree_root_block + 1;
};

// A data block whose entries an ascending walk listed: the slots that hold them (bit s for
// slot s) and a digest of their ids in slot order, by which a later read of the block tells
// whether it still holds them.
struct listed_block {
    std::uint32_t block, slots, id_digest;
};
static_assert(entries_per_block_r0 <= 32 && entries_per_block_r1 <= 32);
std::uint32_t add_to_id_digest(std::uint32_t digest, std::uint32_t id);

// What the walk lists, taken as it comes. While the ids ascend, every entry goes to the
// writer (whole, or its id alone when only the new file's size is wanted) and every data
// block to `blocks` (when asked for): what is kept grows with the data blocks, never with
// the entries, and the blocks are read once. A writer of whole entries writes the file's
// own version, or converts them.
struct stream_choice {
    bool whole_entries;  // false: the id alone, for the size of the new file
    bool keep_blocks;    // fill `blocks`, to read the entries again
};
struct streamed_entries {
    // Every entry came after a smaller id and the walk did not start again: the writer got
    // them all, one per id, and nothing else. Otherwise the entries must be listed by
    // position (list_entry_positions) and sorted.
    bool ascending = true;
    int write_error = 0;        // the writer's first failure; it was given nothing after it
    std::uint64_t entries = 0;  // given to the writer
    std::vector<listed_block> blocks;            // in the order listed
    std::vector<std::uint32_t> reached_blocks;   // tree and data blocks, ascending
    std::vector<unreadable_block> unreadable;    // each once, in the order met
    // Ids that the tree names without their entries: the entries must then be listed by
    // position, so that the ids that no entry kept gives back can be named.
    std::vector<missing_ids> missing;
};
streamed_entries stream_entries(const tree_file& file, quota_tree_writer& writer,
                                stream_choice choice);

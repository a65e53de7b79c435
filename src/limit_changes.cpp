// The limits of many ids, planned on blocks in memory in front of the file, then written.
#include "limit_changes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "run_status.hpp"
#include "interrupts.hpp"
#include "output.hpp"
#include "quota_source.hpp"
#include "session.hpp"
#include "owner_report.hpp"
#include "block_cache.hpp"
#include "quota_slots.hpp"
#include "quota_tree.hpp"
#include "set_insert.hpp"
#include "step_text.hpp"
#include "tree_open.hpp"

namespace {

// The blocks changed so far, standing in front of the session's source while the changes
// are planned: reads see them, the rest of the file as it is; nothing can be written.
class block_overlay : public quota_source {
public:
    // Keeps a reference to `under`, which must outlive the overlay. `size` is where the file ends
    // before any change; put may raise it.
    block_overlay(quota_source& under, std::int64_t size) : under_(under), size_(size) {}
    block_overlay(const block_overlay&) = delete;
    block_overlay& operator=(const block_overlay&) = delete;

    // Takes a copy of the whole block. Putting the same block again replaces its bytes but keeps
    // its place in the order.
    void put(std::uint32_t block, const block_bytes& bytes) {
        // The lookup has to come before the assignment below, because blocks_[block] creates the
        // element and the block would never enter order_.
        if (blocks_.find(block) == blocks_.end()) order_.push_back(block);
        blocks_[block] = bytes;
        // The position at block_size within a block is that block's end. Putting block 7 in front
        // of a file of 6 blocks makes the size 8 blocks, and block 6, which nobody has put, reads
        // as zeros.
        size_ = std::max(size_, file_block_position(block, block_size));
    }

    const std::vector<std::uint32_t>& order() const { return order_; }
    // at() throws for a block that was never put, so ask only for blocks taken from order().
    const block_bytes& bytes(std::uint32_t block) const { return blocks_.at(block); }

    ssize_t read(void* buffer, std::size_t size, std::int64_t position) override {
        auto* out = static_cast<unsigned char*>(buffer);
        if (position >= size_) return 0;
        // Cuts the request at the overlay's end, so the loop below never has to deal with the end
        // of the file and a read that succeeds returns exactly this many bytes.
        size = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(size), size_ - position));
        std::size_t done = 0;
        while (done < size) {
            const std::int64_t at = position + static_cast<std::int64_t>(done);
            const auto block = static_cast<std::uint32_t>(at / block_size);
            const auto offset = static_cast<std::size_t>(at % block_size);
            // Takes at most the rest of the current block, as the next one may come from the other
            // place. A read of 200 bytes that starts 100 before a block's end takes 100 from that
            // block and 100 from the next.
            const std::size_t n = std::min(size - done, block_size - offset);
            const auto kept = blocks_.find(block);
            if (kept != blocks_.end()) {
                std::memcpy(out + done, kept->second.data() + offset, n);
            } else if (!read_under(out + done, n, at)) {
                return -1;
            }
            done += n;
        }
        return static_cast<ssize_t>(size);
    }
    ssize_t write(const void*, std::size_t, std::int64_t) override { return refused(); }
    std::int64_t size() override { return size_; }
    const char* error_text(int error) const override { return under_.error_text(error); }
    blocks_past_size past_size() const override { return under_.past_size(); }
    const quota_type* required_type() const override { return under_.required_type(); }
    // The calls for rewriting return the error itself, while write returns -1 and leaves it in
    // errno; both give EROFS.
    int reserve_rewrite(std::int64_t, std::span<const data_stretch>) override { return EROFS; }
    int rewrite_at(const unsigned char*, std::size_t, std::int64_t) override { return EROFS; }
    int clear_rewrite(std::int64_t, std::int64_t) override { return EROFS; }
    int finish_rewrite(std::int64_t) override { return EROFS; }
    int abandon_rewrite() override { return EROFS; }
    std::string close() override { return {}; }

private:
    static ssize_t refused() {
        errno = EROFS;
        return -1;
    }

    // Bytes of the file itself; past its end (a block that the plans appended after a gap)
    // they read as 0, as the rewrite leaves them.
    bool read_under(unsigned char* out, std::size_t size, std::int64_t position) {
        const io_result r = read_at(under_, out, size, position);
        // Passes the error on through errno, because read can only return -1 for it.
        if (r.error != 0) {
            errno = r.error;
            return false;
        }
        std::memset(out + r.done, 0, size - r.done);
        return true;
    }

    quota_source& under_;
    std::int64_t size_;
    std::map<std::uint32_t, block_bytes> blocks_;
    std::vector<std::uint32_t> order_;  // each block once, in the order first changed
};

// Compares the id and all eight fields by hand. A field added to the entry must be added here too,
// or a change to it alone would count as no change and not be written.
bool same_entry(const quota_entry& a, const quota_entry& b) {
    return a.id == b.id && a.inode_hard_limit == b.inode_hard_limit &&
           a.inode_soft_limit == b.inode_soft_limit && a.inodes_in_use == b.inodes_in_use &&
           a.block_hard_limit == b.block_hard_limit && a.block_soft_limit == b.block_soft_limit &&
           a.space_in_use == b.space_in_use && a.block_time_limit == b.block_time_limit &&
           a.inode_time_limit == b.inode_time_limit;
}

quota_entry with_change(quota_entry entry, const limit_change& change) {
    // A value that is not given leaves the field as it was, whereas a given 0 sets it to 0. The
    // entry is a copy, so the caller's stays as it is.
    for (std::size_t i = 0; i < std::size(limit_fields); ++i)
        if (change.values[i]) entry.*limit_fields[i] = *change.values[i];
    return entry;
}

bool has_limits_or_times(const quota_entry& entry) {
    // Usage and id do not count: an entry with nothing but those gives no reason to add one.
    for (const auto slot : limit_fields)
        if (entry.*slot != 0) return true;
    return false;
}

// Plans the changes one id after another on the overlay.
class limit_planner {
public:
    limit_planner(const opened_tree& opened, block_overlay& overlay)
        : input_(check_input_of(opened)), overlay_(overlay),
          cache_(std::make_unique<lookup_cache>()) {
        // From here on walks and insertions read through the overlay, so each plan sees the blocks
        // that the plans before it changed. If an id comes twice, the second change starts from
        // the result of the first.
        input_.file.source = &overlay_;
    }

    // "" when the change is planned, else why it can't be.
    std::string plan(const limit_change& change, limit_result& result) {
        const entry_layout& layout = *input_.file.entries;
        // Comes before anything is put on the overlay, so a value too wide for the field is
        // refused rather than cut off when the entry is encoded.
        if (std::string why = value_too_wide(change, layout); !why.empty()) return why;
        refresh_file();
        cache_->block.fill(0);  // the file changed since the last lookup
        const lookup found = find_entry(input_.file, change.id, *cache_);
        if (found.entry) {
            const entry_place place = *found.entry;
            const quota_entry before = decode_entry(*found.data, layout, place.slot);
            // Works on a copy of the whole block, so that the other entries in it go back
            // unchanged.
            block_bytes bytes = *found.data;
            encode_entry(with_change(before, change), layout, place.slot, bytes);
            // Must follow the encoding: only then can it be seen whether the new values would make
            // the slot look unused, which would lose the entry.
            keep_entry_from_reading_as_free(bytes, layout, place.slot);
            // Decoded from the bytes again, not taken from with_change, so that the outcome also
            // shows what the line above may have altered.
            const quota_entry after = decode_entry(bytes, layout, place.slot);
            // A change that alters nothing does not touch the overlay. If that is so for every id,
            // order() stays empty and the file is not written at all.
            if (!same_entry(before, after)) overlay_.put(place.block, bytes);
            add_outcome(result, {change.id, before, after, place.block, place.slot, false});
            return {};
        }
        // No entry was found, so the last step tells where the walk stopped; there must be at
        // least one step. Only a stop at an empty reference inside the tree leaves a place for a
        // new entry. A loop or an unreadable block, for example, may hide an existing one, so
        // those are refused.
        const tree_step& stop = found.steps[found.step_count - 1];
        if (stop.level < 0 || stop.verdict != reference_verdict::none) {
            std::string line = step_line(stop, input_.file);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            return "can't reach the entry of id " + std::to_string(change.id) + ": " + line;
        }
        quota_entry wanted = with_change(quota_entry{}, change);
        // With nothing but zeros to store no entry is added. Both entries of the outcome are left
        // blank, ids included, so they compare equal and the id counts as unchanged; block 0 marks
        // that there is no place.
        if (!has_limits_or_times(wanted)) {
            add_outcome(result, {change.id, quota_entry{}, quota_entry{}, 0, 0, false});
            return {};
        }
        const entry_insertion insertion =
            plan_entry_insertion(input_, found, change.id, wanted);
        if (!insertion.refusal.empty())
            return "can't add an entry for id " + std::to_string(change.id) + ": " +
                   insertion.refusal;
        // The blocks go in before the info, so that put_base_info reads block 0 as this and
        // earlier plans leave it.
        for (const entry_insertion::block_write& w : insertion.blocks)
            overlay_.put(w.block, w.bytes);
        if (!put_base_info(insertion.info)) return base_info_failure_;
        quota_entry before{};
        // Gives the blank entry the id as well, so that before and after differ only in what was
        // set.
        before.id = change.id;
        // The first block of the insertion must be the one that holds the new entry, as its slot
        // is decoded from there.
        const quota_entry after =
            decode_entry(insertion.blocks.front().bytes, layout, insertion.slot);
        add_outcome(result,
                    {change.id, before, after, insertion.data_block, insertion.slot, true});
        return {};
    }

private:
    static std::string value_too_wide(const limit_change& change, const entry_layout& layout) {
        for (std::size_t i = 0; i < std::size(limit_fields); ++i) {
            const std::size_t width = entry_field_of(layout, limit_fields[i]).width;
            // The order of the tests matters: a value not given can't be read, and shifting 64
            // bits by 64 is undefined, so a width of 8 passes before the shift. With a width of 4,
            // 4294967295 >> 32 is 0 and fits, while 4294967296 >> 32 is 1 and is refused.
            if (!change.values[i] || width >= 8 || *change.values[i] >> (8 * width) == 0)
                continue;
            return "id " + std::to_string(change.id) + ": " +
                   std::string(entry_field_display_name(limit_fields[i])) + " " +
                   std::to_string(*change.values[i]) + " does not fit a version " +
                   std::to_string(layout.version) + " entry";
        }
        return {};
    }

    static void add_outcome(limit_result& result, const limit_outcome& outcome) {
        // Added is tested first because an added entry also differs from its blank one; each
        // outcome is thus counted once.
        if (outcome.added)
            ++result.counts.added;
        else if (changed(outcome))
            ++result.counts.changed;
        else
            ++result.counts.unchanged;
        result.outcomes.push_back(outcome);
    }

    // The walk's and check's view of the file as the plans so far leave it.
    void refresh_file() {
        // Must run before each lookup, as an earlier insertion may have made the file longer. The
        // division leaves out a partial block at the end.
        input_.size = overlay_.size();
        input_.file.whole_blocks = static_cast<std::uint64_t>(input_.size) / block_size;
        input_.file.size = static_cast<std::uint64_t>(input_.size);
        input_.file.blocks = static_cast<std::uint32_t>(input_.info.blocks);
    }

    bool put_base_info(const base_info& info) {
        // Reads the whole block first, since the info fills only a part of it and the rest, such
        // as the header, has to stay.
        block_bytes block0{};
        if (const int err = read_file_block(overlay_, 0, block0)) {
            base_info_failure_ =
                std::string("can't read block 0: ") + overlay_.error_text(err);
            return false;
        }
        base_info_bytes bytes;
        encode_base_info(info, bytes);
        std::memcpy(block0.data() + base_info_position, bytes.data(), bytes.size());
        overlay_.put(0, block0);
        // The next insertion plans from this info; with the old one it could hand out the same
        // free block again.
        input_.info = info;
        return true;
    }

    check_input input_;
    block_overlay& overlay_;
    std::unique_ptr<lookup_cache> cache_;
    std::string base_info_failure_;
};

// What the overlay holds, written to the file: each block whole when the file grows (through
// the rewriter, once), otherwise the bytes of each that changed, in one write; block 0 last.
// Returns false after saying what failed.
class limit_writer {
public:
    limit_writer(quota_source& file, const block_overlay& overlay,
                 std::vector<std::uint32_t> order)
        : file_(file), overlay_(overlay), order_(std::move(order)) {}

    // Grows only if a changed block ends past the present end of the file. A failure to reserve
    // the room comes before the first write, so the message can say that nothing was written.
    bool write(std::int64_t file_size, std::int64_t end) {
        const bool grows = end > file_size;
        if (grows) {
            if (const int err = file_.reserve_rewrite(end, {})) {
                std::printf("Can't write the limits: %s; nothing was written\n",
                            file_.error_text(err));
                note_command_failed();
                return false;
            }
        }
        // Held until the function returns, so that an interrupt can't stop the work between two
        // blocks and leave the tree half changed.
        const interrupts_held held;
        int err = 0;
        for (const std::uint32_t block : order_) {
            err = grows ? write_whole(block) : write_changed_bytes(block);
            if (err != 0) {
                // Ends in "; " because the sentence is finished below, where it is said that the
                // limits are only partly written.
                std::printf("Can't write block %u: %s; ", static_cast<unsigned>(block),
                            file_.error_text(err));
                break;
            }
        }
        // The rewrite is finished only if every block went through; after a failure it is given up
        // instead.
        if (grows && err == 0) {
            err = file_.finish_rewrite(end);
            if (err != 0) std::printf("Can't write the file: %s; ", file_.error_text(err));
        } else if (grows) {
            file_.abandon_rewrite();
        }
        if (err == 0) return true;
        print_text("the limits are only partly written: check the file\n");
        note_command_failed();
        return false;
    }

private:
    int write_whole(std::uint32_t block) {
        const block_bytes& bytes = overlay_.bytes(block);
        return file_.rewrite_at(bytes.data(), bytes.size(), file_block_position(block));
    }

    // Used only when the file does not grow, so the block lies wholly within it. Reads what the
    // file has now and writes from the first to the last byte that differs: if bytes 40 and 43
    // differ, begin is 40, end is 44, and 4 bytes are written.
    int write_changed_bytes(std::uint32_t block) {
        const block_bytes& bytes = overlay_.bytes(block);
        block_bytes old{};
        const io_result r = read_at(file_, old.data(), old.size(), file_block_position(block));
        if (r.error != 0) return r.error;
        std::size_t begin = 0, end = bytes.size();
        while (begin < end && bytes[begin] == old[begin]) ++begin;
        while (end > begin && bytes[end - 1] == old[end - 1]) --end;
        if (begin == end) return 0;
        const std::size_t size = end - begin;
        const io_result w =
            write_at(file_, bytes.data() + begin, size, file_block_position(block, begin));
        // A write that stops short without an error is reported as ENOSPC, so that it does not
        // pass for a success.
        return w.error != 0 ? w.error : w.done != size ? ENOSPC : 0;
    }

    quota_source& file_;
    const block_overlay& overlay_;
    std::vector<std::uint32_t> order_;
};

// A file opened read-only says so before anything is read.
bool is_writable(quota_source& file) {
    const unsigned char nothing = 0;
    const io_result probe = write_at(file, &nothing, 0, 0);
    if (probe.error == 0) return true;
    std::printf("Can't write the file: %s\n", file.error_text(probe.error));
    note_command_failed();
    return false;
}

// Only for refusals while planning: the message says that nothing was written, which holds because
// the changes are then still in memory.
void refuse(const std::string& why) {
    std::printf("Can't give the limits: %s; nothing was written\n", why.c_str());
    note_command_failed();
}

bool write_overlay(quota_source& file, const block_overlay& overlay) {
    std::vector<std::uint32_t> order = overlay.order();
    const auto block0 = std::find(order.begin(), order.end(), 0u);
    // Moves block 0 to the end and keeps the order of the rest: 5, 0, 7 becomes 5, 7, 0. The info
    // in block 0 then reaches the file only after the blocks that it counts.
    if (block0 != order.end()) std::rotate(block0, block0 + 1, order.end());
    int size_error = 0;
    // Asks the file itself, not the overlay, whose size already includes the blocks to be added.
    const std::optional<std::int64_t> size = file_size(file, size_error);
    if (!size) {
        std::printf("Can't get the file's size: %s\n", file.error_text(size_error));
        note_command_failed();
        return false;
    }
    std::int64_t end = *size;
    for (const std::uint32_t block : order)
        end = std::max(end, file_block_position(block, block_size));
    return limit_writer(file, overlay, std::move(order)).write(*size, end);
}

}  // namespace

limit_change limits_from(const quota_entry& from) {
    limit_change change{static_cast<std::uint32_t>(from.id), {}};
    for (std::size_t i = 0; i < limit_count; ++i) change.values[i] = from.*limit_fields[i];
    // A grace time is passed on only if `from` is over the soft limit; otherwise the value is not
    // given and the target keeps its own. The indexes 4 and 5 must match the places of the two
    // times in limit_fields, since with_change pairs them by index.
    if (over_space_soft_limit(from)) change.values[4] = from.block_time_limit;
    if (over_inode_soft_limit(from))
        change.values[5] = from.inode_time_limit;
    return change;
}

bool changed(const limit_outcome& o) { return !same_entry(o.before, o.after); }

// Plans all the changes first and writes only if every one can be made. No result means that it
// failed and has said why; a result with `written` unset means a dry run or nothing to change.
std::optional<limit_result> apply_limit_changes(session& s,
                                                const std::vector<limit_change>& changes,
                                                bool dry) {
    if (!dry && !is_writable(s.source)) return std::nullopt;
    const opened_tree opened =
        open_tree(s.source, {nullptr, nullptr, header_use::version_unless_typed});
    if (!opened.ok()) {
        print_open_failure(s.source, opened.failure, "give the version in the header first");
        return std::nullopt;
    }
    limit_result result;
    block_overlay overlay(s.source, opened.size);
    {
        limit_planner planner(opened, overlay);
        for (const limit_change& change : changes) {
            const std::string why = planner.plan(change, result);
            if (!why.empty()) {
                // One refused id drops the whole list: the overlay is thrown away, along with the
                // changes already planned for the ids before it.
                refuse(why);
                return std::nullopt;
            }
        }
    }
    if (dry || overlay.order().empty()) return result;
    if (!write_overlay(s.source, overlay)) return std::nullopt;
    result.written = true;
    return result;
}

void print_limit_result(const limit_result& result, bool every, bool summary, bool dry) {
    record_sink& out = records();
    // Without `every`, ids left as they were are skipped, though the summary still counts them.
    for (const limit_outcome& o : result.outcomes)
        if (every || changed(o)) out.limit_change(o);
    if (summary)
        out.limit_summary(
            {result.counts.changed, result.counts.added, result.counts.unchanged, dry});
}

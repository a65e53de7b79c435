// The entries that rebuild keeps, and the writer of the new file.
#include "quota_rebuild.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "block_containers.hpp"
#include "hidden_survey.hpp"
#include "quota_source.hpp"

#include "quota_slots.hpp"

namespace {

class position_collector : public entry_visitor {
public:
    void on_entry(const listed_entry& entry) override {
        listed.entries.push_back(
            {entry.id, entry.via.target, static_cast<std::uint8_t>(entry.slot), entry.placed});
    }
    void on_bad_reference(const tree_step& step) override {
        if (step.verdict == reference_verdict::unreadable && unreadable_.insert(step.target))
            listed.unreadable.push_back({step.target, step.error});
        note_missing_ids(listed.missing, step);
    }
    void on_absent(const tree_step& via) override { note_missing_ids(listed.missing, via); }
    void on_block_reached(std::uint32_t block) override { listed.reached_blocks.push_back(block); }
    listed_positions listed;

private:
    block_set unreadable_;
};

// Stores a slot's fields as encode_entry stores what decode_entry read from them: their
// bytes as they stand, and zeros where no field lies.
void copy_fields(const unsigned char* from, const entry_layout& layout, unsigned char* to) {
    std::memcpy(to, from, layout.size);
    // The gaps are a few words (gaps_are_words): cleared word by word, not by a call.
    for (const byte_run& gap : layout.gaps)
        for (std::size_t at = gap.offset; at < gap.offset + gap.width; at += 4)
            store_le(to + at, 4, 0);
}

// The blocks reached, in ascending order: a file written in id order lists them so.
void sort_blocks(std::vector<std::uint32_t>& blocks) {
    if (!std::is_sorted(blocks.begin(), blocks.end())) std::sort(blocks.begin(), blocks.end());
}

}  // namespace

void note_missing_ids(std::vector<missing_ids>& missing, const tree_step& step) {
    const bool absent = step.verdict == reference_verdict::absent;
    if (!absent && step.verdict != reference_verdict::unreadable) return;
    if (step.level >= tree_depth - 1) {
        // A level 3 word's path spells the whole id; an absent run's words follow it.
        const std::uint32_t words = absent ? step.words : 1;
        missing.push_back({step.id, step.id + (words - 1), step.target, !absent, false});
        return;
    }
    const int below = tree_depth - 1 - step.level;  // the levels whose words the block holds
    const std::uint64_t span = below >= tree_depth ? std::uint64_t{1} << 32
                                                   : std::uint64_t{1} << (8 * below);
    missing.push_back({step.id, static_cast<std::uint32_t>(step.id + span - 1), step.target, true,
                       true});
}

listed_positions list_entry_positions(const tree_file& file) {
    std::unique_ptr<position_collector> collector;
    const entry_walk_counts reached = walk_entries(file, [&](walk_run) -> entry_visitor& {
        collector = std::make_unique<position_collector>();
        return *collector;
    });
    collector->listed.reached = reached;
    sort_blocks(collector->listed.reached_blocks);
    return std::move(collector->listed);
}

namespace {

// The entries of the live data blocks that the tree does not reach.
class salvager : public hidden_visitor {
public:
    explicit salvager(const entry_layout& layout) : layout_(layout) {}
    void on_live_data(std::uint32_t block, const block_bytes& bytes, std::size_t,
                      const std::vector<std::uint8_t>& slots) override {
        const auto& id_field = entry_field_of(layout_, &quota_entry::id);
        for (const std::uint8_t slot : slots) {
            const auto id = static_cast<std::uint32_t>(load_le(
                bytes.data() + entry_offset(layout_, slot) + id_field.offset, id_field.width));
            found.entries.push_back({id, block, slot, false, true});
        }
    }
    void on_unreadable(std::uint32_t block, int error) override {
        found.unreadable.push_back({block, error});
    }
    salvage found;

private:
    const entry_layout& layout_;
};

}  // namespace

salvage salvage_entries(const tree_file& file, std::int64_t size, std::uint64_t free_block_head,
                        const std::vector<std::uint32_t>& reached_blocks) {
    salvager s(*file.entries);
    s.found.blocks_read =
        survey_hidden_blocks(file, size, free_block_head, reached_blocks, s).blocks;
    return std::move(s.found);
}

void keep_one_entry_per_id(std::vector<entry_position>& entries,
                           const std::function<void(const entry_position& dropped,
                                                    const entry_position& kept)>& on_left_out) {
    const auto by_id = [](const entry_position& a, const entry_position& b) { return a.id < b.id; };
    // A file written in id order lists its entries in id order: no sort, and no buffer.
    if (!std::is_sorted(entries.begin(), entries.end(), by_id))
        std::stable_sort(entries.begin(), entries.end(), by_id);
    std::size_t kept_count = 0;
    for (std::size_t first = 0; first < entries.size();) {
        std::size_t end = first + 1;
        while (end < entries.size() && entries[end].id == entries[first].id) ++end;
        std::size_t kept = first;
        for (std::size_t i = first; i < end; ++i)
            if (entries[i].placed) {
                kept = i;
                break;
            }
        for (std::size_t i = first; i < end; ++i)
            if (i != kept) on_left_out(entries[i], entries[kept]);
        entries[kept_count++] = entries[kept];  // kept_count <= first <= kept
        first = end;
    }
    entries.resize(kept_count);
}

quota_tree_writer::quota_tree_writer(const new_file_header& header, block_sink& sink,
                                     entry_converter* converter)
    : header_(header), sink_(sink), converter_(converter) {
    path_block_[0] = tree_root_block;
}

namespace {

constexpr std::uint64_t largest_of_width(std::size_t width) {
    return width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
}

// Each value of `entry` wider than its field in `to` is noted and clamped.
void fit_entry(quota_entry& entry, const entry_layout& to, std::vector<misfit>& misfits) {
    for (const entry_field_name& f : settable_entry_fields) {
        const std::uint64_t largest = largest_of_width(entry_field_of(to, f.slot).width);
        if (entry.*f.slot <= largest) continue;
        misfits.push_back({static_cast<std::uint32_t>(entry.id), f.slot, entry.*f.slot, largest});
        entry.*f.slot = largest;
    }
}

// Puts `held` in the usage fields of the entry at `entry`: true when they held other values.
bool set_usage(unsigned char* entry, const entry_layout& layout, const owner_usage& held) {
    bool changed = false;
    for (const auto& [slot, value] :
         {std::pair{&quota_entry::inodes_in_use, held.inodes},
          std::pair{&quota_entry::space_in_use, held.space}}) {
        const auto& f = entry_field_of(layout, slot);
        changed = changed || load_le(entry + f.offset, f.width) != value;
        store_le(entry + f.offset, f.width, value);
    }
    return changed;
}

}  // namespace

int quota_tree_writer::new_block(std::uint32_t& block) {
    if (blocks_ == std::numeric_limits<std::uint32_t>::max()) return EFBIG;
    block = blocks_++;
    return 0;
}

void quota_tree_writer::set_path_word(std::size_t level, std::uint32_t word, std::uint32_t block) {
    store_le(path_[level].data() + word * tree_word_size, tree_word_size, block);
    word_span& span = path_words_[level];
    if (span.first == span.end) {
        span = {word, word + 1};
        return;
    }
    span.first = std::min(span.first, word);
    span.end = std::max(span.end, word + 1);
}

void quota_tree_writer::clear_path_block(std::size_t level) {
    word_span& span = path_words_[level];
    unsigned char* const words = path_[level].data();
    std::fill(words + span.first * tree_word_size, words + span.end * tree_word_size, 0);
    span = {};
}

// The tree blocks below `level` on the current path hold only ids smaller than the one being
// added, and never change again.
int quota_tree_writer::write_path_below(int level) {
    for (int below = level + 1; below < tree_depth; ++below) {
        const auto at = static_cast<std::size_t>(below);
        if (path_block_[at] == 0) continue;
        if (const int err = sink_.write_block(path_block_[at], path_[at])) return err;
        path_block_[at] = 0;
    }
    return 0;
}

// The slot that the next entry takes: the first free one of the data block at the head of
// the free-entry list, or of a new data block appended there. Each entry stores all of its
// bytes, so a new block's slots are not cleared until it goes out.
int quota_tree_writer::take_slot(std::size_t& slot) {
    if (data_block_ == 0) {
        if (const int err = new_block(data_block_)) return err;
        data_used_ = 0;
    }
    slot = data_used_++;
    return 0;
}

// The data block's head counts its entries only as it goes out: nothing reads it before.
// Its head and its slots past the last entry are cleared then.
int quota_tree_writer::write_data_block(std::uint32_t block) {
    std::fill(data_.begin(), data_.begin() + quota_block_head_size, 0);
    const auto past_last = static_cast<std::ptrdiff_t>(entry_offset(*header_.entries, data_used_));
    std::fill(data_.begin() + past_last, data_.end(), 0);
    encode_quota_block_head({0, 0, data_used_}, data_);
    return sink_.write_block(block, data_);
}

// The tree blocks that the id's path needs and do not lie on the current one, appended, for
// an id that does not take the last one's path.
int quota_tree_writer::make_path(std::uint32_t id) {
    for (int level = 0; level + 1 < tree_depth; ++level) {
        const auto at = static_cast<std::size_t>(level);
        const std::uint32_t word = tree_index(id, level);
        if (tree_word(path_[at], word) != 0) continue;  // the id's path so far is the current one
        if (const int err = write_path_below(level)) return err;
        std::uint32_t block = 0;
        if (const int err = new_block(block)) return err;
        path_block_[at + 1] = block;
        clear_path_block(at + 1);
        set_path_word(at, word, block);
    }
    return 0;
}

// After the entry's bytes went into `slot`: its level 3 word, and the data block out once full.
int quota_tree_writer::end_entry(std::uint32_t id, std::size_t slot) {
    const entry_layout& layout = *header_.entries;
    // Only an entry of id 0 can be all zeros.
    if (id == 0) keep_entry_from_reading_as_free(data_, layout, slot);
    set_path_word(tree_depth - 1, tree_index(id, tree_depth - 1), data_block_);
    added_any_ = true;
    last_id_ = id;
    if (data_used_ == layout.per_block) {  // full: off the free-entry list, and final
        const std::uint32_t full = data_block_;
        data_block_ = 0;
        return write_data_block(full);
    }
    return 0;
}

// An entry for each owner below `id` that has none, of its usage alone.
int quota_tree_writer::add_owners_below(std::uint64_t id) {
    for (; next_owner_ != usage_->end() && next_owner_->first < id; ++next_owner_) {
        quota_entry entry{};
        entry.id = next_owner_->first;
        entry.inodes_in_use = next_owner_->second.inodes;
        entry.space_in_use = next_owner_->second.space;
        if (const int err = place(entry)) return err;
        ++usage_counts_.added;
    }
    return 0;
}

// The filesystem's usage of the id of the entry being added, past every smaller owner.
owner_usage quota_tree_writer::usage_of(std::uint32_t id) {
    if (next_owner_ == usage_->end() || next_owner_->first != id) return {};
    return (next_owner_++)->second;
}

int quota_tree_writer::add(const quota_entry& given) {
    quota_entry entry = given;
    if (usage_ != nullptr) {
        const auto id = static_cast<std::uint32_t>(entry.id);
        if (const int err = add_owners_below(id)) return err;
        const owner_usage held = usage_of(id);
        if (entry.inodes_in_use != held.inodes || entry.space_in_use != held.space)
            ++usage_counts_.set;
        entry.inodes_in_use = held.inodes;
        entry.space_in_use = held.space;
    }
    return place(entry);
}

int quota_tree_writer::place(const quota_entry& given) {
    quota_entry entry = given;
    if (converter_ != nullptr) fit_entry(entry, *header_.entries, converter_->misfits);
    const auto id = static_cast<std::uint32_t>(entry.id);
    std::size_t slot = 0;
    if (!takes_last_path(id))
        if (const int err = make_path(id)) return err;
    if (const int err = take_slot(slot)) return err;
    const entry_layout& layout = *header_.entries;
    unsigned char* const at = data_.data() + entry_offset(layout, slot);
    std::fill(at, at + layout.size, 0);
    encode_entry(entry, layout, slot, data_);
    return end_entry(id, slot);
}

int quota_tree_writer::add_copy(const block_bytes& block, std::size_t from_slot,
                                std::uint32_t id) {
    if (converter_ != nullptr) return add(decode_entry(block, *converter_->from, from_slot));
    if (usage_ != nullptr)
        if (const int err = add_owners_below(id)) return err;
    const entry_layout& layout = *header_.entries;
    std::size_t slot = 0;
    if (!takes_last_path(id))
        if (const int err = make_path(id)) return err;
    if (const int err = take_slot(slot)) return err;
    unsigned char* const to = data_.data() + entry_offset(layout, slot);
    copy_fields(block.data() + entry_offset(layout, from_slot), layout, to);
    if (usage_ != nullptr && set_usage(to, layout, usage_of(id))) ++usage_counts_.set;
    return end_entry(id, slot);
}

int quota_tree_writer::finish() {
    if (usage_ != nullptr)
        if (const int err = add_owners_below(std::uint64_t{1} << 32)) return err;
    if (const int err = write_path_below(0)) return err;
    if (const int err = sink_.write_block(tree_root_block, path_[0])) return err;
    if (data_block_ != 0)
        if (const int err = write_data_block(data_block_)) return err;
    block_bytes first{};
    quota_header_bytes header_bytes;
    encode_quota_header({header_.magic, header_.entries->version}, header_bytes);
    std::copy(header_bytes.begin(), header_bytes.end(), first.begin() + quota_header_position);
    base_info_bytes info_bytes;
    encode_base_info(
        {header_.block_grace, header_.inode_grace, header_.flags, blocks_, 0, data_block_},
        info_bytes);
    std::copy(info_bytes.begin(), info_bytes.end(), first.begin() + base_info_position);
    if (const int err = sink_.write_block(0, first)) return err;
    return sink_.flush();
}

// The thread that writes the windows handed to it, one at a time, while the next one fills:
// a window handed off is the sink's spare until its writes are done.
class block_run_sink::background {
public:
    explicit background(block_run_sink& sink) : sink_(sink) {
        spare_.bytes = std::make_unique<unsigned char[]>(window_blocks * block_size);
        // Signals are the main thread's to take, as if there were no other.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            thread_ = std::thread([this] { write_what_is_handed(); });
        } catch (const std::system_error&) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ~background() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Waits for the writes handed before, then hands `w` off, leaving an empty window in its
    // place: the first failure of the writes handed so far, or 0.
    int hand(window& w) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (failure_ == 0 && (w.span != 0 || !w.behind.empty())) {
            std::swap(w, spare_);
            busy_ = true;
            changed_.notify_all();
        }
        return failure_;
    }
    // Waits for the writes handed so far: their first failure, or 0.
    int wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        return failure_;
    }

private:
    void write_what_is_handed() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || stopping_; });
            if (!busy_) return;
            lock.unlock();
            const int err = sink_.write_window(spare_);
            lock.lock();
            if (failure_ == 0) failure_ = err;
            busy_ = false;
            changed_.notify_all();
        }
    }

    block_run_sink& sink_;
    window spare_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false, stopping_ = false;
    int failure_ = 0;
    std::thread thread_;
};

block_run_sink::block_run_sink(order o, writes w) : order_(o) {
    window_.bytes = std::make_unique<unsigned char[]>(window_blocks * block_size);
    if (o != order::any || w != writes::in_background) return;
    // A system that refuses the thread has the windows written in place.
    try {
        background_ = std::make_unique<background>(*this);
    } catch (const std::system_error&) {
        background_ = nullptr;
    }
}

block_run_sink::~block_run_sink() { stop_background_writes(); }

void block_run_sink::stop_background_writes() { background_.reset(); }

bool block_run_sink::holds(std::uint32_t block) const {
    const window& w = window_;
    if (w.span == 0 || block < w.first) return false;
    const std::uint64_t at = block - w.first;
    return order_ == order::as_handed ? at == w.span && w.span < window_blocks : at < window_blocks;
}

int block_run_sink::write_block(std::uint32_t block, const block_bytes& bytes) {
    window& w = window_;
    if (!holds(block)) {
        // A block behind the window is one the writer held back: it goes on its own, at
        // once or, in the background, with the window.
        if (order_ == order::any && w.span != 0 && block < w.first) {
            if (background_ == nullptr)
                return write_run(bytes.data(), bytes.size(), file_block_position(block));
            w.behind.emplace_back(block, bytes);
            return 0;
        }
        if (const int err = hand_off()) return err;
        w.first = block;
    }
    const std::size_t at = block - w.first;
    std::copy(bytes.begin(), bytes.end(), w.bytes.get() + at * block_size);
    w.held[at] = true;
    w.span = std::max(w.span, at + 1);
    return 0;
}

int block_run_sink::hand_off() {
    return background_ != nullptr ? background_->hand(window_) : write_window(window_);
}

int block_run_sink::flush() {
    const int failure = hand_off();
    if (background_ == nullptr) return failure;
    const int waited = background_->wait();
    return failure != 0 ? failure : waited;
}

int block_run_sink::write_window(window& w) {
    int failure = 0;
    for (std::size_t at = 0; at < w.span && failure == 0;) {
        if (!w.held[at]) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < w.span && w.held[end]) ++end;
        failure = write_run(w.bytes.get() + at * block_size, (end - at) * block_size,
                            file_block_position(w.first + static_cast<std::uint32_t>(at)));
        at = end;
    }
    for (const auto& [block, bytes] : w.behind) {
        if (failure != 0) break;
        failure = write_run(bytes.data(), bytes.size(), file_block_position(block));
    }
    w.held.fill(false);
    w.span = 0;
    w.behind.clear();
    return failure;
}

std::uint32_t add_to_id_digest(std::uint32_t digest, std::uint32_t id) {
    return (digest ^ id) * 0x01000193u + 0x9e3779b9u;
}

namespace {

// Hands each entry to the writer while the ids ascend; see stream_entries.
class entry_streamer : public entry_visitor {
public:
    // `dropped`: the streamer of a run that the walk dropped, whose entries the writer has.
    entry_streamer(quota_tree_writer& writer, stream_choice choice, const entry_streamer* dropped)
        : writer_(writer), choice_(choice) {
        if (dropped == nullptr) return;
        // The entries must be listed again; the writer's count and failure stand.
        got.ascending = false;
        got.entries = dropped->got.entries;
        got.write_error = dropped->got.write_error;
    }

    // Placement is not wanted: every data block's entries come at once.
    void on_block_entries(const tree_step& via, const block_bytes& block,
                          const block_slots& slots) override {
        for (std::size_t slot = 0; slot < slots.per_block; ++slot)
            if (slots.in_use[slot]) take(via.target, block, slot, slots.id[slot]);
    }
    void on_bad_reference(const tree_step& step) override {
        if (step.verdict == reference_verdict::unreadable && unreadable_.insert(step.target))
            got.unreadable.push_back({step.target, step.error});
        note_missing_ids(got.missing, step);
    }
    void on_absent(const tree_step& via) override { note_missing_ids(got.missing, via); }
    void on_block_reached(std::uint32_t block) override { got.reached_blocks.push_back(block); }
    // Every entry of an ascending walk is one id's only one: where it sits does not matter.
    bool wants_placement() const override { return false; }
    streamed_entries got;

private:
    // Slot `slot` of data block `number`, whose bytes are `block`.
    void take(std::uint32_t number, const block_bytes& block, std::size_t slot, std::uint32_t id) {
        if (!got.ascending) return;
        if (got.entries != 0 && id <= last_id_) {
            got.ascending = false;
            return;
        }
        last_id_ = id;
        ++got.entries;
        if (choice_.keep_blocks) note_block(number, slot, id);
        if (got.write_error != 0) return;
        if (choice_.whole_entries) {
            got.write_error = writer_.add_copy(block, slot, id);
            return;
        }
        quota_entry id_only{};
        id_only.id = id;
        got.write_error = writer_.add(id_only);
    }
    void note_block(std::uint32_t number, std::size_t slot, std::uint32_t id) {
        if (got.blocks.empty() || got.blocks.back().block != number)
            got.blocks.push_back({number, 0, 0});
        listed_block& b = got.blocks.back();
        b.slots |= std::uint32_t{1} << slot;
        b.id_digest = add_to_id_digest(b.id_digest, id);
    }

    quota_tree_writer& writer_;
    stream_choice choice_;
    std::uint32_t last_id_ = 0;
    block_set unreadable_;
};

}  // namespace

streamed_entries stream_entries(const tree_file& file, quota_tree_writer& writer,
                                stream_choice choice) {
    std::unique_ptr<entry_streamer> streamer;
    walk_entries(file, [&](walk_run) -> entry_visitor& {
        streamer = std::make_unique<entry_streamer>(writer, choice, streamer.get());
        return *streamer;
    });
    sort_blocks(streamer->got.reached_blocks);
    return std::move(streamer->got);
}

// The session's block cache: what it keeps, when it trusts it, and every write dropping it.
#include "session_cache.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Reads larger than this go to the file as they stand: they belong to commands that read the
// file through once (dump, check, repair), which would only push the finds' blocks out.
constexpr std::size_t largest_kept_read = 4 * session_cache::block_bytes;

// Whether a change to the file made from now on would move its change time past `stamp`'s. A
// file system keeps change times at its own grain (a clock tick, or a whole second), and a
// change in the same grain leaves the time as it was; two seconds cover every grain that a
// quota file's file system has.
bool settled(const file_stamp& stamp) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    return now.tv_sec - stamp.changed_seconds > 2 ||
           (now.tv_sec - stamp.changed_seconds == 2 && now.tv_nsec >= stamp.changed_nanoseconds);
}

}  // namespace

void session_cache::begin_command() {
    const std::optional<file_stamp> now = file_.stamp();
    // Kept blocks are trusted only when the stamp they were read under could not have stayed
    // through a change.
    if (!now || !stamp_ || *now != *stamp_ || !settled_) drop();
    active_ = now.has_value();
    new_this_command_ = 0;
    stamp_ = now;
    settled_ = now && settled(*now);
}

void session_cache::drop() { ++generation_; }

session_cache::block_view session_cache::fetch(std::uint64_t number, io_result& failed) {
    ++reads_;
    // Fibonacci hashing: blocks that lie a fixed step apart (a level's blocks) spread over
    // the sets.
    const std::size_t set = static_cast<std::size_t>((number * 0x9E3779B97F4A7C15u) >> 53) % sets;
    slot* room = nullptr;
    if (!slots_.empty()) {
        slot* in_set = &slots_[set * ways];
        for (std::size_t way = 0; way < ways; ++way) {
            slot& s = in_set[way];
            if (s.generation == generation_ && s.number == number) {
                s.last_read = reads_;
                return {&kept_[(set * ways + way) * block_bytes], s.length};
            }
            // The room: an empty slot, or else the one read least recently.
            const bool empty = s.generation != generation_;
            if (room == nullptr ||
                (room->generation == generation_ && (empty || s.last_read < room->last_read)))
                room = &s;
        }
    }
    unsigned char* bytes = passing_.data();
    const bool keep = new_this_command_ < most_new_blocks_per_command;
    if (keep) {
        if (slots_.empty()) {
            slots_.assign(sets * ways, slot{0, 0, 0, 0});
            kept_.reset(new unsigned char[sets * ways * block_bytes]);
            room = &slots_[set * ways];
        }
        bytes = &kept_[static_cast<std::size_t>(room - slots_.data()) * block_bytes];
    }
    const io_result r =
        read_at(file_, bytes, block_bytes, static_cast<std::int64_t>(number * block_bytes));
    if (r.error != 0) {
        failed = r;
        if (keep) room->generation = 0;  // what it held is gone
        std::memcpy(failed_bytes_.data(), bytes, r.done);
        return {nullptr, 0};
    }
    if (keep) {
        ++new_this_command_;
        *room = slot{number, generation_, reads_, r.done};
    }
    return {bytes, r.done};
}

ssize_t session_cache::read(void* buffer, std::size_t size, std::int64_t position) {
    if (!active_ || size > largest_kept_read || position < 0)
        return file_.read(buffer, size, position);
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const auto at = static_cast<std::uint64_t>(position) + done;
        const std::size_t offset = at % block_bytes;
        io_result failed{0, 0};
        const block_view block = fetch(at / block_bytes, failed);
        if (block.bytes == nullptr) {
            // The bytes before the failure, then the failure itself when the caller asks
            // again at its place: as the file's own read gives them.
            if (failed.done > offset) {
                const std::size_t n = std::min(size - done, failed.done - offset);
                std::memcpy(out + done, failed_bytes_.data() + offset, n);
                done += n;
            }
            if (done > 0) return static_cast<ssize_t>(done);
            errno = failed.error;
            return -1;
        }
        if (offset >= block.length) break;  // the end of the file
        const std::size_t n = std::min(size - done, block.length - offset);
        std::memcpy(out + done, block.bytes + offset, n);
        done += n;
        if (block.length < block_bytes) break;
    }
    return static_cast<ssize_t>(done);
}

std::int64_t session_cache::size() {
    if (active_ && stamp_) return stamp_->size;
    return file_.size();
}

// Every write: nothing kept is the file's any more, nor is the size.
void session_cache::forget() {
    drop();
    stamp_.reset();
    settled_ = false;
}

ssize_t session_cache::write(const void* bytes, std::size_t size, std::int64_t position) {
    forget();
    return file_.write(bytes, size, position);
}

int session_cache::reserve_rewrite(std::int64_t size, std::span<const data_stretch> written) {
    forget();
    return file_.reserve_rewrite(size, written);
}

int session_cache::rewrite_at(const unsigned char* bytes, std::size_t size, std::int64_t position) {
    forget();
    return file_.rewrite_at(bytes, size, position);
}

int session_cache::clear_rewrite(std::int64_t position, std::int64_t size) {
    forget();
    return file_.clear_rewrite(position, size);
}

int session_cache::finish_rewrite(std::int64_t size) {
    forget();
    return file_.finish_rewrite(size);
}

int session_cache::abandon_rewrite() {
    forget();
    return file_.abandon_rewrite();
}

std::string session_cache::close() {
    forget();
    active_ = false;
    return file_.close();
}

// A channel of libext2fs' own kind (an io_manager) that forwards everything to the channel
// that opened the image. While a rewrite holds writes, each filesystem block that a held
// write touches is kept whole in memory, patched by every later write, and read from there.
#include "ext4_held_writes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

void (*after_device_write)() = nullptr;

namespace {

struct holding_state {
    io_channel inner = nullptr;
    std::uint64_t block_size = 0;  // the filesystem's, while holding
    bool holding = false;
    block_test passes;
    std::map<blk64_t, std::vector<unsigned char>> held;  // by filesystem block
};

holding_state& state_of(io_channel channel) {
    return *static_cast<holding_state*>(channel->private_data);
}

errcode_t device_written(errcode_t code) {
    if (after_device_write != nullptr) after_device_write();
    return code;
}

// The byte range of a transfer of `count` blocks of the channel's size (or -count bytes).
std::uint64_t bytes_of(io_channel channel, int count) {
    return count < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(count))
                     : static_cast<std::uint64_t>(count) * static_cast<unsigned>(channel->block_size);
}

// Reads or writes whole filesystem blocks of the inner channel, at any block size it has.
errcode_t inner_transfer(holding_state& s, blk64_t block, std::uint64_t blocks,
                         unsigned char* read_into, const unsigned char* write_from) {
    const std::uint64_t inner_size = static_cast<unsigned>(s.inner->block_size);
    const std::uint64_t first = block * s.block_size / inner_size;
    const auto count = static_cast<int>(blocks * s.block_size / inner_size);
    if (read_into != nullptr) return io_channel_read_blk64(s.inner, first, count, read_into);
    return device_written(io_channel_write_blk64(s.inner, first, count, write_from));
}

// The held copy of a filesystem block, read from the device when it is not held yet.
errcode_t held_block(holding_state& s, blk64_t block, std::vector<unsigned char>*& bytes) {
    const auto found = s.held.find(block);
    if (found != s.held.end()) {
        bytes = &found->second;
        return 0;
    }
    std::vector<unsigned char> read(s.block_size);
    if (const errcode_t code = inner_transfer(s, block, 1, read.data(), nullptr)) return code;
    bytes = &s.held.emplace(block, std::move(read)).first->second;
    return 0;
}

// Copies between a transfer's bytes, from byte `offset` of the device, and the held blocks
// that it overlaps: into them when `into_held`, out of them otherwise.
void overlay(holding_state& s, std::uint64_t offset, std::uint64_t size, unsigned char* bytes,
             bool into_held) {
    if (s.held.empty() || size == 0) return;
    const blk64_t last = (offset + size - 1) / s.block_size;
    for (auto it = s.held.lower_bound(offset / s.block_size);
         it != s.held.end() && it->first <= last; ++it) {
        const std::uint64_t block_start = it->first * s.block_size;
        const std::uint64_t start = std::max(offset, block_start);
        const std::uint64_t end = std::min(offset + size, block_start + s.block_size);
        unsigned char* in_block = it->second.data() + (start - block_start);
        unsigned char* in_bytes = bytes + (start - offset);
        if (into_held)
            std::memcpy(in_block, in_bytes, end - start);
        else
            std::memcpy(in_bytes, in_block, end - start);
    }
}

bool all_pass(const holding_state& s, std::uint64_t offset, std::uint64_t size) {
    if (!s.holding || size == 0) return true;
    for (blk64_t b = offset / s.block_size; b <= (offset + size - 1) / s.block_size; ++b)
        if (!s.passes(b)) return false;
    return true;
}

// A write that holds some of its blocks: each filesystem block that it touches is held (or
// passes) on its own.
errcode_t write_holding(holding_state& s, std::uint64_t offset, std::uint64_t size,
                        const unsigned char* bytes) {
    for (std::uint64_t done = 0; done < size;) {
        const blk64_t block = (offset + done) / s.block_size;
        const std::uint64_t start = (offset + done) % s.block_size;
        const std::uint64_t piece = std::min(size - done, s.block_size - start);
        std::vector<unsigned char>* copy = nullptr;
        if (const errcode_t code = held_block(s, block, copy)) return code;
        std::memcpy(copy->data() + start, bytes + done, piece);
        if (s.passes(block)) {
            if (const errcode_t code = inner_transfer(s, block, 1, nullptr, copy->data()))
                return code;
            s.held.erase(block);
        }
        done += piece;
    }
    return 0;
}

errcode_t holding_open(const char*, int, io_channel*) { return EXT2_ET_UNIMPLEMENTED; }

errcode_t holding_close(io_channel channel) {
    if (--channel->refcount > 0) return 0;
    holding_state* s = &state_of(channel);
    const errcode_t code = io_channel_close(s->inner);
    delete s;
    delete[] channel->name;
    delete channel;
    return code;
}

errcode_t holding_set_blksize(io_channel channel, int size) {
    const errcode_t code = io_channel_set_blksize(state_of(channel).inner, size);
    if (code == 0) channel->block_size = size;
    return code;
}

errcode_t holding_read_blk64(io_channel channel, unsigned long long block, int count,
                             void* data) {
    holding_state& s = state_of(channel);
    if (const errcode_t code = io_channel_read_blk64(s.inner, block, count, data)) return code;
    overlay(s, block * static_cast<unsigned>(channel->block_size), bytes_of(channel, count),
            static_cast<unsigned char*>(data), false);
    return 0;
}

errcode_t holding_write_blk64(io_channel channel, unsigned long long block, int count,
                              const void* data) {
    holding_state& s = state_of(channel);
    const std::uint64_t offset = block * static_cast<unsigned>(channel->block_size);
    const std::uint64_t size = bytes_of(channel, count);
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    if (!all_pass(s, offset, size)) return write_holding(s, offset, size, bytes);
    overlay(s, offset, size, bytes, true);
    return device_written(io_channel_write_blk64(s.inner, block, count, data));
}

errcode_t holding_read_blk(io_channel channel, unsigned long block, int count, void* data) {
    return holding_read_blk64(channel, block, count, data);
}

errcode_t holding_write_blk(io_channel channel, unsigned long block, int count,
                            const void* data) {
    return holding_write_blk64(channel, block, count, data);
}

// The library writes the superblock's changed bytes one range after another where it can, a
// crash between them leaving a superblock that fails its checksum; without this call it
// writes the whole superblock at once.
errcode_t holding_write_byte(io_channel, unsigned long, int, const void*) {
    return EXT2_ET_UNIMPLEMENTED;
}

errcode_t holding_flush(io_channel channel) { return io_channel_flush(state_of(channel).inner); }

errcode_t holding_set_option(io_channel channel, const char* option, const char* arg) {
    const io_channel inner = state_of(channel).inner;
    if (inner->manager->set_option == nullptr) return EXT2_ET_INVALID_ARGUMENT;
    return inner->manager->set_option(inner, option, arg);
}

errcode_t holding_get_stats(io_channel channel, io_stats* stats) {
    const io_channel inner = state_of(channel).inner;
    if (inner->manager->get_stats == nullptr) return EXT2_ET_UNIMPLEMENTED;
    return inner->manager->get_stats(inner, stats);
}

// Discards and zeroing would reach the device behind the held blocks' back: the library
// writes zeros itself when they are not there.
errcode_t holding_unimplemented(io_channel, unsigned long long, unsigned long long) {
    return EXT2_ET_UNIMPLEMENTED;
}

errcode_t holding_readahead(io_channel channel, unsigned long long block,
                            unsigned long long count) {
    return io_channel_cache_readahead(state_of(channel).inner, block, count);
}

struct_io_manager holding_manager = {
    EXT2_ET_MAGIC_IO_MANAGER,
    "holding I/O manager",
    holding_open,
    holding_close,
    holding_set_blksize,
    holding_read_blk,
    holding_write_blk,
    holding_flush,
    holding_write_byte,
    holding_set_option,
    holding_get_stats,
    holding_read_blk64,
    holding_write_blk64,
    holding_unimplemented,
    holding_readahead,
    holding_unimplemented,
    {},
};

holding_state* holding_of(ext2_filsys fs) {
    if (fs->io == nullptr || fs->io->manager != &holding_manager) return nullptr;
    return &state_of(fs->io);
}

}  // namespace

errcode_t put_holding_channel(ext2_filsys fs) {
    const io_channel inner = fs->io;
    auto* channel = new struct_io_channel{};
    channel->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    channel->manager = &holding_manager;
    const std::size_t name_size = std::strlen(inner->name) + 1;
    channel->name = new char[name_size];
    std::memcpy(channel->name, inner->name, name_size);
    channel->block_size = inner->block_size;
    channel->refcount = 1;
    channel->flags = inner->flags;
    channel->align = inner->align;
    auto* s = new holding_state;
    s->inner = inner;
    channel->private_data = s;
    if (fs->image_io == inner) fs->image_io = channel;
    fs->io = channel;
    return 0;
}

void start_holding(ext2_filsys fs, block_test passes) {
    holding_state* s = holding_of(fs);
    if (s == nullptr) return;
    s->block_size = fs->blocksize;
    s->passes = std::move(passes);
    s->holding = true;
}

errcode_t write_held(ext2_filsys fs, const block_test& wanted) {
    holding_state* s = holding_of(fs);
    if (s == nullptr) return 0;
    bool wrote = false;
    for (auto it = s->held.begin(); it != s->held.end();) {
        if (!wanted(it->first)) {
            ++it;
            continue;
        }
        // One run of consecutive wanted blocks, in one write.
        auto end = it;
        std::vector<unsigned char> run;
        for (blk64_t next = it->first; end != s->held.end() && end->first == next && wanted(next);
             ++end, ++next)
            run.insert(run.end(), end->second.begin(), end->second.end());
        const blk64_t first = it->first;
        const std::uint64_t blocks = run.size() / s->block_size;
        if (const errcode_t code = inner_transfer(*s, first, blocks, nullptr, run.data()))
            return code;
        wrote = true;
        it = s->held.erase(it, end);
    }
    return wrote ? io_channel_flush(s->inner) : 0;
}

void stop_holding(ext2_filsys fs) {
    holding_state* s = holding_of(fs);
    if (s == nullptr) return;
    s->holding = false;
    s->passes = nullptr;
    s->held.clear();
}

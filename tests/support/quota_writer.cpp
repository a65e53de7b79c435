// The tests' quota file writer. Positions are spelled out here from the format's description:
// block 0 holds the magic (bytes 0..3), the version (4..7) and the base information (8..31);
// block 1 is the root of a four-level tree of 256 32-bit words per block; a data block holds
// a 16-byte head (next 0..3, previous 4..7, entries in use 8..9) and then the entry slots.
#include "quota_writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace quota_writer {

namespace {

constexpr std::size_t block_bytes = 1024;
constexpr std::size_t head_bytes = 16;

// Each field's byte offset and width inside an entry of one version.
struct entry_shape {
    std::size_t size;
    struct field {
        std::size_t offset, width;
        std::uint64_t entry::*value;
    };
    std::array<field, 8> fields;  // the id (offset 0, 4 bytes) comes apart
    std::size_t itime_offset;
};

const entry_shape version_0 = {48,
                               {{{4, 4, &entry::ihardlimit},
                                 {8, 4, &entry::isoftlimit},
                                 {12, 4, &entry::curinodes},
                                 {16, 4, &entry::bhardlimit},
                                 {20, 4, &entry::bsoftlimit},
                                 {24, 8, &entry::curspace},
                                 {32, 8, &entry::btime},
                                 {40, 8, &entry::itime}}},
                               40};
const entry_shape version_1 = {  // bytes 4..7 are reserved
    72,
    {{{8, 8, &entry::ihardlimit},
      {16, 8, &entry::isoftlimit},
      {24, 8, &entry::curinodes},
      {32, 8, &entry::bhardlimit},
      {40, 8, &entry::bsoftlimit},
      {48, 8, &entry::curspace},
      {56, 8, &entry::btime},
      {64, 8, &entry::itime}}},
    64};

class builder {
public:
    builder(const options& how)
        : shape_(how.version == 0 ? version_0 : version_1),
          slots_((block_bytes - head_bytes) / shape_.size),
          bytes_(2 * block_bytes, '\0') {
        store(bytes_, 0, 4, how.magic);
        store(bytes_, 4, 4, static_cast<std::uint64_t>(how.version));
        store(bytes_, 8, 4, how.block_grace);
        store(bytes_, 12, 4, how.inode_grace);
    }

    placement add(const entry& e) {
        placement p{e.id, {1, 0, 0, 0}, 0, 0, 0};
        std::uint32_t node = 1;
        for (int level = 0; level < 3; ++level) {
            const std::size_t word = word_at(node, e.id, level);
            if (load(bytes_, word, 4) == 0) store(bytes_, word, 4, new_block());
            node = static_cast<std::uint32_t>(load(bytes_, word, 4));
            p.tree_blocks[static_cast<std::size_t>(level) + 1] = node;
        }
        p.data_block = block_with_free_slot();
        p.slot = put_entry(p.data_block, e);
        p.byte = head_bytes + p.slot * shape_.size;
        store(bytes_, word_at(node, e.id, 3), 4, p.data_block);
        return p;
    }

    file finish(std::vector<placement> placed) {
        store(bytes_, 20, 4, blocks_);      // Blocks
        store(bytes_, 24, 4, 0);            // first free block: none is ever freed here
        store(bytes_, 28, 4, free_entry_);  // first block with a free slot
        return {std::move(bytes_), std::move(placed), blocks_};
    }

private:
    static std::size_t word_at(std::uint32_t node, std::uint32_t id, int level) {
        return node * block_bytes + 4 * ((id >> (8 * (3 - level))) & 0xff);
    }

    std::uint32_t new_block() {
        bytes_.resize(bytes_.size() + block_bytes, '\0');
        return blocks_++;
    }

    // The block at the head of the free-entry list, or a new one that goes there. Ids come
    // in order, so the list holds at most one block and its links stay 0.
    std::uint32_t block_with_free_slot() {
        if (free_entry_ == 0) free_entry_ = new_block();
        const std::uint32_t block = free_entry_;
        const std::size_t head = block * block_bytes;
        const std::uint64_t used = load(bytes_, head + 8, 2) + 1;
        store(bytes_, head + 8, 2, used);
        if (used == slots_) free_entry_ = 0;  // full: off the list
        return block;
    }

    std::size_t put_entry(std::uint32_t block, const entry& e) {
        std::size_t slot = 0;
        const auto start = [&] { return block * block_bytes + head_bytes + slot * shape_.size; };
        while (std::any_of(bytes_.begin() + static_cast<std::ptrdiff_t>(start()),
                           bytes_.begin() + static_cast<std::ptrdiff_t>(start() + shape_.size),
                           [](char c) { return c != 0; }))
            ++slot;
        const std::size_t at = start();
        store(bytes_, at, 4, e.id);
        for (const auto& f : shape_.fields) store(bytes_, at + f.offset, f.width, e.*f.value);
        if (std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes_.begin() + static_cast<std::ptrdiff_t>(at + shape_.size),
                        [](char c) { return c == 0; }))
            store(bytes_, at + shape_.itime_offset, 8, 1);
        return slot;
    }

    const entry_shape& shape_;
    std::size_t slots_;
    std::string bytes_;
    std::uint32_t blocks_ = 2;  // block 0: header; block 1: the root
    std::uint32_t free_entry_ = 0;
};

// The deletion of one entry, step by step as the kernel takes it. A free block's head is
// its next free block (bytes 0..3), with its previous block and entries in use set to 0; a
// data block on the free-entry list links to the next (0..3) and previous (4..7) one.
class remover {
public:
    explicit remover(file& f)
        : f_(f),
          entry_size_(load(f.bytes, 4, 4) == 0 ? version_0.size : version_1.size),
          slots_((block_bytes - head_bytes) / entry_size_) {}

    void remove(std::uint32_t id) {
        const auto placed = std::find_if(f_.placed.begin(), f_.placed.end(),
                                         [id](const placement& p) { return p.id == id; });
        if (placed == f_.placed.end()) std::abort();  // the tests delete only what they wrote
        remove_below(1, 0, *placed);
        f_.placed.erase(placed);
    }

private:
    // Clears the id's word in `node` at `level` once what lies below is gone; true when
    // `node` itself was freed, so that the word above it goes too.
    bool remove_below(std::uint32_t node, int level, const placement& p) {
        const std::size_t word = node * block_bytes + 4 * ((p.id >> (8 * (3 - level))) & 0xff);
        const auto child = static_cast<std::uint32_t>(load(f_.bytes, word, 4));
        if (level == 3)
            free_entry(child, p);
        else if (!remove_below(child, level + 1, p))
            return false;
        store(f_.bytes, word, 4, 0);
        const auto start = f_.bytes.begin() + static_cast<std::ptrdiff_t>(node * block_bytes);
        if (node == 1 || std::any_of(start, start + block_bytes, [](char c) { return c != 0; }))
            return false;
        put_free_block(node);
        return true;
    }

    void free_entry(std::uint32_t block, const placement& p) {
        const std::size_t head = block * block_bytes;
        const std::uint64_t used = load(f_.bytes, head + 8, 2) - 1;
        store(f_.bytes, head + 8, 2, used);
        if (used == 0) {  // the block goes, its last entry's bytes still in it
            unlink_free_entry(block);
            put_free_block(block);
            return;
        }
        std::fill_n(f_.bytes.begin() + static_cast<std::ptrdiff_t>(head + p.byte), entry_size_,
                    '\0');
        if (used == slots_ - 1) link_free_entry(block);  // it was full
    }

    void link_free_entry(std::uint32_t block) {
        const std::uint64_t first = load(f_.bytes, 28, 4);
        store(f_.bytes, block * block_bytes, 4, first);
        store(f_.bytes, block * block_bytes + 4, 4, 0);
        if (first != 0) store(f_.bytes, first * block_bytes + 4, 4, block);
        store(f_.bytes, 28, 4, block);
    }

    void unlink_free_entry(std::uint32_t block) {
        const std::uint64_t next = load(f_.bytes, block * block_bytes, 4);
        const std::uint64_t prev = load(f_.bytes, block * block_bytes + 4, 4);
        if (next != 0) store(f_.bytes, next * block_bytes + 4, 4, prev);
        if (prev != 0)
            store(f_.bytes, prev * block_bytes, 4, next);
        else
            store(f_.bytes, 28, 4, next);
        store(f_.bytes, block * block_bytes, 4, 0);
        store(f_.bytes, block * block_bytes + 4, 4, 0);
    }

    void put_free_block(std::uint32_t block) {
        store(f_.bytes, block * block_bytes, 4, load(f_.bytes, 24, 4));
        store(f_.bytes, block * block_bytes + 4, 4, 0);
        store(f_.bytes, block * block_bytes + 8, 2, 0);
        store(f_.bytes, 24, 4, block);
    }

    file& f_;
    std::size_t entry_size_, slots_;
};

}  // namespace

void remove(file& f, std::uint32_t id) { remover(f).remove(id); }

file write(std::vector<entry> entries, const options& how) {
    std::sort(entries.begin(), entries.end(),
              [](const entry& a, const entry& b) { return a.id < b.id; });
    builder b(how);
    std::vector<placement> placed;
    placed.reserve(entries.size());
    for (const entry& e : entries) placed.push_back(b.add(e));
    return b.finish(std::move(placed));
}

std::uint64_t load(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v |= std::uint64_t{static_cast<unsigned char>(bytes.at(at + i))} << (8 * i);
    return v;
}

void store(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i));
}

// The entries of a sound version 1 file, in the order of the tree.
std::vector<std::string> raw_entries(const std::string& file) {
    constexpr std::size_t entry_size = 72, entries_per_block = 14;
    std::vector<std::string> entries;
    std::set<std::uint32_t> data_blocks;
    const auto word_at = [&file](std::size_t block, std::size_t word) {
        return static_cast<std::uint32_t>(load(file, block * block_bytes + 4 * word, 4));
    };
    const auto walk = [&](auto& self, std::uint32_t block, int level) -> void {
        for (std::size_t w = 0; w < 256; ++w) {
            const std::uint32_t below = word_at(block, w);
            if (below == 0) continue;
            if (level < 3) {
                self(self, below, level + 1);
            } else if (data_blocks.insert(below).second) {
                for (std::size_t s = 0; s < entries_per_block; ++s) {
                    const std::string e =
                        file.substr(below * block_bytes + head_bytes + s * entry_size, entry_size);
                    if (e != std::string(entry_size, '\0')) entries.push_back(e);
                }
            }
        }
    };
    walk(walk, 1, 0);
    return entries;
}

std::string crowded_file(const std::string& sound) {
    constexpr std::size_t kib = block_bytes, entry_size = 72, entries_per_block = 14;
    const std::vector<std::string> entries = raw_entries(sound);
    const std::size_t data_blocks = (entries.size() + entries_per_block - 1) / entries_per_block;
    std::string file = sound.substr(0, kib) + std::string((4 + data_blocks) * kib, '\0');
    store(file, 20, 4, 5 + data_blocks);  // Blocks
    store(file, 24, 4, 0);                // free block
    store(file, 28, 4, entries.size() % entries_per_block ? 4 + data_blocks : 0);
    for (std::uint32_t level = 1; level < 4; ++level) store(file, level * kib, 4, level + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t block = 5 + i / entries_per_block, slot = i % entries_per_block;
        store(file, 4 * kib + 4 * (block - 5), 4, block);
        file.replace(block * kib + head_bytes + slot * entry_size, entry_size, entries[i]);
        store(file, block * kib + 8, 2, slot + 1);
    }
    return file;
}

}  // namespace quota_writer

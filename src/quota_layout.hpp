// The quota file as tallyprobe knows it: 1024-byte blocks, their positions, little-endian
// loads and stores, and one layout table per record with the decoder that walks it.
// No I/O and no printing here.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

constexpr std::size_t block_size = 1024;
using block_bytes = std::array<unsigned char, block_size>;

// Every typed block number and offset is checked to fit 32 bits before it gets here, so the
// product and sum below stay far inside 64 bits.
constexpr std::int64_t block_position(std::int32_t block, std::int32_t offset = 0) {
    return std::int64_t{block} * std::int64_t{block_size} + offset;
}

// The tool targets little-endian hosts, where the usual widths are one plain load (this runs
// for every field of every block dumped); at compile time, byte by byte.
static_assert(std::endian::native == std::endian::little, "tallyprobe targets little-endian hosts");
template <class word>
inline word load_native(const unsigned char* p) {
    word v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr std::uint64_t load_le(const unsigned char* p, std::size_t width) {
    if (!std::is_constant_evaluated()) {
        switch (width) {
            case 2: return load_native<std::uint16_t>(p);
            case 4: return load_native<std::uint32_t>(p);
            case 8: return load_native<std::uint64_t>(p);
            default: break;
        }
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

constexpr void store_le(unsigned char* p, std::size_t width, std::uint64_t v) {
    for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// One row of a record's layout: where a field lies in the record and which member it fills.
// Every member is 64 bits wide; how a field is shown (signed, hex, ...) is up to the printer.
template <class record>
struct layout_field {
    std::size_t offset, width;
    std::uint64_t record::*slot;
};

// True when every field lies inside a record of `size` bytes and the fields, listed in byte
// order, do not overlap.
template <class record, std::size_t n>
constexpr bool fields_fit(const layout_field<record> (&fields)[n], std::size_t size) {
    std::size_t end_of_previous = 0;
    for (const auto& f : fields) {
        if (f.width == 0 || f.width > 8 || f.offset < end_of_previous) return false;
        end_of_previous = f.offset + f.width;
    }
    return end_of_previous <= size;
}

template <class record, std::size_t n>
constexpr record decode_record(const unsigned char* p, const layout_field<record> (&fields)[n]) {
    record r{};
#pragma GCC unroll 16
    for (const auto& f : fields) r.*f.slot = load_le(p + f.offset, f.width);
    return r;
}

// tree_block: any block read as 256 32-bit words; word i lies at bytes 4i..4i+3.
constexpr std::size_t tree_word_size = 4;
constexpr std::size_t tree_block_words = block_size / tree_word_size;

constexpr std::uint32_t tree_word(const block_bytes& block, std::size_t i) {
    return static_cast<std::uint32_t>(load_le(block.data() + i * tree_word_size, tree_word_size));
}

// quota_block_head: the first 16 bytes of a quota data block.
struct quota_block_head {
    std::uint64_t next_block, prev_block, entries;
};
constexpr std::size_t quota_block_head_size = 16;
constexpr layout_field<quota_block_head> quota_block_head_fields[] = {
    {0, 4, &quota_block_head::next_block},
    {4, 4, &quota_block_head::prev_block},
    {8, 2, &quota_block_head::entries},  // bytes 10..15 reserved
};
static_assert(fields_fit(quota_block_head_fields, quota_block_head_size));

// One entry slot, either version. The versions differ in widths and order, not in what
// they hold, and the version 0 id prints signed.
struct quota_entry {
    std::uint64_t id, inode_hard_limit, inode_soft_limit, inodes_in_use, block_hard_limit,
        block_soft_limit, space_in_use, block_time_limit, inode_time_limit;
};

constexpr std::size_t entry_r0_size = 48;
constexpr layout_field<quota_entry> entry_r0_fields[] = {
    {0, 4, &quota_entry::id},
    {4, 4, &quota_entry::inode_hard_limit},
    {8, 4, &quota_entry::inode_soft_limit},
    {12, 4, &quota_entry::inodes_in_use},
    {16, 4, &quota_entry::block_hard_limit},
    {20, 4, &quota_entry::block_soft_limit},
    {24, 8, &quota_entry::space_in_use},
    {32, 8, &quota_entry::block_time_limit},
    {40, 8, &quota_entry::inode_time_limit},
};
static_assert(fields_fit(entry_r0_fields, entry_r0_size));

constexpr std::size_t entry_r1_size = 72;
constexpr layout_field<quota_entry> entry_r1_fields[] = {
    {0, 4, &quota_entry::id},  // bytes 4..7 reserved
    {8, 8, &quota_entry::inode_hard_limit},
    {16, 8, &quota_entry::inode_soft_limit},
    {24, 8, &quota_entry::inodes_in_use},
    {32, 8, &quota_entry::block_hard_limit},
    {40, 8, &quota_entry::block_soft_limit},
    {48, 8, &quota_entry::space_in_use},
    {56, 8, &quota_entry::block_time_limit},
    {64, 8, &quota_entry::inode_time_limit},
};
static_assert(fields_fit(entry_r1_fields, entry_r1_size));

// The entry slots fill the rest of the block after the head, with nothing left over.
constexpr std::size_t entries_per_block_r0 = (block_size - quota_block_head_size) / entry_r0_size;
constexpr std::size_t entries_per_block_r1 = (block_size - quota_block_head_size) / entry_r1_size;
static_assert(quota_block_head_size + entries_per_block_r0 * entry_r0_size == block_size);
static_assert(quota_block_head_size + entries_per_block_r1 * entry_r1_size == block_size);

// base_info: 24 bytes at file byte 8, inside block 0. Bytes 0..7 are not interpreted.
struct base_info {
    std::uint64_t block_grace, inode_grace, flags, blocks, free_block, free_entry;
};
constexpr std::int64_t base_info_position = 8;
constexpr std::size_t base_info_size = 24;
using base_info_bytes = std::array<unsigned char, base_info_size>;
constexpr layout_field<base_info> base_info_fields[] = {
    {0, 4, &base_info::block_grace},  // file bytes 8..11
    {4, 4, &base_info::inode_grace},  // 12..15
    {8, 4, &base_info::flags},        // 16..19
    {12, 4, &base_info::blocks},      // 20..23
    {16, 4, &base_info::free_block},  // 24..27
    {20, 4, &base_info::free_entry},  // 28..31
};
static_assert(fields_fit(base_info_fields, base_info_size));

quota_block_head decode_quota_block_head(const block_bytes& block);
quota_entry decode_quota_entry_r0(const block_bytes& block, std::size_t slot);
quota_entry decode_quota_entry_r1(const block_bytes& block, std::size_t slot);
base_info decode_base_info(const base_info_bytes& bytes);

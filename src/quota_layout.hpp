// The quota file as tallyprobe knows it: 1024-byte blocks, their positions, little-endian
// loads and stores, and one layout table per record with the decoder that walks it.
// No I/O and no printing here.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

constexpr std::size_t block_size = 1024;
using block_bytes = std::array<unsigned char, block_size>;

// Every typed block number and offset is checked to fit 32 bits before it gets here, so the
// product and sum below stay far inside 64 bits.
constexpr std::int64_t block_position(std::int32_t block, std::int32_t offset = 0) {
    return std::int64_t{block} * std::int64_t{block_size} + offset;
}
// Positions are 64-bit: block 2^21 starts at 2^31, and the largest block with an offset of
// 1024 reaches 2^41.
static_assert(block_position(0) == 0);
static_assert(block_position(2097152) == std::int64_t{1} << 31);
static_assert(block_position(INT32_MAX, 1024) == (std::int64_t{INT32_MAX} + 1) * 1024);

// The same for a block number read from the file (any 32-bit word) and an offset inside the
// block: at most 2^32 blocks of 1024 bytes, far inside 63 bits.
constexpr std::int64_t file_block_position(std::uint32_t block, std::size_t offset = 0) {
    return std::int64_t{block} * std::int64_t{block_size} + static_cast<std::int64_t>(offset);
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

template <class word>
inline void store_native(unsigned char* p, std::uint64_t v) {
    const auto w = static_cast<word>(v);
    std::memcpy(p, &w, sizeof w);
}

constexpr void store_le(unsigned char* p, std::size_t width, std::uint64_t v) {
    if (!std::is_constant_evaluated()) {
        switch (width) {
            case 2: return store_native<std::uint16_t>(p, v);
            case 4: return store_native<std::uint32_t>(p, v);
            case 8: return store_native<std::uint64_t>(p, v);
            default: break;
        }
    }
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

// Where the field `slot` lies in its record (0 for one that the table lacks).
template <class record, std::size_t n>
constexpr std::uint16_t byte_of(const layout_field<record> (&fields)[n],
                                std::uint64_t record::*slot) {
    for (const auto& f : fields)
        if (f.slot == slot) return static_cast<std::uint16_t>(f.offset);
    return 0;
}

// The check itself, on a record of two fields: it refuses a record too short for them,
// overlapping fields, fields out of byte order and a field wider than 8 bytes.
namespace layout_checks {
struct probe {
    std::uint64_t a, b;
};
constexpr layout_field<probe> fine[] = {{0, 4, &probe::a}, {6, 2, &probe::b}};
constexpr layout_field<probe> overlapping[] = {{0, 4, &probe::a}, {3, 2, &probe::b}};
constexpr layout_field<probe> out_of_order[] = {{4, 4, &probe::a}, {0, 4, &probe::b}};
constexpr layout_field<probe> too_wide[] = {{0, 9, &probe::a}};
static_assert(fields_fit(fine, 8));
static_assert(!fields_fit(fine, 7));
static_assert(!fields_fit(overlapping, 8));
static_assert(!fields_fit(out_of_order, 8));
static_assert(!fields_fit(too_wide, 16));
}  // namespace layout_checks

template <class record, std::size_t n>
constexpr record decode_record(const unsigned char* p, const layout_field<record> (&fields)[n]) {
    record r{};
#pragma GCC unroll 16
    for (const auto& f : fields) r.*f.slot = load_le(p + f.offset, f.width);
    return r;
}

// Stores each field of `r` at its place from `p`; the bytes between fields are left as they are.
template <class record, class field_rows>
constexpr void encode_record(unsigned char* p, const field_rows& fields, const record& r) {
    for (const auto& f : fields) store_le(p + f.offset, f.width, r.*f.slot);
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
inline constexpr layout_field<quota_entry> entry_r0_fields[] = {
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
inline constexpr layout_field<quota_entry> entry_r1_fields[] = {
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

// quota_header: the first 8 bytes of the file, which name the quota type and the version of
// its entries.
struct quota_header {
    std::uint64_t magic, version;
};
constexpr std::int64_t quota_header_position = 0;
constexpr std::size_t quota_header_size = 8;
using quota_header_bytes = std::array<unsigned char, quota_header_size>;
constexpr layout_field<quota_header> quota_header_fields[] = {
    {0, 4, &quota_header::magic},    // file bytes 0..3
    {4, 4, &quota_header::version},  // 4..7
};
static_assert(fields_fit(quota_header_fields, quota_header_size));
static_assert(quota_header_position + std::int64_t{quota_header_size} <= base_info_position);

// The magic of each quota type, and the name by which the commands and -t know it: the one
// place for both.
struct quota_type {
    std::uint32_t magic;
    std::string_view name;
};
inline constexpr quota_type user_quota{0xd9c01f11, "user"};
inline constexpr quota_type group_quota{0xd9c01927, "group"};
inline constexpr quota_type project_quota{0xd9c03f14, "project"};
inline constexpr quota_type quota_types[] = {user_quota, group_quota, project_quota};

// The bytes of a record that no field covers, in byte order: at most two runs of them, as
// many as the entries have.
struct byte_run {
    std::size_t offset = 0, width = 0;
};
using record_gaps = std::array<byte_run, 2>;
template <class record, std::size_t n>
constexpr record_gaps gaps_between(const layout_field<record> (&fields)[n], std::size_t size) {
    record_gaps gaps{};
    std::size_t count = 0, end = 0;
    const auto note = [&](std::size_t from, std::size_t to) {
        if (to == from) return;
        if (count == gaps.size()) throw "more gaps than record_gaps holds";
        gaps[count++] = {from, to - from};
    };
    for (const auto& f : fields) {
        note(end, f.offset);
        end = f.offset + f.width;
    }
    note(end, size);
    return gaps;
}

// The two versions of entries: the version number of the header, and the slots they fill.
struct entry_layout {
    std::uint32_t version;
    std::size_t size, per_block;
    std::span<const layout_field<quota_entry>> fields;  // in byte order
    record_gaps gaps;                                    // the bytes between them
};
// One object for the whole program (inline), so that a layout is the same wherever it is
// looked up.
inline constexpr entry_layout entry_layouts[] = {
    {0, entry_r0_size, entries_per_block_r0, entry_r0_fields,
     gaps_between(entry_r0_fields, entry_r0_size)},
    {1, entry_r1_size, entries_per_block_r1, entry_r1_fields,
     gaps_between(entry_r1_fields, entry_r1_size)},
};
// Gaps of whole 32-bit words, which a copy of an entry clears a word at a time.
constexpr bool gaps_are_words(const entry_layout& layout) {
    for (const byte_run& gap : layout.gaps)
        if (gap.offset % 4 != 0 || gap.width % 4 != 0) return false;
    return true;
}
static_assert(gaps_are_words(entry_layouts[0]) && gaps_are_words(entry_layouts[1]));
static_assert(entry_layouts[0].gaps[0].width == 0);
static_assert(entry_layouts[1].gaps[0].offset == 4 && entry_layouts[1].gaps[0].width == 4 &&
              entry_layouts[1].gaps[1].width == 0);

// nullptr for a magic or version that is none of the above.
constexpr const quota_type* find_quota_type(std::uint64_t magic) {
    for (const quota_type& t : quota_types)
        if (t.magic == magic) return &t;
    return nullptr;
}
constexpr const quota_type* find_quota_type_named(std::string_view name) {
    for (const quota_type& t : quota_types)
        if (t.name == name) return &t;
    return nullptr;
}
constexpr const entry_layout* find_entry_layout(std::uint64_t version) {
    for (const entry_layout& l : entry_layouts)
        if (l.version == version) return &l;
    return nullptr;
}

// The byte inside its data block at which entry slot `slot` starts.
constexpr std::size_t entry_offset(const entry_layout& layout, std::size_t slot) {
    return quota_block_head_size + slot * layout.size;
}

// The names by which the entry's fields are shown and set (the kernel's names for them).
// The id is shown but not set: it places the entry in the tree.
struct entry_field_name {
    std::uint64_t quota_entry::*slot;
    std::string_view name;
};
constexpr std::string_view entry_id_name = "id";
inline constexpr entry_field_name settable_entry_fields[] = {
    {&quota_entry::block_hard_limit, "bhardlimit"},  // 1 KiB blocks
    {&quota_entry::block_soft_limit, "bsoftlimit"},
    {&quota_entry::space_in_use, "curspace"},        // bytes
    {&quota_entry::inode_hard_limit, "ihardlimit"},  // inodes
    {&quota_entry::inode_soft_limit, "isoftlimit"},
    {&quota_entry::inodes_in_use, "curinodes"},
    {&quota_entry::block_time_limit, "btime"},  // seconds since the epoch
    {&quota_entry::inode_time_limit, "itime"},
};

constexpr std::string_view entry_field_display_name(std::uint64_t quota_entry::*slot) {
    for (const entry_field_name& f : settable_entry_fields)
        if (f.slot == slot) return f.name;
    return entry_id_name;
}

// The row of `layout` that holds the field `slot`.
constexpr const layout_field<quota_entry>& entry_field_of(const entry_layout& layout,
                                                          std::uint64_t quota_entry::*slot) {
    for (const auto& f : layout.fields)
        if (f.slot == slot) return f;
    return layout.fields.front();  // not reached: every layout holds every field
}

// Every layout names each member once, and every settable field has a name.
constexpr bool layout_has_every_field(const entry_layout& layout) {
    for (const entry_field_name& f : settable_entry_fields) {
        int rows = 0;
        for (const auto& row : layout.fields) rows += row.slot == f.slot;
        if (rows != 1) return false;
    }
    return layout.fields.size() == std::size(settable_entry_fields) + 1 &&
           layout.fields.front().slot == &quota_entry::id;
}
static_assert(layout_has_every_field(entry_layouts[0]) && layout_has_every_field(entry_layouts[1]));

// The tree: four levels below the root, block 1. At level d an id's word is its byte
// (id >> 8 * (3 - d)) & 255; a word of 0 means nothing below, and the level 3 word names the
// data block that holds the id's entry.
constexpr int tree_depth = 4;
constexpr std::uint32_t tree_root_block = 1;
// The lowest block that the free-block and free-entry lists may name: block 0 holds the
// header and the base information, block 1 the root.
constexpr std::uint32_t first_free_block = tree_root_block + 1;
constexpr std::uint32_t tree_index(std::uint32_t id, int level) {
    return (id >> (8 * (tree_depth - 1 - level))) & 0xffu;
}

quota_header decode_quota_header(const quota_header_bytes& bytes);
quota_entry decode_entry(const block_bytes& block, const entry_layout& layout, std::size_t slot);
// A slot whose bytes are all zero is free. Eight bytes at a time: an entry in use shows it in
// its first word, nearly always.
inline bool is_free_slot(const block_bytes& block, const entry_layout& layout, std::size_t slot) {
    static_assert(entry_r0_size % 8 == 0 && entry_r1_size % 8 == 0);
    const unsigned char* p = block.data() + entry_offset(layout, slot);
    for (std::size_t at = 0; at < layout.size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + at, sizeof word);
        if (word != 0) return false;
    }
    return true;
}
quota_block_head decode_quota_block_head(const block_bytes& block);
quota_entry decode_quota_entry_r0(const block_bytes& block, std::size_t slot);
quota_entry decode_quota_entry_r1(const block_bytes& block, std::size_t slot);
base_info decode_base_info(const base_info_bytes& bytes);

// The encoders of the records that a new file is made of; each field takes the low bytes of
// its member, as many as its width.
void encode_quota_header(const quota_header& header, quota_header_bytes& bytes);
void encode_base_info(const base_info& info, base_info_bytes& bytes);
void encode_quota_block_head(const quota_block_head& head, block_bytes& block);
void encode_entry(const quota_entry& entry, const entry_layout& layout, std::size_t slot,
                  block_bytes& block);

// What to type when the header's version is unknown: the hint of find, dump, set, check and
// usage, and of check's finding about the version.
constexpr std::string_view version_hint = "give the version, 0 or 1, as the last argument";

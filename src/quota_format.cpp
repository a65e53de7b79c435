// Text of the display commands, built with small converters instead of one printf call per
// number: dumping every block of a large file is the tool's hot path.
#include "quota_format.hpp"

namespace {

// The text written into `text`, from its start to `end`.
template <std::size_t capacity>
std::string_view finish(const std::array<char, capacity>& text, const char* end) {
    return {text.data(), static_cast<std::size_t>(end - text.data())};
}

}  // namespace

std::string_view format_tree_block(const block_bytes& block, tree_block_text& text) {
    char* p = text.data();
    for (std::size_t i = 0; i < tree_block_words; ++i) {
        p = put_hex8(p, tree_word(block, i));
        *p++ = ' ';
    }
    *p++ = '\n';
    return finish(text, p);
}

namespace {

// "HEAD:\nEntries: %d Nextblk: %x Prevblk: %x\nENTRIES:\n", kept as the original prints it.
char* put_quota_head(char* p, const quota_block_head& head) {
    p = put_text(p, "HEAD:\nEntries: ");
    p = put_signed(p, static_cast<std::int32_t>(head.entries));
    p = put_text(p, " Nextblk: ");
    p = put_hex(p, static_cast<std::uint32_t>(head.next_block));
    p = put_text(p, " Prevblk: ");
    p = put_hex(p, static_cast<std::uint32_t>(head.prev_block));
    return put_text(p, "\nENTRIES:\n");
}

// The line after the id: "B: %Lu/%u(%Lu)/%u I: %u/%u(%Lu)/%u\n" for version 0, where the
// limits and inode counts are 32 bits wide, and the same with "%llu" throughout for version 1;
// both kept as the original prints them.
template <class field_printer>
char* put_entry_after_id(char* p, const quota_entry& e, field_printer narrow) {
    p = put_text(p, " B: ");
    p = put_unsigned(p, e.space_in_use);
    *p++ = '/';
    p = narrow(p, e.block_soft_limit);
    *p++ = '(';
    p = put_unsigned(p, e.block_time_limit);
    p = put_text(p, ")/");
    p = narrow(p, e.block_hard_limit);
    p = put_text(p, " I: ");
    p = narrow(p, e.inodes_in_use);
    *p++ = '/';
    p = narrow(p, e.inode_soft_limit);
    *p++ = '(';
    p = put_unsigned(p, e.inode_time_limit);
    p = put_text(p, ")/");
    p = narrow(p, e.inode_hard_limit);
    *p++ = '\n';
    return p;
}

// Version 0's narrow fields hold only 32 bits, as decoded. (Types, not function pointers,
// so that each version's line is built inline.)
struct put_field_32 {
    [[gnu::always_inline]] char* operator()(char* p, std::uint64_t v) const {
        return put_unsigned_32(p, static_cast<std::uint32_t>(v));
    }
};
struct put_field_64 {
    [[gnu::always_inline]] char* operator()(char* p, std::uint64_t v) const { return put_unsigned(p, v); }
};

// One slot's line: the version 0 id prints signed, the version 1 id unsigned.
[[gnu::always_inline]] inline char* put_entry_line_r0(char* p, const quota_entry& e) {
    p = put_text(p, "ID: ");
    p = put_signed(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(e.id)));
    return put_entry_after_id(p, e, put_field_32{});
}
[[gnu::always_inline]] inline char* put_entry_line_r1(char* p, const quota_entry& e) {
    p = put_text(p, "ID: ");
    p = put_unsigned_32(p, static_cast<std::uint32_t>(e.id));
    return put_entry_after_id(p, e, put_field_64{});
}

}  // namespace

std::string_view format_quota_block_r0(const block_bytes& block, quota_block_text& text) {
    char* p = put_quota_head(text.data(), decode_quota_block_head(block));
    for (std::size_t slot = 0; slot < entries_per_block_r0; ++slot)
        p = put_entry_line_r0(p, decode_quota_entry_r0(block, slot));
    return finish(text, p);
}

std::string_view format_quota_block_r1(const block_bytes& block, quota_block_text& text) {
    char* p = put_quota_head(text.data(), decode_quota_block_head(block));
    for (std::size_t slot = 0; slot < entries_per_block_r1; ++slot)
        p = put_entry_line_r1(p, decode_quota_entry_r1(block, slot));
    return finish(text, p);
}

char* put_entry_line(char* p, const quota_entry& e, const entry_layout& layout) {
    return layout.version == 0 ? put_entry_line_r0(p, e) : put_entry_line_r1(p, e);
}

// "Flags: %08x\nBlocks: %d = %x\nFree block: %x\nFree entry: %x\nBGrace: %Lu\nIGrace: %Lu\n",
// kept as the original prints it ("Blocks: 19 = 13" is one number, decimal then hexadecimal).
std::string_view format_base_info(const base_info_bytes& bytes, base_info_text& text) {
    const base_info info = decode_base_info(bytes);
    char* p = put_text(text.data(), "Flags: ");
    p = put_hex8(p, static_cast<std::uint32_t>(info.flags));
    p = put_text(p, "\nBlocks: ");
    p = put_signed(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(info.blocks)));
    p = put_text(p, " = ");
    p = put_hex(p, static_cast<std::uint32_t>(info.blocks));
    p = put_text(p, "\nFree block: ");
    p = put_hex(p, static_cast<std::uint32_t>(info.free_block));
    p = put_text(p, "\nFree entry: ");
    p = put_hex(p, static_cast<std::uint32_t>(info.free_entry));
    p = put_text(p, "\nBGrace: ");
    p = put_unsigned(p, info.block_grace);
    p = put_text(p, "\nIGrace: ");
    p = put_unsigned(p, info.inode_grace);
    *p++ = '\n';
    return finish(text, p);
}

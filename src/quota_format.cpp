// Text of the display commands, built with small converters instead of one printf call per
// number: dumping every block of a large file is the tool's hot path.
#include "quota_format.hpp"

std::string_view format_tree_block(const block_bytes& block, tree_block_text& text) {
    char* p = text.data();
    for (std::size_t i = 0; i < tree_block_words; ++i) {
        p = put_hex8(p, tree_word(block, i));
        *p++ = ' ';
    }
    *p++ = '\n';
    return {text.data(), static_cast<std::size_t>(p - text.data())};
}

namespace {

// "HEAD:\nEntries: %d Nextblk: %x Prevblk: %x\nENTRIES:\n"
char* put_quota_head(char* p, const quota_block_head& head) {
    p = put_text(p, "HEAD:\nEntries: ");
    p = put_signed(p, static_cast<std::int32_t>(head.entries));
    p = put_text(p, " Nextblk: ");
    p = put_hex(p, static_cast<std::uint32_t>(head.next_block));
    p = put_text(p, " Prevblk: ");
    p = put_hex(p, static_cast<std::uint32_t>(head.prev_block));
    return put_text(p, "\nENTRIES:\n");
}

// Both versions print "ID: %d B: %Lu/%u(%Lu)/%u I: %u/%u(%Lu)/%u\n" (version 0) or
// "ID: %u B: %llu/%llu(%llu)/%llu I: %llu/%llu(%llu)/%llu\n" (version 1). Every field holds
// just the bits of its width, so unsigned decimal prints it whatever that width; only the
// id's sign differs.
char* put_entry_after_id(char* p, const quota_entry& e) {
    p = put_text(p, " B: ");
    p = put_unsigned(p, e.space_in_use);
    *p++ = '/';
    p = put_unsigned(p, e.block_soft_limit);
    *p++ = '(';
    p = put_unsigned(p, e.block_time_limit);
    p = put_text(p, ")/");
    p = put_unsigned(p, e.block_hard_limit);
    p = put_text(p, " I: ");
    p = put_unsigned(p, e.inodes_in_use);
    *p++ = '/';
    p = put_unsigned(p, e.inode_soft_limit);
    *p++ = '(';
    p = put_unsigned(p, e.inode_time_limit);
    p = put_text(p, ")/");
    p = put_unsigned(p, e.inode_hard_limit);
    *p++ = '\n';
    return p;
}

std::string_view finish(quota_block_text& text, const char* end) {
    return {text.data(), static_cast<std::size_t>(end - text.data())};
}

}  // namespace

std::string_view format_quota_block_r0(const block_bytes& block, quota_block_text& text) {
    char* p = put_quota_head(text.data(), decode_quota_block_head(block));
    for (std::size_t slot = 0; slot < entries_per_block_r0; ++slot) {
        const quota_entry e = decode_quota_entry_r0(block, slot);
        p = put_text(p, "ID: ");
        p = put_signed(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(e.id)));
        p = put_entry_after_id(p, e);
    }
    return finish(text, p);
}

std::string_view format_quota_block_r1(const block_bytes& block, quota_block_text& text) {
    char* p = put_quota_head(text.data(), decode_quota_block_head(block));
    for (std::size_t slot = 0; slot < entries_per_block_r1; ++slot) {
        const quota_entry e = decode_quota_entry_r1(block, slot);
        p = put_text(p, "ID: ");
        p = put_unsigned(p, e.id);
        p = put_entry_after_id(p, e);
    }
    return finish(text, p);
}

// "Flags: %08x\nBlocks: %d = %x\nFree block: %x\nFree entry: %x\nBGrace: %Lu\nIGrace: %Lu\n"
std::string_view format_base_info(const base_info& info, base_info_text& text) {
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
    return {text.data(), static_cast<std::size_t>(p - text.data())};
}

// Slot scanning and placement, shared by the walk, the commands and check.
#include "quota_slots.hpp"

// Reads and patches the slots of a single data block, and maps an id to its data block from a
// remembered tree block. The slot functions keep no state and share one test for a free slot. The
// view does keep state: it answers only after a level 3 block has been noted, and each later one
// replaces it.
block_slots scan_slots(const block_bytes& block, const entry_layout& layout) {
    block_slots s;
    s.per_block = layout.per_block;
    for (std::size_t slot = 0; slot < s.per_block; ++slot) {
        s.in_use[slot] = !is_free_slot(block, layout, slot);
        // Filled for free slots too, so an id of 0 here means nothing until in_use is checked.
        s.id[slot] = slot_id(block, layout, slot);
        s.used += s.in_use[slot] ? 1 : 0;
    }
    return s;
}

std::optional<std::size_t> find_slot(const block_bytes& block, const entry_layout& layout,
                                     std::uint32_t id) {
    for (std::size_t slot = 0; slot < layout.per_block; ++slot) {
        // An entry of id 0 is in use only when some byte of it is not 0.
        if (slot_id(block, layout, slot) == id && (id != 0 || !is_free_slot(block, layout, slot)))
            return slot;
    }
    return std::nullopt;
}

bool keep_entry_from_reading_as_free(block_bytes& block, const entry_layout& layout,
                                     std::size_t slot) {
    if (!is_free_slot(block, layout, slot)) return false;
    const layout_field<quota_entry>& itime = entry_field_of(layout, &quota_entry::inode_time_limit);
    // One nonzero byte is enough, so a second call on this slot returns false.
    store_le(block.data() + entry_offset(layout, slot) + itime.offset, itime.width, 1);
    return true;
}

void level_3_view::note_tree_block(const tree_step& via, const block_bytes& bytes) {
    // via is the step into this block, so its level is one less than the block's own.
    if (via.level + 1 != tree_depth - 1) return;
    noted_ = true;
    prefix_ = via.id >> 8;
    bytes_ = bytes;
}

std::optional<std::uint32_t> level_3_view::data_block_of(std::uint32_t id) const {
    if (!noted_ || id >> 8 != prefix_) return std::nullopt;
    // Id 0x1234 needs prefix 0x12 and reads word 0x34 (52); the word is returned without being
    // judged as a reference.
    return tree_word(bytes_, id & 0xffu);
}

std::string_view reference_trouble(reference_verdict verdict) {
    switch (verdict) {
        case reference_verdict::outside: return "past the end of the file";
        case reference_verdict::past_blocks: return "at or past Blocks";
        case reference_verdict::loop: return "already on the path (a loop)";
        case reference_verdict::unreadable: return "that can't be read";
        default: return "that the walk does not follow";
    }
}

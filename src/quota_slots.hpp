// The slots of a data block and where an entry belongs: the id of each slot, which are in
// use, the kernel's rule for finding an id's slot and for keeping an all-zero entry, the
// shortcut that tells from a level 3 block where an id's lookup ends, and the words for a reference that a walk or lookup does not follow. The
// tree walk, check, set and rebuild all take these from here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quota_layout.hpp"
#include "tree_reference.hpp"

// Every slot of a data block: whether it is in use (some byte of it is not 0) and its id.
struct block_slots {
    static constexpr std::size_t most_slots = std::max(entries_per_block_r0, entries_per_block_r1);
    std::size_t per_block = 0, used = 0;
    std::array<bool, most_slots> in_use{};
    std::array<std::uint32_t, most_slots> id{};
};

// The id field of slot `slot`, whether or not the slot is in use.
inline std::uint32_t slot_id(const block_bytes& block, const entry_layout& layout,
                             std::size_t slot) {
    const auto& id_field = entry_field_of(layout, &quota_entry::id);
    return static_cast<std::uint32_t>(
        load_le(block.data() + entry_offset(layout, slot) + id_field.offset, id_field.width));
}

// Every slot of a data block (block_slots, which the walk hands on with the block).
block_slots scan_slots(const block_bytes& block, const entry_layout& layout);

// The slot of the first entry in use whose id is `id`, as the kernel looks it up.
std::optional<std::size_t> find_slot(const block_bytes& block, const entry_layout& layout,
                                     std::uint32_t id);

// An entry whose bytes are all zero would read as a free slot and be lost: the kernel stores
// such an entry (id 0, nothing used, no limits) with an inode time of 1. Applies that rule to
// slot `slot` of `block`; true when it changed the slot.
bool keep_entry_from_reading_as_free(block_bytes& block, const entry_layout& layout,
                                     std::size_t slot);

// The level 3 tree block whose words a walk is following, and the id bits that its path
// spells. An id with those bits follows the same words from the root down to it, so its own
// word there names the data block where its lookup ends, with no lookup from the root.
class level_3_view {
public:
    // From a visitor's on_tree_block: keeps the block when it is a level 3 one.
    void note_tree_block(const tree_step& via, const block_bytes& bytes);
    // The data block that the id's word names here, or nullopt when the id lies under
    // another level 3 block (or none was noted yet).
    std::optional<std::uint32_t> data_block_of(std::uint32_t id) const;

private:
    bool noted_ = false;
    std::uint32_t prefix_ = 0;
    block_bytes bytes_{};
};

// What is wrong with a reference that neither the walk nor a lookup follows, in the words
// that find and check share: "past the end of the file", "at or past Blocks", ...
std::string_view reference_trouble(reference_verdict verdict);

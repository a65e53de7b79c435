// Decoders and encoders for the records of a quota file, each driven by its one layout table.
#include "quota_layout.hpp"

#include <algorithm>

// The count of entries is 2 bytes wide, so it decodes to at most 65535.
quota_block_head decode_quota_block_head(const block_bytes& block) {
    return decode_record(block.data(), quota_block_head_fields);
}

// `slot` must be below 21: slot 20 starts at 16 + 20 * 48 = 976 and ends exactly at byte 1024.
quota_entry decode_quota_entry_r0(const block_bytes& block, std::size_t slot) {
    return decode_record(block.data() + quota_block_head_size + slot * entry_r0_size,
                         entry_r0_fields);
}

// `slot` must be below 14: slot 13 starts at 16 + 13 * 72 = 952.
quota_entry decode_quota_entry_r1(const block_bytes& block, std::size_t slot) {
    return decode_record(block.data() + quota_block_head_size + slot * entry_r1_size,
                         entry_r1_fields);
}

base_info decode_base_info(const base_info_bytes& bytes) {
    return decode_record(bytes.data(), base_info_fields);
}

quota_header decode_quota_header(const quota_header_bytes& bytes) {
    return decode_record(bytes.data(), quota_header_fields);
}

// Any version but 0 is read as version 1.
quota_entry decode_entry(const block_bytes& block, const entry_layout& layout, std::size_t slot) {
    // Each version's own table, unrolled: dump decodes every entry of the file.
    return layout.version == 0 ? decode_quota_entry_r0(block, slot)
                               : decode_quota_entry_r1(block, slot);
}


void encode_quota_header(const quota_header& header, quota_header_bytes& bytes) {
    encode_record(bytes.data(), quota_header_fields, header);
}

void encode_base_info(const base_info& info, base_info_bytes& bytes) {
    encode_record(bytes.data(), base_info_fields, info);
}

// Writes bytes 0..9 only; the reserved bytes and the entry slots keep what `block` held.
void encode_quota_block_head(const quota_block_head& head, block_bytes& block) {
    encode_record(block.data(), quota_block_head_fields, head);
}

// Version 1 leaves bytes 4..7 of the slot untouched, yet is_free_slot tests them too: stale bytes
// there keep a slot of zero fields from counting as free.
void encode_entry(const quota_entry& entry, const entry_layout& layout, std::size_t slot,
                  block_bytes& block) {
    encode_record(block.data() + entry_offset(layout, slot), layout.fields, entry);
}

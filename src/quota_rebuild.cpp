// The entries that rebuild keeps, and the writer of the new file.
#include "quota_rebuild.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "quota_slots.hpp"

namespace {

class position_collector : public entry_visitor {
public:
    void on_entry(const listed_entry& entry) override {
        entries.push_back(
            {entry.id, entry.via.target, static_cast<std::uint8_t>(entry.slot), entry.placed});
    }
    std::vector<entry_position> entries;
};

}  // namespace

listed_positions list_entry_positions(const tree_file& file) {
    position_collector collector;
    const entry_walk_counts reached = walk_entries(file, collector);
    return {std::move(collector.entries), reached};
}

void keep_one_entry_per_id(std::vector<entry_position>& entries,
                           const std::function<void(const entry_position& dropped,
                                                    const entry_position& kept)>& on_left_out) {
    const auto by_id = [](const entry_position& a, const entry_position& b) { return a.id < b.id; };
    // A file written in id order lists its entries in id order: no sort, and no buffer.
    if (!std::is_sorted(entries.begin(), entries.end(), by_id))
        std::stable_sort(entries.begin(), entries.end(), by_id);
    std::size_t kept_count = 0;
    for (std::size_t first = 0; first < entries.size();) {
        std::size_t end = first + 1;
        while (end < entries.size() && entries[end].id == entries[first].id) ++end;
        std::size_t kept = first;
        for (std::size_t i = first; i < end; ++i)
            if (entries[i].placed) {
                kept = i;
                break;
            }
        for (std::size_t i = first; i < end; ++i)
            if (i != kept) on_left_out(entries[i], entries[kept]);
        entries[kept_count++] = entries[kept];  // kept_count <= first <= kept
        first = end;
    }
    entries.resize(kept_count);
}

quota_tree_writer::quota_tree_writer(const new_file_header& header, block_sink& sink)
    : header_(header), sink_(sink) {
    path_block_[0] = tree_root_block;
}

int quota_tree_writer::new_block(std::uint32_t& block) {
    if (blocks_ == std::numeric_limits<std::uint32_t>::max()) return EFBIG;
    block = blocks_++;
    return 0;
}

// The tree blocks below `level` on the current path hold only ids smaller than the one being
// added, and never change again.
int quota_tree_writer::write_path_below(int level) {
    for (int below = level + 1; below < tree_depth; ++below) {
        const auto at = static_cast<std::size_t>(below);
        if (path_block_[at] == 0) continue;
        if (const int err = sink_.write_block(path_block_[at], path_[at])) return err;
        path_block_[at] = 0;
    }
    return 0;
}

int quota_tree_writer::place_entry(const quota_entry& entry, std::uint32_t& data_block) {
    const entry_layout& layout = *header_.entries;
    if (data_block_ == 0) {
        if (const int err = new_block(data_block_)) return err;
        data_.fill(0);
        data_used_ = 0;
    }
    const std::size_t slot = data_used_++;
    encode_entry(entry, layout, slot, data_);
    keep_entry_from_reading_as_free(data_, layout, slot);
    encode_quota_block_head({0, 0, data_used_}, data_);
    data_block = data_block_;
    if (data_used_ == layout.per_block) {  // full: off the free-entry list, and final
        data_block_ = 0;
        return sink_.write_block(data_block, data_);
    }
    return 0;
}

int quota_tree_writer::add(const quota_entry& entry) {
    const auto id = static_cast<std::uint32_t>(entry.id);
    for (int level = 0; level + 1 < tree_depth; ++level) {
        const auto at = static_cast<std::size_t>(level);
        const std::uint32_t word = tree_index(id, level);
        if (tree_word(path_[at], word) != 0) continue;  // the id's path so far is the current one
        if (const int err = write_path_below(level)) return err;
        std::uint32_t block = 0;
        if (const int err = new_block(block)) return err;
        path_block_[at + 1] = block;
        path_[at + 1].fill(0);
        store_le(path_[at].data() + word * tree_word_size, tree_word_size, block);
    }
    std::uint32_t data_block = 0;
    if (const int err = place_entry(entry, data_block)) return err;
    store_le(path_[tree_depth - 1].data() + tree_index(id, tree_depth - 1) * tree_word_size,
             tree_word_size, data_block);
    return 0;
}

int quota_tree_writer::finish() {
    if (const int err = write_path_below(0)) return err;
    if (const int err = sink_.write_block(tree_root_block, path_[0])) return err;
    if (data_block_ != 0)
        if (const int err = sink_.write_block(data_block_, data_)) return err;
    block_bytes first{};
    quota_header_bytes header_bytes;
    encode_quota_header({header_.magic, header_.entries->version}, header_bytes);
    std::copy(header_bytes.begin(), header_bytes.end(), first.begin() + quota_header_position);
    base_info_bytes info_bytes;
    encode_base_info(
        {header_.block_grace, header_.inode_grace, header_.flags, blocks_, 0, data_block_},
        info_bytes);
    std::copy(info_bytes.begin(), info_bytes.end(), first.begin() + base_info_position);
    return sink_.write_block(0, first);
}

// The kernel's insertion, block by block: tree blocks are taken top down as the path needs
// them, then the data block, each from the free-block list (whose next link is the first
// word of the block taken) or appended; a new data block heads the free-entry list with links
// of 0, and one that fills leaves it, its neighbours linked to each other. Every block that
// a list names is checked before it is used: inside the file, below "Blocks", not the root
// or block 0, not on the id's path and not taken twice; the block with a free entry must
// have one.
#include "set_insert.hpp"

#include <algorithm>
#include <limits>

#include "block_cache.hpp"
#include "quota_source.hpp"
#include "quota_slots.hpp"
#include "tree_open.hpp"

namespace {

// The id that the kernel keeps for itself ((uid_t)-1, no one's): it never looks it up, so an
// entry added for it would be read by no one.
constexpr std::uint32_t reserved_id = 4294967295;

using link = entry_insertion::list_link;
using link_kind = entry_insertion::link_kind;

// Where the list links lie: the heads in block 0, a block's links in its head.
constexpr auto free_block_byte = static_cast<std::uint16_t>(
    base_info_position + byte_of(base_info_fields, &base_info::free_block));
constexpr auto free_entry_byte = static_cast<std::uint16_t>(
    base_info_position + byte_of(base_info_fields, &base_info::free_entry));
constexpr std::uint16_t next_byte = byte_of(quota_block_head_fields, &quota_block_head::next_block);
constexpr std::uint16_t prev_byte = byte_of(quota_block_head_fields, &quota_block_head::prev_block);

class insertion_planner {
public:
    insertion_planner(const tree_file& file, const base_info& info, const lookup& found,
                      std::uint32_t id)
        : file_(file),
          info_(info),
          id_(id),
          blocks_(static_cast<std::uint32_t>(info.blocks)),
          free_block_(static_cast<std::uint32_t>(info.free_block)),
          free_entry_(static_cast<std::uint32_t>(info.free_entry)) {
        for (std::size_t i = 0; i < found.step_count; ++i)
            if (found.steps[i].verdict == reference_verdict::good)
                in_use_.push_back(found.steps[i].target);
    }

    entry_insertion plan(const lookup& found, const quota_entry& entry) {
        entry_insertion out{};
        if (id_ == reserved_id) {
            refuse("the kernel never reaches id 4294967295 (it reserves it)");
            return refused();
        }
        const tree_step& stop = found.steps[found.step_count - 1];
        block_bytes parent{};
        if (!read(stop.block, parent, "the tree block")) return refused();
        // The missing tree blocks, top down, each zero but for the word of the id's path.
        std::vector<entry_insertion::block_write> tree;
        for (int level = stop.level + 1; level < tree_depth; ++level) {
            std::uint32_t block = 0;
            if (!take_block(block)) return refused();
            tree.push_back({block, block_bytes{}});
        }
        entry_insertion::block_write data{};
        if (!place_entry(data, out, entry)) return refused();
        // Each tree block names the next one down, the lowest the data block.
        std::uint32_t below = data.block;
        for (std::size_t i = tree.size(); i-- > 0;) {
            const int level = stop.level + 1 + static_cast<int>(i);
            store_word(tree[i].bytes, tree_index(id_, level), below);
            below = tree[i].block;
        }
        store_word(parent, stop.word, below);

        out.blocks.push_back(data);
        for (std::size_t i = tree.size(); i-- > 0;) out.blocks.push_back(tree[i]);
        for (auto& neighbour : neighbours_) out.blocks.push_back(neighbour);
        out.blocks.push_back({stop.block, parent});
        out.info = info_;
        out.info.blocks = blocks_;
        out.info.free_block = free_block_;
        out.info.free_entry = free_entry_;
        out.data_block = data.block;
        out.links = links_;
        return out;
    }

private:
    entry_insertion refused() {
        entry_insertion out{};
        out.refusal = refusal_;
        return out;
    }

    static void store_word(block_bytes& block, std::size_t word, std::uint32_t value) {
        store_le(block.data() + word * tree_word_size, tree_word_size, value);
    }

    bool refuse(std::string why) {
        refusal_ = std::move(why);
        return false;
    }

    // A block that a list names: one the insertion may read and write.
    bool check_listed(std::uint32_t block, const char* role) {
        const std::string named = std::string(role) + ", block " + std::to_string(block);
        if (block <= tree_root_block) return refuse(named + ", is block 0 or the root");
        if (block >= file_.whole_blocks) return refuse(named + ", is past the end of the file");
        if (block >= blocks_)
            return refuse(named + ", is at or past Blocks (" + std::to_string(blocks_) + ")");
        if (std::find(in_use_.begin(), in_use_.end(), block) != in_use_.end())
            return refuse(named + ", is on the id's path or taken already");
        return true;
    }

    bool read(std::uint32_t block, block_bytes& bytes, const char* role) {
        if (const int err = read_file_block(*file_.source, block, bytes))
            return refuse(std::string("can't read ") + role + ", block " + std::to_string(block) +
                          ": " + file_.source->error_text(err));
        return true;
    }

    // The head of the free-block list, or else a block appended at "Blocks".
    bool take_block(std::uint32_t& block) {
        if (free_block_ != 0) {
            block_bytes bytes;
            if (!check_listed(free_block_, "the first free block") ||
                !read(free_block_, bytes, "the first free block"))
                return false;
            links_.push_back(last_free_block_ == 0
                                 ? link{link_kind::free_block_head, 0, free_block_byte, free_block_}
                                 : link{link_kind::free_block_next, last_free_block_, next_byte,
                                        free_block_});
            last_free_block_ = free_block_;
            block = free_block_;
            free_block_ = static_cast<std::uint32_t>(decode_quota_block_head(bytes).next_block);
        } else {
            if (blocks_ == std::numeric_limits<std::uint32_t>::max())
                return refuse("the file would need more than 4294967295 blocks");
            block = blocks_++;
        }
        in_use_.push_back(block);
        return true;
    }

    bool place_entry(entry_insertion::block_write& data, entry_insertion& out,
                     const quota_entry& fields) {
        const entry_layout& layout = *file_.entries;
        if (free_entry_ != 0) {
            if (!check_listed(free_entry_, "the first block with a free entry") ||
                !read(free_entry_, data.bytes, "the first block with a free entry"))
                return false;
            data.block = free_entry_;
            in_use_.push_back(data.block);
            links_.push_back({link_kind::free_entry_head, 0, free_entry_byte, data.block});
        } else {
            if (!take_block(data.block)) return false;
            data.bytes.fill(0);
            free_entry_ = data.block;  // heads the list, its links 0
        }
        quota_block_head head = decode_quota_block_head(data.bytes);
        const block_slots slots = scan_slots(data.bytes, layout);
        const auto free_slot =
            std::find(slots.in_use.begin(), slots.in_use.begin() + layout.per_block, false);
        if (head.entries >= layout.per_block ||
            free_slot == slots.in_use.begin() + layout.per_block)
            return refuse("the first block with a free entry, block " + std::to_string(data.block) +
                          ", holds " + std::to_string(head.entries) + " entries and " +
                          std::to_string(slots.used) + " used slots of " +
                          std::to_string(layout.per_block));
        out.slot = static_cast<std::size_t>(free_slot - slots.in_use.begin());
        if (++head.entries == layout.per_block && !leave_free_entry_list(data.block, head))
            return false;
        encode_quota_block_head(head, data.bytes);

        quota_entry entry = fields;
        entry.id = id_;
        encode_entry(entry, layout, out.slot, data.bytes);
        out.keeps_entry = keep_entry_from_reading_as_free(data.bytes, layout, out.slot);
        return true;
    }

    // A full block leaves the free-entry list: its neighbours name each other, and its own
    // links become 0.
    bool leave_free_entry_list(std::uint32_t block, quota_block_head& head) {
        const auto next = static_cast<std::uint32_t>(head.next_block);
        const auto prev = static_cast<std::uint32_t>(head.prev_block);
        if (next != 0) links_.push_back({link_kind::free_entry_next, block, next_byte, next});
        if (prev != 0) links_.push_back({link_kind::free_entry_prev, block, prev_byte, prev});
        if (next != 0 &&
            !relink(next, "the next block with a free entry", &quota_block_head::prev_block, prev))
            return false;
        if (prev != 0) {
            if (!relink(prev, "the previous block with a free entry", &quota_block_head::next_block,
                        next))
                return false;
        } else {
            free_entry_ = next;
        }
        head.next_block = head.prev_block = 0;
        return true;
    }

    bool relink(std::uint32_t block, const char* role, std::uint64_t quota_block_head::*side,
                std::uint32_t value) {
        entry_insertion::block_write neighbour{block, {}};
        if (!check_listed(block, role) || !read(block, neighbour.bytes, role)) return false;
        in_use_.push_back(block);
        quota_block_head head = decode_quota_block_head(neighbour.bytes);
        head.*side = value;
        encode_quota_block_head(head, neighbour.bytes);
        neighbours_.push_back(neighbour);
        return true;
    }

    const tree_file& file_;
    const base_info info_;
    std::uint32_t id_;
    std::uint32_t blocks_, free_block_, free_entry_;
    std::vector<std::uint32_t> in_use_;  // the path's blocks and those taken so far
    std::vector<entry_insertion::block_write> neighbours_;
    std::vector<link> links_;
    std::uint32_t last_free_block_ = 0;  // the last block taken from the free-block list
    std::string refusal_;
};

// What check says of the block that a link names, when it is not one the list may hand out;
// "" when it says nothing against it.
std::string wrong_target(const link& l, const check_finding& f) {
    switch (f.code) {
        case finding_code::free_block_in_tree: return describe_role(f.role);
        case finding_code::free_entry_in_tree:
            return l.kind == link_kind::free_block_head || l.kind == link_kind::free_block_next
                       ? std::string()
                       : describe_role(f.role);
        case finding_code::free_entry_free_block: return "a free block";
        case finding_code::free_entry_unreached: return "a block that the tree does not reach";
        default: return {};
    }
}

std::string refusal_at(const link& l, const check_finding& f) {
    const std::string target = std::to_string(l.target), block = std::to_string(l.block);
    std::string why;
    if (l.kind == link_kind::free_entry_prev) {
        if (f.code != finding_code::free_entry_head_links_back) return {};
        why = "block " + block + " heads the free-entry list but links back to block " + target +
              ": adding an entry fills it and would write into block " + target;
    } else {
        const std::string role = wrong_target(l, f);
        if (role.empty()) return {};
        switch (l.kind) {
            case link_kind::free_block_head: why = "the free-block list's head"; break;
            case link_kind::free_block_next: why = "free block " + block + "'s next link"; break;
            case link_kind::free_entry_head: why = "the free-entry list's head"; break;
            default: why = "block " + block + "'s next link on the free-entry list"; break;
        }
        why += " names block " + target + ", " + role + ": adding an entry ";
        why += l.kind == link_kind::free_entry_next
                   ? "fills block " + block + " and would write into it"
                   : std::string("would overwrite it");
    }
    why += "; repair the file first";
    if (f.mend_width != 0) why += " (mend: " + mend_command(f) + ")";
    return why;
}

// Refuses a planned insertion that follows a list link at which check finds that the block
// named is not one the list may hand out.
void refuse_over_list_faults(entry_insertion& insertion, const std::vector<check_finding>& findings) {
    for (const link& l : insertion.links)
        for (const check_finding& f : findings) {
            if (f.block != l.block || f.byte != l.byte) continue;
            std::string why = refusal_at(l, f);
            if (why.empty()) continue;
            insertion = {};
            insertion.refusal = std::move(why);
            return;
        }
}

}  // namespace

check_input check_input_of(const opened_tree& opened) {
    int error = 0;
    std::optional<quota_header> header = opened.header;
    if (!header) header = read_header(*opened.file.source, opened.size, error);
    return {opened.file, header.value_or(quota_header{opened.magic, 0}), opened.info, opened.size};
}

entry_insertion plan_entry_insertion(const check_input& input, const lookup& found,
                                     std::uint32_t id, const layout_field<quota_entry>& field,
                                     std::uint64_t value) {
    quota_entry entry{};
    entry.*field.slot = value;
    return plan_entry_insertion(input, found, id, entry);
}

entry_insertion plan_entry_insertion(const check_input& input, const lookup& found,
                                     std::uint32_t id, const quota_entry& entry) {
    insertion_planner planner(input.file, input.info, found, id);
    entry_insertion insertion = planner.plan(found, entry);
    if (insertion.refusal.empty() && !insertion.links.empty())
        refuse_over_list_faults(insertion, check_quota_file(input).findings);
    return insertion;
}

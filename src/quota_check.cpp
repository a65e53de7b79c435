// The checks of `check`, in the order in which they read the file: block 0 (header and base
// information), then the tree through the one walk of quota_tree (tree words, level 3 words,
// data blocks and the entries in them), then the free-block list and the free-entry list,
// and last the blocks that none of these reached. Findings are sorted by place at the end.
#include "quota_check.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_set>

#include "quota_file.hpp"

namespace {

template <class record, std::size_t n>
constexpr std::uint32_t byte_of(const layout_field<record> (&fields)[n],
                                std::uint64_t record::*slot) {
    for (const auto& f : fields)
        if (f.slot == slot) return static_cast<std::uint32_t>(f.offset);
    return 0;
}

// Where each field that the checks name lies: in block 0, and in a data block's head.
constexpr std::uint32_t magic_byte = static_cast<std::uint32_t>(quota_header_position) +
                                     byte_of(quota_header_fields, &quota_header::magic);
constexpr std::uint32_t version_byte = static_cast<std::uint32_t>(quota_header_position) +
                                       byte_of(quota_header_fields, &quota_header::version);
constexpr std::uint32_t blocks_byte =
    static_cast<std::uint32_t>(base_info_position) + byte_of(base_info_fields, &base_info::blocks);
constexpr std::uint32_t free_block_byte = static_cast<std::uint32_t>(base_info_position) +
                                          byte_of(base_info_fields, &base_info::free_block);
constexpr std::uint32_t free_entry_byte = static_cast<std::uint32_t>(base_info_position) +
                                          byte_of(base_info_fields, &base_info::free_entry);
constexpr std::uint32_t next_byte = byte_of(quota_block_head_fields, &quota_block_head::next_block);
constexpr std::uint32_t prev_byte = byte_of(quota_block_head_fields, &quota_block_head::prev_block);
constexpr std::uint32_t entries_byte = byte_of(quota_block_head_fields, &quota_block_head::entries);

// The lowest block that a list may name: block 0 holds the header, block 1 the root.
constexpr std::uint32_t first_free_block = tree_root_block + 1;

[[gnu::format(printf, 1, 2)]] std::string text(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return {buffer, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof buffer - 1)};
}

unsigned u(std::uint64_t v) { return static_cast<unsigned>(v); }
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// "2 .. 18 (Blocks 19)", or why no block is in that range.
std::string range_text(std::uint32_t lowest, std::uint32_t blocks) {
    if (blocks > lowest) return text("%u .. %u (Blocks %u)", lowest, blocks - 1, blocks);
    return text("%u .. Blocks - 1, which Blocks %u leaves empty", lowest, blocks);
}

// The ids whose lookups pass through a word at `level` whose path spells `id`: "id 1000",
// or "any id from 768 to 1023".
std::string ids_through(std::uint32_t level, std::uint32_t id) {
    if (level == tree_depth - 1) return text("id %u", id);
    const std::uint64_t span = std::uint64_t{1} << (8 * (tree_depth - 1 - level));
    return text("any id from %u to %llu", id, ull(id + span - 1));
}

// What is wrong with a reference that the walk or a lookup does not follow.
const char* trouble_of(reference_verdict verdict) {
    switch (verdict) {
        case reference_verdict::outside: return "past the end of the file";
        case reference_verdict::past_blocks: return "at or past Blocks";
        case reference_verdict::loop: return "already on the path (a loop)";
        case reference_verdict::unreadable: return "that can't be read";
        default: return "that the walk does not follow";
    }
}

// "1 slot holds", "4 slots hold".
std::string slots_holding(std::uint32_t n) {
    return text("%u slot%s", n, n == 1 ? " holds" : "s hold");
}

// "a level 2 tree block", or "a data block of the tree" for data_block_level.
std::string role_name(std::uint32_t level) {
    return level == data_block_level ? std::string("a data block of the tree")
                                     : text("a level %u tree block", level);
}

std::string known_magics() {
    std::string known;
    for (const quota_type& t : quota_types)
        known += text("%s%.*s 0x%08x", known.empty() ? "" : ", ", static_cast<int>(t.name.size()),
                      t.name.data(), u(t.magic));
    return known;
}

// The slots of the data block met last: which are in use, and the id of each. A data
// block is named by up to one level 3 word per entry, so each is read once, not per word.
struct slot_table {
    static constexpr std::size_t most_slots = std::max(entries_per_block_r0, entries_per_block_r1);
    std::uint32_t block = 0;  // 0: none yet
    std::size_t per_block = 0, used = 0;
    std::array<bool, most_slots> in_use{};
    std::array<std::uint32_t, most_slots> id{};
    // True for a slot in use that is the first to hold its id: the one a lookup finds.
    std::array<bool, most_slots> first_of_its_id{};

    void fill(std::uint32_t number, const block_bytes& bytes, const entry_layout& layout) {
        const auto& id_field = entry_field_of(layout, &quota_entry::id);
        block = number;
        per_block = layout.per_block;
        used = after_last = 0;
        std::optional<std::uint32_t> highest;  // of the slots in use so far
        for (std::size_t slot = 0; slot < per_block; ++slot) {
            in_use[slot] = !is_free_slot(bytes, layout, slot);
            id[slot] = static_cast<std::uint32_t>(load_le(
                bytes.data() + entry_offset(layout, slot) + id_field.offset, id_field.width));
            if (!in_use[slot]) continue;
            ++used;
            // Ids in ascending order, as the kernel and e2fsprogs fill a block, need no search.
            first_of_its_id[slot] =
                !highest || id[slot] > *highest || first_slot_of(id[slot]) == slot;
            if (!highest || id[slot] > *highest) highest = id[slot];
        }
    }
    // The first slot in use that holds `wanted`, as find_slot finds it.
    std::optional<std::size_t> first_slot_of(std::uint32_t wanted) const {
        for (std::size_t slot = 0; slot < per_block; ++slot)
            if (in_use[slot] && id[slot] == wanted) return slot;
        return std::nullopt;
    }
    // Whether some slot in use holds `wanted`. The words that name a block come in id order,
    // and so do the entries of a block that the kernel or e2fsprogs filled: the search starts
    // after the slot found last.
    bool holds(std::uint32_t wanted) {
        for (std::size_t i = 0, slot = after_last; i < per_block; ++i, ++slot) {
            if (slot == per_block) slot = 0;
            if (in_use[slot] && id[slot] == wanted) {
                after_last = slot + 1 == per_block ? 0 : slot + 1;
                return true;
            }
        }
        return false;
    }
    std::size_t after_last = 0;
};

// How a block is used, as the walk first reached it.
struct block_role {
    std::uint32_t block;
    std::uint8_t level;     // 0 to 3 for a tree block, data_block_level for a data block
    std::uint16_t entries;  // a data block's "entries in use", as its head says
};

class checker : public tree_visitor {
public:
    explicit checker(const check_input& input)
        : in_(input), layout_(*input.file.entries), cache_(std::make_unique<lookup_cache>()) {}

    check_report run() {
        check_header();
        check_base_info();
        walk_tree(in_.file, *this);
        std::sort(roles_.begin(), roles_.end(),
                  [](const block_role& a, const block_role& b) { return a.block < b.block; });
        check_free_block_list();
        check_free_entry_list();
        check_data_blocks_off_the_list();
        check_unused_blocks();
        std::stable_sort(report_.findings.begin(), report_.findings.end(),
                         [](const check_finding& a, const check_finding& b) {
                             return a.block != b.block ? a.block < b.block : a.byte < b.byte;
                         });
        return std::move(report_);
    }

    void on_reference(const tree_step& step) override {
        if (step.level < 0) {
            // A root past the end of the file is a "Blocks" fault already.
            if (step.verdict == reference_verdict::unreadable)
                fault(tree_root_block, 0, check_message::root_unreadable, {u(step.error)});
            return;
        }
        const std::uint32_t at = step.word * tree_word_size;
        const std::uint32_t level = u(step.level);
        const block_use& first = step.earlier;
        switch (step.verdict) {
            case reference_verdict::good:
            case reference_verdict::none:
            case reference_verdict::absent: return;
            case reference_verdict::outside:
                fault(step.block, at, check_message::word_outside,
                      {step.word, step.target, level, step.id});
                return;
            case reference_verdict::past_blocks:
                fault(step.block, at, check_message::word_past_blocks,
                      {step.word, step.target, level, step.id});
                return;
            case reference_verdict::loop:
                fault(step.block, at, check_message::word_loop,
                      {step.word, step.target, level, step.id, first.level});
                return;
            case reference_verdict::unreadable:
                fault(step.block, at, check_message::word_unreadable,
                      {step.word, step.target, u(step.error)});
                return;
            case reference_verdict::shared:
                if (step.level == tree_depth - 1)
                    fault(step.block, at, check_message::word_names_tree_as_data,
                          {step.word, step.target, level, step.id, first.level, first.from_block,
                           first.from_word});
                else if (first.level == data_block_level)
                    fault(step.block, at, check_message::word_names_data_as_tree,
                          {step.word, step.target, level, step.id, first.from_block,
                           first.from_word});
                else
                    fault(step.block, at, check_message::word_shares_tree_block,
                          {step.word, step.target, level, step.id, first.level, first.from_block,
                           first.from_word});
                return;
        }
    }

    void on_tree_block(const tree_step& via, const block_bytes& bytes) override {
        const int level = via.level + 1;
        if (level == tree_depth - 1) {
            level_3_prefix_ = via.id >> 8;
            level_3_bytes_ = bytes;
        }
        roles_.push_back({via.target, static_cast<std::uint8_t>(level), 0});
        ++report_.seen.tree_blocks[static_cast<std::size_t>(level)];
        if (level > 0 &&
            std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; }))
            warning(via.block, via.word * tree_word_size, check_message::empty_tree_block,
                    {via.word, via.target, u(level)});
    }

    void on_data_block(const tree_step& via, const block_bytes& bytes, bool first) override {
        if (slots_.block != via.target) slots_.fill(via.target, bytes, layout_);
        if (first) check_data_block(via.target, bytes);
        if (!slots_.holds(via.id))
            fault(via.block, via.word * tree_word_size, check_message::id_not_present,
                  {via.word, via.target, via.id});
    }

private:
    using values = std::array<std::uint32_t, 7>;
    void fault(std::uint32_t block, std::uint32_t byte, check_message message, values v) {
        add(check_finding_kind::fault, block, byte, message, v);
    }
    void warning(std::uint32_t block, std::uint32_t byte, check_message message, values v) {
        add(check_finding_kind::warning, block, byte, message, v);
    }
    void add(check_finding_kind kind, std::uint32_t block, std::uint32_t byte,
             check_message message, values v) {
        report_.findings.push_back({kind, message, static_cast<std::uint16_t>(byte), block, v});
    }

    void check_header() {
        if (find_quota_type(in_.header.magic) == nullptr)
            fault(0, magic_byte, check_message::unknown_magic, {u(in_.header.magic)});
        if (find_entry_layout(in_.header.version) == nullptr)
            fault(0, version_byte, check_message::unknown_version, {u(in_.header.version)});
    }

    void check_base_info() {
        const std::uint32_t blocks = in_.file.blocks;
        if (blocks > in_.file.whole_blocks)
            fault(0, blocks_byte, check_message::blocks_past_file, {blocks});
        else if (blocks < first_free_block)
            fault(0, blocks_byte, check_message::blocks_below_2, {blocks});
        if (in_.info.free_block != 0 && !is_list_block(in_.info.free_block))
            fault(0, free_block_byte, check_message::first_free_block_out_of_range,
                  {u(in_.info.free_block)});
        if (in_.info.free_entry != 0 && !is_list_block(in_.info.free_entry))
            fault(0, free_entry_byte, check_message::first_free_entry_out_of_range,
                  {u(in_.info.free_entry)});
    }

    bool is_list_block(std::uint64_t v) const {
        return v >= first_free_block && v < in_.file.blocks;
    }

    // The head and the entries of a data block, the first time the tree reaches it.
    void check_data_block(std::uint32_t block, const block_bytes& bytes) {
        const quota_block_head head = decode_quota_block_head(bytes);
        if (head.next_block >= in_.file.blocks)
            fault(block, next_byte, check_message::next_out_of_range, {u(head.next_block)});
        if (head.prev_block >= in_.file.blocks)
            fault(block, prev_byte, check_message::previous_out_of_range, {u(head.prev_block)});

        const std::uint32_t used = u(slots_.used);
        if (head.entries > layout_.per_block)
            fault(block, entries_byte, check_message::entries_past_slots, {u(head.entries)});
        else if (head.entries > used)
            fault(block, entries_byte, check_message::entries_above_used, {u(head.entries), used});
        else if (head.entries < used)
            fault(block, entries_byte, check_message::entries_below_used, {u(head.entries), used});

        roles_.push_back({block, data_block_level, static_cast<std::uint16_t>(head.entries)});
        ++report_.seen.data_blocks;
        report_.seen.entries += used;
        for (std::size_t slot = 0; slot < layout_.per_block; ++slot)
            if (slots_.in_use[slot]) check_entry_place(block, bytes, slot);
    }

    // An entry is seen only where its own id's path leads, and only the first of that id there.
    void check_entry_place(std::uint32_t block, const block_bytes& bytes, std::size_t slot) {
        const std::uint32_t id = slots_.id[slot];
        // An id under the level 3 block that named this data block follows the same words
        // from the root down to it: its own word there decides, with no lookup.
        if (id >> 8 == level_3_prefix_ && tree_word(level_3_bytes_, id & 0xffu) == block &&
            slots_.first_of_its_id[slot])
            return;
        // Most lookups of this block's ids end in it: hand it to them instead of a read.
        if (cache_->block[tree_depth] != block) {
            cache_->block[tree_depth] = block;
            cache_->bytes[tree_depth] = bytes;
        }
        const lookup own = find_entry(in_.file, id, *cache_);
        if (own.entry && own.entry->block == block && own.entry->slot == slot) return;
        const std::uint32_t at = u(entry_offset(layout_, slot));
        const tree_step& last = own.steps[own.step_count - 1];
        if (own.entry)
            fault(block, at, check_message::entry_shadowed,
                  {id, own.entry->block, u(own.entry->slot)});
        else if (last.level < 0)
            fault(block, at, check_message::entry_path_missing, {id});
        else if (last.verdict == reference_verdict::none)
            fault(block, at, check_message::entry_path_ends, {id, last.block, last.word});
        else if (last.verdict == reference_verdict::absent)
            fault(block, at, check_message::entry_path_misses, {id, last.target});
        else
            fault(
                block, at, check_message::entry_path_stops,
                {id, last.block, last.word, last.target, static_cast<std::uint32_t>(last.verdict)});
    }

    const block_role* role_of(std::uint32_t block) const {
        const auto it =
            std::lower_bound(roles_.begin(), roles_.end(), block,
                             [](const block_role& r, std::uint32_t b) { return r.block < b; });
        return it != roles_.end() && it->block == block ? &*it : nullptr;
    }

    // The faults of a link that only one of the lists may have.
    struct list_messages {
        check_message past_file, loop, unreadable;
    };

    // Follows a list from `first` (named at byte `first_byte` of block 0) through each
    // block's next, never past the end of the file and never twice through a block. Each
    // block is first put to `may_hold` (a fault at the link that names it, and the end, when
    // false), then read and put to `check_member`, which returns the next block to follow
    // (0: the end).
    template <class may_hold_rule, class member_rule>
    void follow_list(std::uint64_t first, std::uint32_t first_byte, const list_messages& messages,
                     std::unordered_set<std::uint32_t>& members, may_hold_rule&& may_hold,
                     member_rule&& check_member) {
        if (!is_list_block(first)) return;  // 0, or a base information fault
        const auto bytes = std::make_unique<block_bytes>();
        std::uint32_t link_block = 0, link_byte = first_byte, before = 0;
        for (std::uint64_t next = first; next != 0;) {
            const std::uint32_t b = u(next);
            if (b >= in_.file.whole_blocks) {
                fault(link_block, link_byte, messages.past_file, {b});
                return;
            }
            if (!may_hold(b, link_block, link_byte)) return;
            if (!members.insert(b).second) {
                fault(link_block, link_byte, messages.loop, {b});
                return;
            }
            const int error = read_file_block(b, *bytes);
            if (error != 0) {
                fault(link_block, link_byte, messages.unreadable, {b, u(error)});
                return;
            }
            next = check_member(b, decode_quota_block_head(*bytes), before);
            before = link_block = b;
            link_byte = next_byte;
        }
    }

    // From the first free block through each block's next: blocks that the kernel hands out
    // as new tree or data blocks, so none may be in use.
    void check_free_block_list() {
        const auto unused = [&](std::uint32_t b, std::uint32_t link_block,
                                std::uint32_t link_byte) {
            const block_role* role = role_of(b);
            if (role != nullptr)
                fault(link_block, link_byte, check_message::free_block_in_tree, {b, role->level});
            return role == nullptr;
        };
        const auto check_free_block = [&](std::uint32_t b, const quota_block_head& head,
                                          std::uint32_t) -> std::uint64_t {
            ++report_.seen.free_blocks;
            if (head.prev_block != 0)
                warning(b, prev_byte, check_message::free_block_previous, {b, u(head.prev_block)});
            if (head.entries != 0)
                warning(b, entries_byte, check_message::free_block_entries, {b, u(head.entries)});
            if (head.next_block == 0 || is_list_block(head.next_block)) return head.next_block;
            fault(b, next_byte, check_message::next_free_block_out_of_range, {u(head.next_block)});
            return 0;
        };
        follow_list(in_.info.free_block, free_block_byte,
                    {check_message::free_block_past_file, check_message::free_block_loop,
                     check_message::free_block_unreadable},
                    free_blocks_, unused, check_free_block);
    }

    // From the first block with a free entry through each block's next: data blocks of the
    // tree, each with room for one more entry, each linked back to the block before it.
    void check_free_entry_list() {
        const auto data_block = [&](std::uint32_t b, std::uint32_t link_block,
                                    std::uint32_t link_byte) {
            const block_role* role = role_of(b);
            if (role != nullptr && role->level == data_block_level) return true;
            if (role != nullptr)
                fault(link_block, link_byte, check_message::free_entry_in_tree, {b, role->level});
            else if (free_blocks_.count(b) != 0)
                fault(link_block, link_byte, check_message::free_entry_free_block, {b});
            else
                fault(link_block, link_byte, check_message::free_entry_unreached, {b});
            if (role == nullptr) listed_elsewhere_.push_back(b);
            return false;
        };
        const auto check_member = [&](std::uint32_t b, const quota_block_head& head,
                                      std::uint32_t before) -> std::uint64_t {
            // A previous or next block at or past "Blocks" is a fault of the data block's head.
            if (head.prev_block != before && head.prev_block < in_.file.blocks)
                fault(b, prev_byte, check_message::free_entry_previous,
                      {u(head.prev_block), before});
            if (head.entries == layout_.per_block)
                fault(b, entries_byte, check_message::free_entry_full, {b, u(head.entries)});
            else if (head.entries == 0)
                fault(b, entries_byte, check_message::free_entry_empty, {b});
            return head.next_block < in_.file.blocks ? head.next_block : 0;
        };
        follow_list(in_.info.free_entry, free_entry_byte,
                    {check_message::free_entry_past_file, check_message::free_entry_loop,
                     check_message::free_entry_unreadable},
                    free_entry_blocks_, data_block, check_member);
    }

    void check_data_blocks_off_the_list() {
        for (const block_role& role : roles_) {
            if (role.level != data_block_level || role.entries >= layout_.per_block) continue;
            if (free_entry_blocks_.count(role.block) != 0) continue;
            warning(role.block, next_byte, check_message::free_slots_off_list,
                    {role.block, u(layout_.per_block - role.entries)});
        }
    }

    // Every block from 2 to "Blocks" - 1 that lies in the file is a tree, data or free block.
    void check_unused_blocks() {
        std::vector<std::uint32_t> used;
        used.reserve(roles_.size() + free_blocks_.size() + listed_elsewhere_.size());
        for (const block_role& role : roles_) used.push_back(role.block);
        used.insert(used.end(), free_blocks_.begin(), free_blocks_.end());
        used.insert(used.end(), listed_elsewhere_.begin(), listed_elsewhere_.end());
        std::sort(used.begin(), used.end());
        const std::uint64_t end = std::min<std::uint64_t>(in_.file.blocks, in_.file.whole_blocks);
        std::uint64_t from = first_free_block;
        const auto report_unused = [&](std::uint64_t to) {  // from .. to - 1
            if (to > from) warning(u(from), 0, check_message::blocks_leaked, {u(from), u(to - 1)});
        };
        for (const std::uint32_t b : used) {
            if (b >= end) break;
            if (b < from) continue;
            report_unused(b);
            from = std::uint64_t{b} + 1;
        }
        report_unused(end);
    }

    const check_input& in_;
    const entry_layout& layout_;
    std::unique_ptr<lookup_cache> cache_;
    check_report report_;
    std::vector<block_role> roles_;  // sorted by block once the walk is done
    std::unordered_set<std::uint32_t> free_blocks_, free_entry_blocks_;
    std::vector<std::uint32_t> listed_elsewhere_;  // named by a list, reached by nothing else
    slot_table slots_;
    // The level 3 block whose words the walk follows, and the id bits of its path.
    std::uint32_t level_3_prefix_ = 0;
    block_bytes level_3_bytes_{};
};

}  // namespace

check_report check_quota_file(const check_input& input) {
    checker c(input);
    return c.run();
}

std::string describe_finding(const check_finding& finding, const check_input& input) {
    const auto& v = finding.values;
    const std::uint32_t blocks = input.file.blocks;
    const unsigned long long whole = ull(input.file.whole_blocks);
    const std::size_t per_block = input.file.entries->per_block;
    switch (finding.message) {
        case check_message::root_unreadable:
            return text("the root block %u can't be read (%s)", tree_root_block,
                        quota_file_error_text(static_cast<int>(v[0])));
        case check_message::word_outside:
            return text(
                "word %u names block %u, past the end of the file (%llu whole blocks): "
                "looking up %s fails",
                v[0], v[1], whole, ids_through(v[2], v[3]).c_str());
        case check_message::word_past_blocks:
            return text("word %u names block %u, at or past Blocks (%u): looking up %s fails", v[0],
                        v[1], blocks, ids_through(v[2], v[3]).c_str());
        case check_message::word_loop:
            return text(
                "word %u names block %u, which is already on its path at level %u (a "
                "loop): looking up %s fails",
                v[0], v[1], v[4], ids_through(v[2], v[3]).c_str());
        case check_message::word_unreadable:
            return text("word %u names block %u, which can't be read (%s)", v[0], v[1],
                        quota_file_error_text(static_cast<int>(v[2])));
        case check_message::word_shares_tree_block:
            return text(
                "word %u names block %u, a level %u tree block already reached from block "
                "%u word %u: looking up %s reads the other path's words, and adding one "
                "writes into them",
                v[0], v[1], v[4], v[5], v[6], ids_through(v[2], v[3]).c_str());
        case check_message::word_names_data_as_tree:
            return text(
                "word %u names block %u as a level %u tree block, but it is a data block "
                "(reached from block %u word %u): looking up %s reads entries as tree "
                "words",
                v[0], v[1], v[2] + 1, v[4], v[5], ids_through(v[2], v[3]).c_str());
        case check_message::word_names_tree_as_data:
            return text(
                "word %u names block %u as a data block, but it is a level %u tree block "
                "(reached from block %u word %u): looking up %s fails, and so does adding "
                "it",
                v[0], v[1], v[4], v[5], v[6], ids_through(v[2], v[3]).c_str());
        case check_message::empty_tree_block:
            return text(
                "word %u names tree block %u of level %u, whose words are all 0 (the "
                "kernel frees such a block when its last word goes)",
                v[0], v[1], v[2]);
        case check_message::id_not_present:
            return text(
                "word %u names data block %u, which holds no entry of id %u (referenced "
                "but not present): looking up id %u fails",
                v[0], v[1], v[2], v[2]);
        case check_message::unknown_magic:
            return text("magic 0x%08x names no quota type (%s): quota on refuses the file", v[0],
                        known_magics().c_str());
        case check_message::unknown_version:
            return text("version %u is neither 0 nor 1: quota on refuses the file", v[0]);
        case check_message::blocks_past_file:
            return text(
                "Blocks %u is more than the file's %llu whole blocks: quota on refuses "
                "the file",
                v[0], whole);
        case check_message::blocks_below_2:
            return text(
                "Blocks %u is less than 2 (the header and the root block): adding an entry "
                "fails, as the kernel takes the root block for not allocated",
                v[0]);
        case check_message::first_free_block_out_of_range:
            return text("first free block %u is neither 0 nor inside %s: quota on refuses the file",
                        v[0], range_text(first_free_block, blocks).c_str());
        case check_message::first_free_entry_out_of_range:
            return text(
                "first block with a free entry %u is neither 0 nor inside %s: quota on "
                "refuses the file",
                v[0], range_text(first_free_block, blocks).c_str());
        case check_message::next_out_of_range:
            return text("next block %u is outside %s: adding or deleting an entry here fails", v[0],
                        range_text(0, blocks).c_str());
        case check_message::previous_out_of_range:
            return text("previous block %u is outside %s: adding or deleting an entry here fails",
                        v[0], range_text(0, blocks).c_str());
        case check_message::entries_past_slots:
            return text(
                "entries in use %u is more than the %zu slots of a block: adding or "
                "deleting an entry here fails",
                v[0], per_block);
        case check_message::entries_above_used:
            return text(
                "entries in use %u, but %s an entry: the block is never freed when they "
                "go",
                v[0], slots_holding(v[1]).c_str());
        case check_message::entries_below_used:
            return text(
                "entries in use %u, but %s an entry: the kernel frees the block when the "
                "count reaches 0, with entries still in it",
                v[0], slots_holding(v[1]).c_str());
        case check_message::entry_shadowed:
        case check_message::entry_path_missing:
        case check_message::entry_path_ends:
        case check_message::entry_path_misses:
        case check_message::entry_path_stops: {
            std::string why;
            if (finding.message == check_message::entry_shadowed)
                why = text("its id leads to block %u slot %u, another entry of id %u", v[1], v[2],
                           v[0]);
            else if (finding.message == check_message::entry_path_missing)
                why = "its path cannot start at the root";
            else if (finding.message == check_message::entry_path_ends)
                why = text("its path ends at block %u word %u, which is 0", v[1], v[2]);
            else if (finding.message == check_message::entry_path_misses)
                why = text("its path leads to block %u, which holds no entry of it", v[1]);
            else
                why = text("its path stops at block %u word %u, which names block %u %s", v[1],
                           v[2], v[3], trouble_of(static_cast<reference_verdict>(v[4])));
            return text("entry of id %u is unreachable (%s): the kernel never sees its limits",
                        v[0], why.c_str());
        }
        case check_message::free_block_past_file:
            return text("free block %u lies past the end of the file (%llu whole blocks)", v[0],
                        whole);
        case check_message::free_block_in_tree:
            return text(
                "free block %u is %s: the kernel hands it out as a new block and "
                "overwrites it",
                v[0], role_name(v[1]).c_str());
        case check_message::free_block_loop:
            return text(
                "free block %u is already on the free-block list (a loop): the kernel "
                "hands it out twice",
                v[0]);
        case check_message::free_block_unreadable:
            return text("free block %u can't be read (%s)", v[0],
                        quota_file_error_text(static_cast<int>(v[1])));
        case check_message::free_block_previous:
            return text("free block %u has previous block %u, not 0", v[0], v[1]);
        case check_message::free_block_entries:
            return text("free block %u counts %u entries in use, not 0", v[0], v[1]);
        case check_message::next_free_block_out_of_range:
            return text("next free block %u is outside %s: %s", v[0],
                        range_text(first_free_block, blocks).c_str(),
                        v[0] >= blocks ? "adding a block fails once the list reaches it"
                                       : "the kernel hands out the root as a new block and "
                                         "overwrites it");
        case check_message::free_entry_past_file:
            return text(
                "block %u on the free-entry list lies past the end of the file (%llu "
                "whole blocks)",
                v[0], whole);
        case check_message::free_entry_in_tree:
        case check_message::free_entry_free_block:
        case check_message::free_entry_unreached: {
            const std::string what = finding.message == check_message::free_entry_in_tree
                                         ? role_name(v[1])
                                     : finding.message == check_message::free_entry_free_block
                                         ? std::string("a free block")
                                         : std::string("a block that the tree does not reach");
            return text(
                "block %u on the free-entry list is %s, not a data block of the tree: "
                "adding an entry writes into it",
                v[0], what.c_str());
        }
        case check_message::free_entry_loop:
            return text(
                "block %u is already on the free-entry list (a loop): once the list comes "
                "round, adding an entry meets a full block (data block full)",
                v[0]);
        case check_message::free_entry_unreadable:
            return text("block with a free entry %u can't be read (%s)", v[0],
                        quota_file_error_text(static_cast<int>(v[1])));
        case check_message::free_entry_previous: {
            const std::string should =
                v[1] == 0 ? std::string("0, as it heads the free-entry list")
                          : text("block %u, which comes before it on the free-entry list", v[1]);
            return text(
                "previous block %u should be %s: unlinking the block when it fills "
                "breaks the list",
                v[0], should.c_str());
        }
        case check_message::free_entry_full:
            return text(
                "data block %u is full (%u entries in use of %zu) but on the free-entry "
                "list: adding an entry fails (data block full)",
                v[0], v[1], per_block);
        case check_message::free_entry_empty:
            return text(
                "data block %u on the free-entry list counts 0 entries in use: an empty "
                "block belongs on the free-block list",
                v[0]);
        case check_message::free_slots_off_list:
            return text(
                "data block %u has %u free slot%s but is not on the free-entry list: %s "
                "never reused",
                v[0], v[1], v[1] == 1 ? "" : "s", v[1] == 1 ? "it is" : "they are");
        case check_message::blocks_leaked:
            if (v[0] == v[1])
                return text(
                    "block %u is neither a tree block, a data block nor a free block "
                    "(leaked: it is never reused)",
                    v[0]);
            return text(
                "blocks %u to %u (%llu blocks) are neither tree blocks, data blocks nor "
                "free blocks (leaked: they are never reused)",
                v[0], v[1], ull(std::uint64_t{v[1]} - v[0] + 1));
    }
    return {};
}

// What each block of the file is, from what the rules decided as they ran: the tree blocks
// and data blocks that the walk reached, the free-block list, the blocks that could not be
// read, and what the survey of the blocks that nothing reaches met there. Nothing is read
// again: a block that no list names holds only zeros, since the survey names every other.
#include "check/rules.hpp"

namespace {

constexpr std::uint64_t no_block = std::uint64_t{1} << 32;

// Blocks in ascending order, passed once from the lowest to the highest.
class ascending_blocks {
public:
    explicit ascending_blocks(const std::vector<std::uint32_t>& blocks) : blocks_(blocks) {}
    // Whether `block` is a member; the members below it are passed for good.
    bool holds(std::uint64_t block) { return next_from(block) == block; }
    // The first member at or past `block`, or no_block.
    std::uint64_t next_from(std::uint64_t block) {
        while (at_ < blocks_.size() && blocks_[at_] < block) ++at_;
        return at_ < blocks_.size() ? blocks_[at_] : no_block;
    }

private:
    const std::vector<std::uint32_t>& blocks_;
    std::size_t at_ = 0;
};

std::vector<std::uint32_t> sorted_members(const std::unordered_set<std::uint32_t>& set) {
    std::vector<std::uint32_t> blocks(set.begin(), set.end());
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

// The blocks that only a fault keeps from the tree: live data blocks that the survey met, and
// the tree blocks that a bad word hides, each listed with that word's fault.
std::vector<std::uint32_t> hidden_members(const check_state& s) {
    std::vector<std::uint32_t> blocks = s.hidden_blocks;
    for (const check_finding& f : s.report.findings)
        if (f.code == finding_code::tree_block_hidden) blocks.push_back(f.target);
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    return blocks;
}

// Hands the blocks to the visitor in ascending order: the tree blocks as the walk's bitmap
// lists them, the others through up_to.
class use_reporter {
public:
    use_reporter(const check_state& s, block_use_visitor& uses)
        : s_(s),
          uses_(uses),
          free_list_(sorted_members(s.free_blocks)),
          unreadable_list_(s.unreadable.sorted()),
          hidden_list_(hidden_members(s)),
          free_(free_list_),
          unreadable_(unreadable_list_),
          hidden_(hidden_list_),
          with_bytes_(s.unreached_with_bytes) {
        const std::uint64_t tail = s.in.size % static_cast<std::int64_t>(block_size) != 0;
        end_ = std::min(s.in.file.whole_blocks + tail, no_block);
    }

    void tree_block(std::uint32_t block) {
        if (block < next_ || block >= end_) return;
        up_to(block);
        const std::optional<block_role> role = s_.role_of(block);
        hear({.first = block, .use = block_kind::tree, .level = role ? role->level : std::uint8_t{0}});
    }
    // Every block from the next one not yet heard to `to` - 1, none of them a tree block.
    void up_to(std::uint64_t to) {
        to = std::min(to, end_);
        while (next_ < to) {
            if (next_ == 0) {
                hear({.first = 0, .use = block_kind::header});
                continue;
            }
            if (const std::optional<block_use_run> one = listed_at(next_)) {
                hear(*one);
                continue;
            }
            // A stretch that no list names, up to the next block that one names, or "Blocks".
            std::uint64_t stop = std::min(to, next_listed());
            const bool past_blocks = next_ >= s_.in.file.blocks;
            if (!past_blocks) stop = std::min<std::uint64_t>(stop, s_.in.file.blocks);
            hear({.first = static_cast<std::uint32_t>(next_),
                  .count = stop - next_,
                  .use = past_blocks ? block_kind::past_blocks : block_kind::zero});
        }
    }
    void finish() { up_to(end_); }

private:
    std::optional<block_use_run> listed_at(std::uint64_t block) {
        const auto b = static_cast<std::uint32_t>(block);
        while (data_at_ < s_.data_roles.size() && s_.data_roles[data_at_].block < b) ++data_at_;
        if (data_at_ < s_.data_roles.size() && s_.data_roles[data_at_].block == b)
            return block_use_run{.first = b,
                                 .use = block_kind::data,
                                 .entries = s_.data_roles[data_at_].entries};
        const bool free = free_.holds(block), unreadable = unreadable_.holds(block),
                   hidden = hidden_.holds(block), with_bytes = with_bytes_.holds(block);
        const auto one = [b](block_kind use) { return block_use_run{.first = b, .use = use}; };
        if (unreadable) return one(block_kind::unreadable);
        if (hidden) return one(block_kind::hidden);
        if (block >= s_.in.file.blocks && (free || with_bytes)) return one(block_kind::past_blocks);
        if (free) return one(block_kind::free);
        if (with_bytes) return one(block_kind::leaked);
        return std::nullopt;
    }
    std::uint64_t next_listed() {
        std::uint64_t next = no_block;
        if (data_at_ < s_.data_roles.size()) next = s_.data_roles[data_at_].block;
        for (ascending_blocks* list : {&free_, &unreadable_, &hidden_, &with_bytes_})
            next = std::min(next, list->next_from(next_));
        return next;
    }
    void hear(const block_use_run& run) {
        uses_.on_run(run);
        next_ = run.first + run.count;
    }

    const check_state& s_;
    block_use_visitor& uses_;
    std::vector<std::uint32_t> free_list_, unreadable_list_, hidden_list_;
    ascending_blocks free_, unreadable_, hidden_, with_bytes_;
    std::size_t data_at_ = 0;
    std::uint64_t next_ = 0, end_ = 0;
};

}  // namespace

void report_block_uses(const check_state& s, block_use_visitor& uses) {
    use_reporter reporter(s, uses);
    s.tree_blocks.for_each([&](std::uint32_t block) { reporter.tree_block(block); });
    reporter.finish();
}

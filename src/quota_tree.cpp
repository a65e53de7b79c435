// The tree walk and the lookup of one id. Both judge each reference by the same rules, in
// the same order (nothing below, outside the file, past "Blocks", a loop), before reading.
#include "quota_tree.hpp"

#include <cerrno>
#include <memory>

#include "interrupts.hpp"
#include "quota_file.hpp"
#include "quota_slots.hpp"

int read_file_block(std::uint32_t block, block_bytes& bytes) {
    const io_result r = read_at(bytes.data(), bytes.size(), file_block_position(block));
    if (r.error != 0) return r.error;
    return r.done == bytes.size() ? 0 : ENODATA;
}

namespace {

// The tree blocks on the way down from the root to the block being read, with how each was
// reached.
struct way_down {
    std::array<std::uint32_t, tree_depth> block{};
    std::array<block_use, tree_depth> use{};
    int length = 0;

    void push(std::uint32_t b, block_use u) {
        block[static_cast<std::size_t>(length)] = b;
        use[static_cast<std::size_t>(length)] = u;
        ++length;
    }
    void cut_to(int levels) { length = levels; }
    const block_use* find(std::uint32_t b) const {
        for (int i = 0; i < length; ++i)
            if (block[static_cast<std::size_t>(i)] == b) return &use[static_cast<std::size_t>(i)];
        return nullptr;
    }
};

// The rules for every reference, before anything is read.
reference_verdict judge_reference(const tree_file& file, const way_down& way, std::uint32_t target,
                                  block_use& earlier) {
    if (target == 0) return reference_verdict::none;
    if (target >= file.whole_blocks) return reference_verdict::outside;
    if (target >= file.blocks) return reference_verdict::past_blocks;
    if (const block_use* on_way = way.find(target)) {
        earlier = *on_way;
        return reference_verdict::loop;
    }
    return reference_verdict::good;
}

// The root is named by the format, not by a word, and is read whatever "Blocks" says.
tree_step root_step(const tree_file& file) {
    return {
        -1,
        0,
        0,
        tree_root_block,
        0,
        file.whole_blocks > tree_root_block ? reference_verdict::good : reference_verdict::outside,
        0,
        {}};
}
constexpr block_use root_use{0, 0, 0};

// The step for word `word` of the block at `level` on the way, whose path spells `prefix`
// (the id's bytes above this level).
tree_step word_step(const tree_file& file, const way_down& way, int level, std::uint32_t word,
                    std::uint32_t target, std::uint32_t prefix) {
    tree_step step{level,
                   way.block[static_cast<std::size_t>(level)],
                   word,
                   target,
                   ((prefix << 8) | word) << (8 * (tree_depth - 1 - level)),
                   reference_verdict::good,
                   0,
                   {}};
    step.verdict = judge_reference(file, way, target, step.earlier);
    return step;
}

// Blocks reached so far and how: open addressing on the block number (0 marks a free cell,
// and no reference names block 0), so that memory follows the blocks visited.
class block_uses {
public:
    const block_use* find(std::uint32_t block) const {
        if (keys_.empty()) return nullptr;
        for (std::size_t i = cell_of(block);; i = (i + 1) & (keys_.size() - 1)) {
            if (keys_[i] == block) return &uses_[i];
            if (keys_[i] == 0) return nullptr;
        }
    }
    void insert(std::uint32_t block, block_use use) {
        if (2 * (count_ + 1) > keys_.size()) grow();
        std::size_t i = cell_of(block);
        while (keys_[i] != 0) i = (i + 1) & (keys_.size() - 1);
        keys_[i] = block;
        uses_[i] = use;
        ++count_;
    }

private:
    std::size_t cell_of(std::uint32_t block) const {
        // Fibonacci hashing: the top bits of the product, as many as the table needs.
        return static_cast<std::size_t>((std::uint64_t{block} * 0x9e3779b97f4a7c15u) >> shift_);
    }
    void grow() {
        std::vector<std::uint32_t> old_keys = std::move(keys_);
        std::vector<block_use> old_uses = std::move(uses_);
        const std::size_t cells = old_keys.empty() ? 64 : 2 * old_keys.size();
        keys_.assign(cells, 0);
        uses_.assign(cells, block_use{});
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cells));
        count_ = 0;
        for (std::size_t i = 0; i < old_keys.size(); ++i)
            if (old_keys[i] != 0) insert(old_keys[i], old_uses[i]);
    }

    std::vector<std::uint32_t> keys_;
    std::vector<block_use> uses_;
    std::size_t count_ = 0;
    unsigned shift_ = 64;
};

class walker {
public:
    walker(const tree_file& file, tree_visitor& visitor) : file_(file), visitor_(visitor) {}

    void walk() {
        tree_step root = root_step(file_);
        if (root.verdict == reference_verdict::good) read_into(root, blocks_[0]);
        visitor_.on_reference(root);
        if (root.verdict != reference_verdict::good) return;
        uses_.insert(tree_root_block, root_use);
        way_.push(tree_root_block, root_use);
        visitor_.on_tree_block(root, blocks_[0]);
        walk_block(0, 0);
    }

private:
    void walk_block(int level, std::uint32_t prefix) {
        const block_bytes& block = blocks_[static_cast<std::size_t>(level)];
        for (std::uint32_t w = 0; w < tree_block_words; ++w) {
            const std::uint32_t target = tree_word(block, w);
            if (target == 0) continue;
            // A signal stops the walk before the next block: at a terminal, Ctrl-C stops the
            // command and the session goes on.
            if (interrupted()) return;
            tree_step step = word_step(file_, way_, level, w, target, prefix);
            if (level < tree_depth - 1)
                follow_tree_word(step, (prefix << 8) | w);
            else
                follow_data_word(step);
        }
    }

    void follow_tree_word(tree_step& step, std::uint32_t prefix) {
        const int below = step.level + 1;
        block_bytes& bytes = blocks_[static_cast<std::size_t>(below)];
        if (step.verdict == reference_verdict::good) {
            if (const block_use* seen = uses_.find(step.target)) {
                step.verdict = reference_verdict::shared;
                step.earlier = *seen;
            } else {
                read_into(step, bytes);
            }
        }
        visitor_.on_reference(step);
        if (step.verdict != reference_verdict::good) return;
        const block_use use{step.block, static_cast<std::uint16_t>(step.word),
                            static_cast<std::uint8_t>(below)};
        uses_.insert(step.target, use);
        way_.push(step.target, use);
        visitor_.on_tree_block(step, bytes);
        walk_block(below, prefix);
        way_.cut_to(below);
    }

    void follow_data_word(tree_step& step) {
        bool first = false;
        if (step.verdict == reference_verdict::good) {
            const block_use* seen = uses_.find(step.target);
            if (seen != nullptr && seen->level != data_block_level) {
                step.verdict = reference_verdict::shared;
                step.earlier = *seen;
            } else {
                first = seen == nullptr;
                if (!first) step.earlier = *seen;
                if (cached_data_ != step.target) {
                    cached_data_ = 0;
                    read_into(step, data_);
                    if (step.verdict == reference_verdict::good) cached_data_ = step.target;
                }
            }
        }
        visitor_.on_reference(step);
        if (step.verdict != reference_verdict::good) return;
        if (first)
            uses_.insert(step.target,
                         {step.block, static_cast<std::uint16_t>(step.word), data_block_level});
        visitor_.on_data_block(step, data_, first);
    }

    void read_into(tree_step& step, block_bytes& bytes) {
        step.error = read_file_block(step.target, bytes);
        if (step.error != 0) step.verdict = reference_verdict::unreadable;
    }

    const tree_file& file_;
    tree_visitor& visitor_;
    block_uses uses_;
    way_down way_;
    std::array<block_bytes, tree_depth> blocks_;  // the tree blocks on the way down
    std::uint32_t cached_data_ = 0;               // the block in data_, 0 for none
    block_bytes data_;
};

// Block `block` through the cache's cell `cell`; nullptr (and the errno in `error`) when it
// cannot be read.
const block_bytes* read_cached(lookup_cache& cache, std::size_t cell, std::uint32_t block,
                               int& error) {
    if (cache.block[cell] != block) {
        cache.block[cell] = 0;
        error = read_file_block(block, cache.bytes[cell]);
        if (error != 0) return nullptr;
        cache.block[cell] = block;
    }
    return &cache.bytes[cell];
}

}  // namespace

void walk_tree(const tree_file& file, tree_visitor& visitor) {
    // The walker holds five blocks: keep it off the stack of a caller that may be deep.
    const auto w = std::make_unique<walker>(file, visitor);
    w->walk();
}

namespace {

// Follows the id's words from the root down to its data block, adding a step to `r` for
// each reference met; returns the data block (in the cache), or nullptr where a reference
// stops the walk.
const block_bytes* follow_id(const tree_file& file, std::uint32_t id, lookup_cache& cache,
                             lookup& r) {
    const auto add = [&r](const tree_step& step) { r.steps[r.step_count++] = step; };
    tree_step root = root_step(file);
    const block_bytes* block = nullptr;
    if (root.verdict == reference_verdict::good) {
        block = read_cached(cache, 0, tree_root_block, root.error);
        if (block == nullptr) root.verdict = reference_verdict::unreadable;
    }
    if (root.verdict != reference_verdict::good) {
        add(root);
        return nullptr;
    }
    way_down way;
    way.push(tree_root_block, root_use);
    for (int level = 0; level < tree_depth; ++level) {
        const std::uint32_t word = tree_index(id, level);
        const std::uint32_t target = tree_word(*block, word);
        tree_step step = word_step(file, way, level, word, target,
                                   level == 0 ? 0 : id >> (8 * (tree_depth - level)));
        if (step.verdict == reference_verdict::good) {
            block = read_cached(cache, static_cast<std::size_t>(level) + 1, target, step.error);
            if (block == nullptr) step.verdict = reference_verdict::unreadable;
        }
        add(step);
        if (step.verdict != reference_verdict::good) return nullptr;
        if (level + 1 < tree_depth)
            way.push(target, {step.block, static_cast<std::uint16_t>(word),
                              static_cast<std::uint8_t>(level + 1)});
    }
    return block;
}

}  // namespace

lookup find_entry(const tree_file& file, std::uint32_t id, lookup_cache& cache) {
    lookup r;
    const block_bytes* data = follow_id(file, id, cache, r);
    if (data == nullptr) return r;
    tree_step& last = r.steps[r.step_count - 1];
    if (const std::optional<std::size_t> slot = find_slot(*data, *file.entries, id)) {
        r.entry = entry_place{last.target, *slot};
        r.data = data;
    } else {
        last.verdict = reference_verdict::absent;
    }
    return r;
}

std::optional<std::uint32_t> find_data_block(const tree_file& file, std::uint32_t id,
                                             lookup_cache& cache) {
    lookup r;
    if (follow_id(file, id, cache, r) == nullptr) return std::nullopt;
    return r.steps[r.step_count - 1].target;
}

namespace {

// The walk as walk_entries reports it: which entries each data block holds, the first time
// it is reached, and whether each one's own id leads back to it.
class entry_finder : public tree_visitor {
public:
    entry_finder(const tree_file& file, entry_visitor& visitor) : file_(file), visitor_(visitor) {}

    void on_reference(const tree_step& step) override {
        if (step.verdict != reference_verdict::good) visitor_.on_bad_reference(step);
    }

    // The level 3 block whose words are being followed: an entry whose id shares their
    // path needs no lookup from the root.
    void on_tree_block(const tree_step& via, const block_bytes& block) override {
        ++counts_.tree_blocks;
        level_3_.note_tree_block(via, block);
    }

    void on_data_block(const tree_step& via, const block_bytes& block, bool first) override {
        const entry_layout& layout = *file_.entries;
        if (first) {
            ++counts_.data_blocks;
            // The lookups of this block's ids end in it: hand it to them instead of a read.
            seed_lookup_cache(cache_, via.target, block);
            const block_slots slots = scan_slots(block, layout);
            for (std::size_t slot = 0; slot < slots.per_block; ++slot)
                if (slots.in_use[slot])
                    visitor_.on_entry(
                        {via, block, slot, slots.id[slot], is_placed(via, slots.id[slot])});
        }
        if (!find_slot(block, layout, via.id)) visitor_.on_absent(via);
    }

    entry_walk_counts counts() const { return counts_; }

private:
    bool is_placed(const tree_step& via, std::uint32_t id) {
        if (const std::optional<std::uint32_t> near = level_3_.data_block_of(id))
            return *near == via.target;
        return find_data_block(file_, id, cache_) == via.target;
    }

    const tree_file& file_;
    entry_visitor& visitor_;
    lookup_cache cache_;
    level_3_view level_3_;
    entry_walk_counts counts_;
};

}  // namespace

entry_walk_counts walk_entries(const tree_file& file, entry_visitor& visitor) {
    // The finder holds six blocks: keep it off the stack, as the walker.
    const auto finder = std::make_unique<entry_finder>(file, visitor);
    walk_tree(file, *finder);
    return finder->counts();
}

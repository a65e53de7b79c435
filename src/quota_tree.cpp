// The tree walk. It judges each reference by the one rule that the lookup of one id follows
// too (nothing below, outside the file, past "Blocks", a loop), before reading.
#include "quota_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "block_cache.hpp"
#include "block_containers.hpp"
#include "interrupts.hpp"
#include "quota_lookup.hpp"
#include "quota_roles.hpp"
#include "quota_slots.hpp"

namespace {

// The blocks that a walk has reached, and how each was first reached. The walk with roles
// names where a block reached again was reached first, so it keeps that for every block; the
// plain walk stops at any tree block reached again, so it keeps only that a tree block was
// reached (a bit a block), and how for the data blocks, which are few. The uses are listed
// as they come and go into the map only when a block is asked for again, which in a file
// written in id order is never.
class reached_blocks {
public:
    explicit reached_blocks(bool keep_tree_uses) : keep_tree_uses_(keep_tree_uses) {}

    void add(std::uint32_t block, block_use use) {
        reached_.insert(block);
        if (use.level == data_level || keep_tree_uses_) unmapped_.push_back({block, use});
    }
    bool contains(std::uint32_t block) const { return reached_.contains(block); }
    // How the block was first reached, or nullptr. For a tree block whose use is not kept:
    // a use of level 0 from nowhere, which tells it from a data block and no more.
    const block_use* first_use(std::uint32_t block) {
        if (!reached_.contains(block)) return nullptr;
        for (const auto& [b, use] : unmapped_) uses_.at(b) = use;
        unmapped_.clear();
        if (const block_use* use = uses_.find(block)) return use;
        return &unkept_tree_use;
    }

private:
    static constexpr block_use unkept_tree_use{0, 0, 0};
    bool keep_tree_uses_;
    std::vector<std::pair<std::uint32_t, block_use>> unmapped_;  // not yet in uses_
    block_map<block_use> uses_;
    block_bitmap reached_;  // every block reached, tree and data
};

// The entries of a data block, decoded once, for the words that name it: which slots are in
// use and the id of each.
struct data_slots {
    std::uint32_t block = 0;  // 0: none
    std::uint64_t last_use = 0;
    std::size_t after_last = 0;
    std::uint32_t lowest = 0, highest = 0;  // of the ids in use; lowest > highest: none
    bool live = false;                      // plainly a live data block by its own bytes
    block_slots slots;
    // A copy: a block that a word met before may be reached first much later, when the cache
    // holds other blocks.
    block_bytes bytes;

    void fill(std::uint32_t number, const block_bytes& read, const entry_layout& layout) {
        block = number;
        bytes = read;
        slots = scan_slots(read, layout);
        after_last = 0;
        lowest = 1;
        highest = 0;
        for (std::size_t slot = 0; slot < slots.per_block; ++slot) {
            if (!slots.in_use[slot]) continue;
            const std::uint32_t id = slots.id[slot];
            if (lowest > highest) lowest = highest = id;
            lowest = std::min(lowest, id);
            highest = std::max(highest, id);
        }
        live = counts_as_live_data(decode_quota_block_head(read).entries, slots.used, layout);
    }
    // Whether no slot in use holds an id of the `count` from `first` on.
    bool holds_none_from(std::uint32_t first, std::uint32_t count) const {
        return lowest > highest || highest < first ||
               std::uint64_t{lowest} >= std::uint64_t{first} + count;
    }
    // Whether a slot in use holds `wanted`. The words that name a block come in id order, and
    // so do the entries of a block that the kernel or e2fsprogs filled: the search starts
    // after the slot found last.
    bool holds(std::uint32_t wanted) {
        if (wanted < lowest || wanted > highest) return false;
        const std::size_t per_block = slots.per_block;
        for (std::size_t i = 0, slot = after_last; i < per_block; ++i, ++slot) {
            if (slot == per_block) slot = 0;
            if (slots.in_use[slot] && slots.id[slot] == wanted) {
                after_last = slot + 1 == per_block ? 0 : slot + 1;
                return true;
            }
        }
        return false;
    }
};

// The first word from `from` on that is not 0, or tree_block_words when none is: most words
// of a sparse file's tree are 0, and pairs of them are passed eight bytes at a time.
// Each run of the walk has its own copy in its loop, as the words are most of the walk.
[[gnu::always_inline]] inline std::uint32_t next_named_word(const block_bytes& block,
                                                            std::uint32_t from) {
    std::uint32_t w = from;
    if (w % 2 != 0 && w < tree_block_words) {
        if (tree_word(block, w) != 0) return w;
        ++w;
    }
    for (; w < tree_block_words; w += 2) {
        std::uint64_t pair;
        std::memcpy(&pair, block.data() + w * tree_word_size, sizeof pair);
        if (pair == 0) continue;
        return tree_word(block, w) != 0 ? w : w + 1;
    }
    return tree_block_words;
}

// Sets a step's verdict from what the roles judge of it.
void apply(tree_step& step, const role_judgement& j) {
    if (j.verdict == role_verdict::sound) return;
    step.verdict = j.verdict == role_verdict::names_data ? reference_verdict::names_data
                                                         : reference_verdict::names_tree;
    step.earlier = {j.from_block, j.from_word, j.level};
    step.other_id = j.first_id;
}

// The heights of blocks, made at the first question: most walks never ask one.
class lazy_heights {
public:
    lazy_heights(const tree_file& file, block_cache& cache, const tree_roles* roles)
        : file_(file), cache_(cache), roles_(roles) {}
    tree_heights& get() {
        if (!heights_) heights_ = std::make_unique<tree_heights>(file_, cache_, roles_);
        return *heights_;
    }

private:
    const tree_file& file_;
    block_cache& cache_;
    const tree_roles* roles_;
    std::unique_ptr<tree_heights> heights_;
};

// What the plain run decides at each reference: it follows the tree as its words lay it out,
// and says stop (false) at the first sign that the roles of blocks must be judged.
class plain_policy {
public:
    // Only that a tree block was reached, not how: the run stops at any reached again.
    static constexpr bool keeps_tree_uses = false;

    plain_policy(const tree_file& file, block_cache& cache)
        : file_(file), heights_(file, cache, nullptr) {}

    // A good level 3 word that repeats the one before it is passed by a visitor that wants
    // nothing of it.
    static bool skips_repeats(const tree_visitor& visitor) { return !visitor.wants_data_words(); }

    // A tree word that the rule finds good, before its block is read: a block reached
    // before, or named as a data block by a level 3 word, wants the roles judged.
    bool may_read_tree_block(const tree_step& step, const reached_blocks& uses) const {
        return !uses.contains(step.target) && !named_as_data_.contains(step.target);
    }
    // The same word once its block is read: the plain tree is what its words say.
    void judge_tree_block(tree_step&, const block_bytes&, reached_blocks&) {}
    // After the walk below a tree block of level `below` (`bytes`), which found no entry:
    // whether the block fits its level. Plainly a data block, or a tree block of another
    // level by the blocks below it, it wants the roles judged. A level 3 block whose words
    // name live data blocks alone fits its level, as its words just showed.
    bool fits_below(const tree_step& step, const block_bytes& bytes, int below) {
        const bool names_data_alone = below == tree_depth - 1 && names_any_data_ &&
                                      names_only_data_ &&
                                      !looks_like_data_block(bytes, *file_.entries);
        if (names_data_alone) {
            heights_.get().note(step.target, 1);
            return true;
        }
        if (looks_like_data_block(bytes, *file_.entries)) return false;
        const std::optional<int> height = heights_.get().of(step.target, bytes);
        return !height || *height == tree_depth - below;
    }

    // A level 3 word that the rule finds good, before anything else: as its words say.
    void judge_data_word(tree_step&) const {}
    // A level 3 word that names a block reached as a tree block wants the roles judged.
    static bool may_share(tree_step&, const block_use&) { return false; }

    // The words of each level 3 block: what they name, for the height of the block.
    void begin_block() {
        names_only_data_ = true;
        names_any_data_ = false;
    }
    void note_data_word(const tree_step& step, bool read, bool live) {
        if (read) {
            names_any_data_ = true;
            names_only_data_ &= live;
        } else if (step.verdict != reference_verdict::outside &&
                   step.verdict != reference_verdict::past_blocks) {
            names_only_data_ = false;
        }
        if (step.verdict == reference_verdict::absent && step.target != last_absent_) {
            named_as_data_.insert(step.target);
            last_absent_ = step.target;
        }
    }

private:
    const tree_file& file_;
    lazy_heights heights_;
    block_set named_as_data_;  // blocks that a level 3 word names but that lack its id
    std::uint32_t last_absent_ = 0;
    // Of the level 3 block walked last: whether its words name data blocks, and only live ones.
    bool names_any_data_ = false, names_only_data_ = true;
};

// What the judging run decides at each reference: the roles that the lookups of the file's
// entries show (tree_roles) say which references are sound, and it never stops.
class judging_policy {
public:
    // How each block was first reached, for the step of a word that names it again.
    static constexpr bool keeps_tree_uses = true;

    judging_policy(const tree_file& file, block_cache& cache, const tree_roles& roles)
        : file_(file), roles_(roles), heights_(file, cache, &roles) {}

    static bool skips_repeats(const tree_visitor&) { return false; }

    static bool may_read_tree_block(const tree_step&, const reached_blocks&) { return true; }
    // Sound by the roles, and reached before in a role that the lookups show as often: shared.
    void judge_tree_block(tree_step& step, const block_bytes& bytes, reached_blocks& uses) {
        if (step.verdict == reference_verdict::good)
            apply(step, roles_.judge_tree_word(step, bytes, *file_.entries, heights_.get()));
        const block_use* seen = uses.first_use(step.target);
        if (step.verdict == reference_verdict::good && seen != nullptr) {
            step.verdict = reference_verdict::shared;
            step.earlier = *seen;
        }
    }
    static bool fits_below(const tree_step&, const block_bytes&, int) { return true; }

    void judge_data_word(tree_step& step) const { apply(step, roles_.judge_data_word(step)); }
    static bool may_share(tree_step& step, const block_use& seen) {
        step.verdict = reference_verdict::shared;
        step.earlier = seen;
        return true;
    }

    static void begin_block() {}
    static void note_data_word(const tree_step&, bool, bool) {}

private:
    const tree_file& file_;
    const tree_roles& roles_;
    lazy_heights heights_;
};

// One run of the walk, in the kernel's shape: each word of a block is judged once (the rule
// for a reference, then what the policy decides), and a good tree word's block is walked
// next, by the one recursion of walk_block. Returns, from walk(), false where the policy
// stopped the run.
template <class policy>
class walker {
public:
    walker(const tree_file& file, tree_visitor& visitor, block_cache& cache, policy& decides)
        : file_(file),
          visitor_(visitor),
          cache_(cache),
          policy_(decides),
          uses_(policy::keeps_tree_uses),
          wants_data_words_(visitor.wants_data_words()),
          skips_repeats_(policy::skips_repeats(visitor)) {}

    bool walk() {
        tree_step root = root_step(file_);
        if (root.verdict == reference_verdict::good) read_into(root, blocks_[0]);
        visitor_.on_reference(root);
        if (root.verdict != reference_verdict::good) return true;
        uses_.add(tree_root_block, root_use);
        way_.push(tree_root_block, root_use);
        visitor_.on_tree_block(root, blocks_[0]);
        walk_block(0, 0);
        return !stopped_;
    }

private:
    // The words of the tree block at `level` on the way down, whose path spells `prefix`.
    // True when a word below finds the entry of the id it spells.
    bool walk_block(int level, std::uint32_t prefix) {
        const block_bytes& block = blocks_[static_cast<std::size_t>(level)];
        bool found = false;
        policy_.begin_block();
        repeat_ = nullptr;
        for (std::uint32_t w = next_named_word(block, 0); w < tree_block_words && !stopped_;
             w = next_named_word(block, w + 1)) {
            const std::uint32_t target = tree_word(block, w);
            const std::uint32_t id_bits = (prefix << 8) | w;
            if (level == tree_depth - 1) {
                if (repeats_good_word(target, id_bits)) continue;
                if (const std::uint32_t joined = extend_absent_run(block, target, w, prefix)) {
                    w += joined - 1;  // the loop goes on after the last word that joined
                    continue;
                }
            }
            end_absent_run();
            // A signal stops the walk before the next block: at a terminal, Ctrl-C stops the
            // command and the session goes on.
            if (interrupted()) return found;
            tree_step step = word_step(file_, way_, level, w, target, prefix);
            if (level == tree_depth - 1) {
                found |= follow_data_word(step);
                continue;
            }
            if (!enter_tree_word(step)) continue;
            const bool found_below = walk_block(level + 1, id_bits);
            leave_tree_word(step, found_below);
            found |= found_below;
        }
        end_absent_run();
        return found;
    }

    // The check of a tree word: the step is told, and true when its block is to be walked.
    bool enter_tree_word(tree_step& step) {
        const int below = step.level + 1;
        block_bytes& bytes = blocks_[static_cast<std::size_t>(below)];
        if (step.verdict == reference_verdict::good) {
            if (!policy_.may_read_tree_block(step, uses_)) return stop();
            read_into(step, bytes);
            policy_.judge_tree_block(step, bytes, uses_);
        }
        visitor_.on_reference(step);
        if (step.verdict != reference_verdict::good) return false;
        const block_use use{step.block, static_cast<std::uint16_t>(step.word),
                            static_cast<std::uint8_t>(below)};
        uses_.add(step.target, use);
        if (last_data_.block == step.target) last_data_ = {};
        way_.push(step.target, use);
        visitor_.on_tree_block(step, bytes);
        return true;
    }

    // After the walk below the tree block that `step` names, which found an entry or not.
    void leave_tree_word(const tree_step& step, bool found_below) {
        const int below = step.level + 1;
        way_.cut_to(below);
        if (!found_below &&
            !policy_.fits_below(step, blocks_[static_cast<std::size_t>(below)], below))
            stop();
    }

    // A good level 3 word that names the data block of the good word before it, which holds
    // its id, for a visitor that wants nothing of it: everything else it would note is noted.
    bool repeats_good_word(std::uint32_t target, std::uint32_t id) {
        return repeat_ != nullptr && repeat_->block == target && repeat_->holds(id);
    }

    // A word after a run of absent ones that names the same data block, which lacks its id
    // too, joins the run: everything that decides the first word's verdict is the same. When
    // the block holds no id of this level 3 block at all, the words after it that name the
    // block join too, at once. The words that joined: 0 for none.
    std::uint32_t extend_absent_run(const block_bytes& block, std::uint32_t target,
                                    std::uint32_t w, std::uint32_t prefix) {
        if (run_data_ == nullptr || target != run_.target || w != run_.word + run_.words)
            return 0;
        if (run_data_->holds((prefix << 8) | w)) return 0;
        std::uint32_t joined = 1;
        if (run_data_->holds_none_from(prefix << 8, tree_block_words))
            while (w + joined < tree_block_words && tree_word(block, w + joined) == target)
                ++joined;
        run_.words += joined;
        return joined;
    }
    void end_absent_run() {
        if (run_data_ == nullptr) return;
        run_data_ = nullptr;
        visitor_.on_reference(run_);
    }

    // The check of a level 3 word, and its data block: true when the block holds its id.
    bool follow_data_word(tree_step& step) {
        bool first = false;
        data_slots* data = nullptr;
        repeat_ = nullptr;
        if (step.verdict == reference_verdict::good) policy_.judge_data_word(step);
        if (step.verdict == reference_verdict::good) {
            // Words that name one data block come in runs: look it up once for each run.
            if (step.target != last_data_.block) {
                const block_use* found = uses_.first_use(step.target);
                last_data_ = {step.target, found != nullptr, found != nullptr ? *found : block_use{}};
            }
            const block_use* seen = last_data_.reached ? &last_data_.use : nullptr;
            if (seen != nullptr && seen->level != data_level) {
                if (!policy_.may_share(step, *seen)) return stop();
            } else {
                first = seen == nullptr;
                if (!first) step.earlier = *seen;
                data = read_data(step);
                if (data != nullptr && !data->holds(step.id)) step.verdict = reference_verdict::absent;
            }
        }
        policy_.note_data_word(step, data != nullptr, data != nullptr && data->live);
        if (step.verdict == reference_verdict::absent) {
            run_ = step;
            run_data_ = data;
            return false;
        }
        if (step.verdict != reference_verdict::good || wants_data_words_)
            visitor_.on_reference(step);
        if (step.verdict != reference_verdict::good) return false;
        if (first) {
            const block_use use{step.block, static_cast<std::uint16_t>(step.word), data_level};
            uses_.add(step.target, use);
            last_data_ = {step.target, true, use};
        }
        if (first || wants_data_words_)
            visitor_.on_data_block(step, data->bytes, data->slots, first);
        if (skips_repeats_) repeat_ = data;
        return true;
    }

    bool stop() {
        stopped_ = true;
        return false;
    }

    // A block that failed once is not read again: every word that names it gets the error.
    void read_into(tree_step& step, block_bytes& bytes) {
        const block_bytes* read = read_once(step);
        if (read != nullptr) bytes = *read;
    }
    const block_bytes* read_once(tree_step& step) {
        if (const int* known = failed_.find(step.target)) {
            step.error = *known;
            step.verdict = reference_verdict::unreadable;
            return nullptr;
        }
        const block_bytes* read = cache_.read(step.target, step.error);
        if (read == nullptr) {
            failed_.add(step.target, step.error);
            step.verdict = reference_verdict::unreadable;
        }
        return read;
    }

    // The data block through the few decoded last, so that words alternating between a few
    // blocks read and decode each once. Called for most words: inline in the loop.
    [[gnu::always_inline]] data_slots* read_data(tree_step& step) {
        ++clock_;
        data_slots* oldest = &data_[0];
        for (data_slots& d : data_) {
            if (d.block == step.target) {
                d.last_use = clock_;
                return &d;
            }
            if (d.last_use < oldest->last_use) oldest = &d;
        }
        const block_bytes* read = read_once(step);
        if (read == nullptr) return nullptr;
        oldest->fill(step.target, *read, *file_.entries);
        oldest->last_use = clock_;
        return oldest;
    }

    // The blocks that could not be read, with the errno of each.
    struct failures {
        std::vector<std::pair<std::uint32_t, int>> known;
        const int* find(std::uint32_t block) const {
            for (const auto& [b, err] : known)
                if (b == block) return &err;
            return nullptr;
        }
        void add(std::uint32_t block, int err) {
            // A file of many unreadable blocks is remembered by its first few.
            if (known.size() < 64) known.emplace_back(block, err);
        }
    };

    const tree_file& file_;
    tree_visitor& visitor_;
    block_cache& cache_;
    policy& policy_;
    reached_blocks uses_;
    tree_step run_{};                 // a run of absent level 3 words, not yet reported
    data_slots* run_data_ = nullptr;  // its data block; nullptr: no run
    // Whether the visitor wants every good level 3 word; if not, the plain run passes a good
    // word that repeats the one before it.
    const bool wants_data_words_, skips_repeats_;
    data_slots* repeat_ = nullptr;  // the data block of the good level 3 word just followed
    struct {
        std::uint32_t block = 0;  // 0: none
        bool reached = false;
        block_use use{};
    } last_data_;
    way_down way_;
    failures failed_;
    bool stopped_ = false;
    std::array<block_bytes, tree_depth> blocks_;  // the tree blocks on the way down
    std::array<data_slots, 4> data_{};
    std::uint64_t clock_ = 0;
};

// The runs of one walk of a file, which share the cache of recent blocks and the roles, once
// gathered.
class tree_walk {
public:
    // The walker holds a dozen blocks: keep it and the cache off the stack of a caller that
    // may be deep.
    explicit tree_walk(const tree_file& file)
        : file_(file), cache_(std::make_unique<block_cache>(file)) {}

    // True when the plain run went to the end.
    bool plain_run(tree_visitor& visitor) {
        plain_policy decides(file_, *cache_);
        return std::make_unique<walker<plain_policy>>(file_, visitor, *cache_, decides)->walk();
    }
    void judging_run(tree_visitor& visitor) {
        if (!roles_) {
            roles_ = std::make_unique<tree_roles>();
            roles_->gather(file_, *cache_);
        }
        judging_policy decides(file_, *cache_, *roles_);
        std::make_unique<walker<judging_policy>>(file_, visitor, *cache_, decides)->walk();
    }

private:
    const tree_file& file_;
    std::unique_ptr<block_cache> cache_;
    std::unique_ptr<tree_roles> roles_;
};

}  // namespace

void walk_tree(const tree_file& file, const fresh_visitor<tree_visitor>& fresh) {
    tree_walk walk(file);
    if (walk.plain_run(fresh(walk_run::plain))) return;
    walk.judging_run(fresh(walk_run::judging));
}

namespace {

// What the first walk of the plain tree shows of where entries belong: for each data block,
// the slots whose id's own words lead to it from another level 3 block than the one that
// reached it first (whose own words tell of its ids). In the plain tree that the walk
// follows, a lookup takes the same words as the walk, so the level 3 word that spells an
// entry's id names the entry's block exactly when the lookup of that id ends there.
class placement_rehearsal : public tree_visitor {
public:
    void on_data_block(const tree_step& via, const block_bytes&, const block_slots& slots,
                       bool first) override {
        if (first || via.earlier.from_block == via.block) return;
        slot_mask& placed = placed_.at(via.target);
        for (std::size_t slot = 0; slot < slots.per_block; ++slot)
            if (slots.id[slot] == via.id && slots.in_use[slot]) placed |= slot_mask{1} << slot;
    }
    // Whether slot `slot` of data block `block` lies where its id leads, for an id whose
    // level 3 block is not the one that reached the block first; nullopt when no word of
    // another level 3 block names it.
    std::optional<bool> placed(std::uint32_t block, std::size_t slot) const {
        const slot_mask* mask = placed_.find(block);
        if (mask == nullptr) return std::nullopt;
        return (*mask >> slot & 1) != 0;
    }

private:
    using slot_mask = std::uint32_t;
    static_assert(block_slots::most_slots <= 32);
    block_map<slot_mask> placed_;
};

// The walk as walk_entries reports it: which entries each data block holds, the first time
// it is reached, and whether each one's own id leads back to it.
class entry_finder : public tree_visitor {
public:
    // `rehearsal`, when given, is what a first plain run showed of where entries belong, for
    // a plain run again.
    entry_finder(const tree_file& file, entry_visitor& visitor,
                 const placement_rehearsal* rehearsal)
        : file_(file),
          visitor_(visitor),
          wants_placement_(visitor.wants_placement()),
          rehearsal_(rehearsal) {}

    void on_reference(const tree_step& step) override {
        if (step.verdict == reference_verdict::unreadable && unreadable_.insert(step.target))
            ++counts_.unreadable;
        if (step.verdict == reference_verdict::absent)
            visitor_.on_absent(step);
        else if (step.verdict != reference_verdict::good)
            visitor_.on_bad_reference(step);
    }

    // Only a data block's first reach lists entries; a good word says nothing of its own.
    bool wants_data_words() const override { return false; }

    // The level 3 block whose words are being followed: an entry whose id shares their
    // path needs no lookup from the root.
    void on_tree_block(const tree_step& via, const block_bytes& block) override {
        ++counts_.tree_blocks;
        visitor_.on_block_reached(via.target);
        if (wants_placement_) level_3_.note_tree_block(via, block);
    }

    void on_data_block(const tree_step& via, const block_bytes& block, const block_slots& slots,
                       bool first) override {
        if (first) {
            ++counts_.data_blocks;
            visitor_.on_block_reached(via.target);
            if (!wants_placement_) return visitor_.on_block_entries(via, block, slots);
            for (std::size_t slot = 0; slot < slots.per_block; ++slot)
                if (slots.in_use[slot])
                    visitor_.on_entry({via, block, slot, slots.id[slot],
                                       is_placed(via, block, slot, slots.id[slot])});
        }
    }

    entry_walk_counts counts() const { return counts_; }

private:
    bool is_placed(const tree_step& via, const block_bytes& block, std::size_t slot,
                   std::uint32_t id) {
        if (const std::optional<std::uint32_t> near = level_3_.data_block_of(id))
            return *near == via.target;
        if (rehearsal_ != nullptr)
            if (const std::optional<bool> shown = rehearsal_->placed(via.target, slot))
                return *shown;
        // The lookups of this block's ids end in it: hand it to them instead of a read.
        seed_lookup_cache(cache_, via.target, block);
        return find_data_block(file_, id, cache_) == via.target;
    }

    const tree_file& file_;
    entry_visitor& visitor_;
    const bool wants_placement_;
    lookup_cache cache_;
    level_3_view level_3_;
    const placement_rehearsal* rehearsal_;
    entry_walk_counts counts_;
    block_set unreadable_;
};

}  // namespace

entry_walk_counts walk_entries(const tree_file& file, entry_visitor& visitor) {
    // The finder holds six blocks: keep it off the stack, as the walker.
    tree_walk walk(file);
    const auto rehearsal = std::make_unique<placement_rehearsal>();
    const bool plain = walk.plain_run(*rehearsal);
    const auto finder =
        std::make_unique<entry_finder>(file, visitor, plain ? rehearsal.get() : nullptr);
    if (plain)
        walk.plain_run(*finder);
    else
        walk.judging_run(*finder);
    return finder->counts();
}

entry_walk_counts walk_entries(const tree_file& file, const fresh_visitor<entry_visitor>& fresh) {
    std::unique_ptr<entry_finder> finder;
    walk_tree(file, [&](walk_run run) -> tree_visitor& {
        finder = std::make_unique<entry_finder>(file, fresh(run), nullptr);
        return *finder;
    });
    return finder->counts();
}

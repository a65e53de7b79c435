// The roles of the tree's blocks, from the lookups of the file's own entries. The blocks are
// gathered level by level along every word that lies in the file, each block once for each
// level it is named at; the blocks four words below the root are where lookups end, so the
// entries in them are the ones whose lookups are tried.
#include "quota_roles.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <vector>

#include "block_containers.hpp"
#include "quota_lookup.hpp"
#include "quota_slots.hpp"

bool looks_like_data_block(const block_bytes& block, const entry_layout& layout) {
    const std::uint64_t entries = decode_quota_block_head(block).entries;
    if (entries == 0 || entries > layout.per_block) return false;
    std::size_t used = 0;
    for (std::size_t slot = 0; slot < layout.per_block; ++slot)
        used += !is_free_slot(block, layout, slot);
    return counts_as_live_data(entries, used, layout);
}

namespace {

// One role of a block that lookups show: how many, the id bits of the range (for a tree
// block), and the lowest word that names it on the way of one of them.
struct claim {
    std::uint32_t first_id = 0, count = 0;
    std::uint32_t from_block = 0;
    std::uint16_t from_word = 0;

    void add(std::uint32_t by_block, std::uint16_t by_word) {
        if (count++ == 0 || by_block < from_block || (by_block == from_block && by_word < from_word)) {
            from_block = by_block;
            from_word = by_word;
        }
    }
};

// What lookups show of one block: the entries they find in it, and for each tree level the
// two ranges that most lookups pass it in (a block that three ranges pass is counted in
// `others`; no sound file has even two).
struct block_claims {
    claim data;
    std::array<std::array<claim, 2>, tree_depth> tree{};  // [level][0..1], levels 1 to 3
    std::array<std::uint32_t, tree_depth> others{};

    void add_tree(int level, std::uint32_t first_id, std::uint32_t by_block,
                  std::uint16_t by_word) {
        auto& slots = tree[static_cast<std::size_t>(level)];
        for (claim& c : slots)
            if (c.count != 0 && c.first_id == first_id) {
                c.add(by_block, by_word);
                return;
            }
        for (claim& c : slots)
            if (c.count == 0) {
                c.first_id = first_id;
                c.add(by_block, by_word);
                return;
            }
        ++others[static_cast<std::size_t>(level)];
    }

    // Whether any lookup passes the block as a tree block.
    bool passed_as_tree() const {
        for (std::size_t level = 1; level < tree_depth; ++level)
            if (tree[level][0].count != 0 || others[level] != 0) return true;
        return false;
    }

    // The lookups that pass the block at `level` in the range that starts at `first_id`.
    std::uint32_t tree_count(int level, std::uint32_t first_id) const {
        for (const claim& c : tree[static_cast<std::size_t>(level)])
            if (c.count != 0 && c.first_id == first_id) return c.count;
        return 0;
    }
};

// What a lookup that ends at an entry shows: the role of each block on its way.
void claim_way(block_map<block_claims>& claims, const lookup& found) {
    for (std::size_t i = 1; i < found.step_count; ++i) {
        const tree_step& s = found.steps[i];
        const auto word = static_cast<std::uint16_t>(s.word);
        if (s.level == tree_depth - 1)
            claims.at(s.target).data.add(s.block, word);
        else
            claims.at(s.target).add_tree(s.level + 1, s.id, s.block, word);
    }
}

// The strongest role of a block other than the one a reference gives it.
struct rival {
    std::uint32_t count = 0;
    std::uint8_t level = 0;
    const claim* shown = nullptr;
};

void consider(rival& best, const claim& c, std::uint8_t level) {
    if (c.count > best.count) best = {c.count, level, &c};
}

}  // namespace

struct tree_roles::table : block_map<block_claims> {};

tree_roles::tree_roles() : claims_(std::make_unique<table>()) {}
tree_roles::~tree_roles() = default;

void tree_roles::gather(const tree_file& file, block_cache& cache) {
    // The blocks at each depth below the root, along every word; a block named at several
    // depths is read at each.
    std::vector<std::uint32_t> level{tree_root_block};
    for (int depth = 0; depth < tree_depth; ++depth) {
        block_set below;
        for (const std::uint32_t b : level) {
            int error = 0;
            const block_bytes* bytes = cache.read(b, error);
            if (bytes == nullptr) continue;
            std::uint32_t last = 0;
            for (std::size_t w = 0; w < tree_block_words; ++w) {
                const std::uint32_t target = tree_word(*bytes, w);
                if (target == last || !names_readable_block(file, target)) continue;
                last = target;
                below.insert(target);
            }
        }
        level = below.sorted();
    }
    // Where the kernel's lookups end: every entry there whose lookup finds it claims its way.
    // A block that is not plainly a live data block by its own bytes may be a tree block that
    // a wrong level 3 word names, whose words would read as entries: the ways that end in
    // such a block wait until every other way has claimed its blocks, and a block that any
    // lookup passes as a tree block holds no entries at all. The waiting ways are looked up
    // again rather than kept, so that memory follows the blocks, not the entries.
    const entry_layout& layout = *file.entries;
    const auto lookups = std::make_unique<lookup_cache>();
    const auto data = std::make_unique<block_bytes>();
    // Calls f(way) for each entry of block `d` whose lookup ends at it.
    const auto for_each_way = [&](std::uint32_t d, auto&& f) {
        int error = 0;
        const block_bytes* bytes = cache.read(d, error);
        if (bytes == nullptr) return;
        *data = *bytes;  // the lookups read through their own cache
        for (std::size_t slot = 0; slot < layout.per_block; ++slot) {
            if (is_free_slot(*data, layout, slot)) continue;
            const lookup found = find_entry(file, slot_id(*data, layout, slot), *lookups);
            if (found.entry && found.entry->block == d && found.entry->slot == slot) f(found);
        }
    };
    std::vector<std::uint32_t> waiting;  // the blocks whose ways wait
    block_set passed;                    // as tree blocks, by the ways that wait
    for (const std::uint32_t d : level) {
        int error = 0;
        const block_bytes* bytes = cache.read(d, error);
        if (bytes == nullptr) continue;
        if (!looks_like_data_block(*bytes, layout)) {
            waiting.push_back(d);
            for_each_way(d, [&](const lookup& way) {
                for (std::size_t i = 1; i + 1 < way.step_count; ++i)
                    passed.insert(way.steps[i].target);
            });
            continue;
        }
        for_each_way(d, [&](const lookup& way) { claim_way(*claims_, way); });
    }
    for (const std::uint32_t d : waiting) {
        const block_claims* c = claims_->find(d);
        if (passed.contains(d) || (c != nullptr && c->passed_as_tree())) continue;
        for_each_way(d, [&](const lookup& way) { claim_way(*claims_, way); });
    }
}

bool tree_roles::shown_as_data(std::uint32_t block) const {
    const block_claims* c = claims_->find(block);
    return c != nullptr && c->data.count != 0;
}

role_judgement tree_roles::judge_tree_word(const tree_step& step, const block_bytes& target,
                                           const entry_layout& layout,
                                           tree_heights& heights) const {
    const int level = step.level + 1;
    const block_claims* c = claims_->find(step.target);
    const std::uint32_t own = c != nullptr ? c->tree_count(level, step.id) : 0;
    rival best;
    if (c != nullptr) {
        consider(best, c->data, data_level);
        for (int l = 1; l < tree_depth; ++l)
            for (const claim& other : c->tree[static_cast<std::size_t>(l)])
                if (l != level || other.first_id != step.id)
                    consider(best, other, static_cast<std::uint8_t>(l));
    }
    if (own > 0 && own >= best.count) return {};
    if (own == 0 && best.count == 0) {
        // Nothing that lookups show: the block's own bytes and those below it decide.
        if (looks_like_data_block(target, layout)) return {role_verdict::names_data, data_level, 0, 0, 0};
        const std::optional<int> height = heights.of(step.target, target);
        if (!height || *height == tree_depth - level) return {};
        return {role_verdict::names_tree, static_cast<std::uint8_t>(tree_depth - *height), 0, 0, 0};
    }
    const claim& shown = *best.shown;
    return {best.level == data_level ? role_verdict::names_data : role_verdict::names_tree,
            best.level, shown.first_id, shown.from_block, shown.from_word};
}

role_judgement tree_roles::judge_data_word(const tree_step& step) const {
    const block_claims* c = claims_->find(step.target);
    if (c == nullptr) return {};
    rival best;
    for (int l = 1; l < tree_depth; ++l)
        for (const claim& other : c->tree[static_cast<std::size_t>(l)])
            consider(best, other, static_cast<std::uint8_t>(l));
    if (best.count <= c->data.count) return {};
    return {role_verdict::names_tree, best.level, best.shown->first_id, best.shown->from_block,
            best.shown->from_word};
}

// A range, or none, for each block and level looked at (the level in the key's top bits).
struct tree_ranges::table : std::map<std::uint64_t, std::optional<std::uint32_t>> {};

tree_ranges::tree_ranges(const tree_file& file, block_cache& cache)
    : file_(file),
      cache_(cache),
      known_(std::make_unique<table>()),
      lookups_(std::make_unique<lookup_cache>()) {}
tree_ranges::~tree_ranges() = default;

std::optional<std::uint32_t> tree_ranges::of(std::uint32_t block, int level) {
    const std::uint64_t key = std::uint64_t{static_cast<std::uint32_t>(level)} << 32 | block;
    const auto known = known_->find(key);
    if (known != known_->end()) return known->second;
    (*known_)[key] = std::nullopt;  // a loop below reads as no range
    const std::optional<std::uint32_t> r = compute(block, level);
    (*known_)[key] = r;
    return r;
}

std::optional<std::uint32_t> tree_ranges::compute(std::uint32_t block, int level) {
    if (level < 1 || level >= tree_depth) return std::nullopt;
    int error = 0;
    const block_bytes* read = cache_.read(block, error);
    if (read == nullptr) return std::nullopt;
    const block_bytes bytes = *read;
    const int shift = 8 * (tree_depth - level);  // the id bits below this level
    std::optional<std::vector<std::uint32_t>> agreed;  // the ranges that every word allows
    const auto vote = [&](std::vector<std::uint32_t> allowed) {
        std::sort(allowed.begin(), allowed.end());
        allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
        if (!agreed) {
            agreed = std::move(allowed);
            return;
        }
        std::vector<std::uint32_t> both;
        std::set_intersection(agreed->begin(), agreed->end(), allowed.begin(), allowed.end(),
                              std::back_inserter(both));
        *agreed = std::move(both);
    };
    for (std::uint32_t w = 0; w < tree_block_words && (!agreed || !agreed->empty()); ++w) {
        const std::uint32_t target = tree_word(bytes, w);
        // A word past "Blocks" still tells which range the block it names serves.
        const reference_verdict named = judge_target(file_, target);
        if (target == tree_root_block ||
            (named != reference_verdict::good && named != reference_verdict::past_blocks))
            continue;
        if (level == tree_depth - 1) {
            // A data block may hold ids of other ranges too, as the kernel fills blocks.
            const block_bytes* data = cache_.read(target, error);
            if (data == nullptr) continue;
            const block_slots slots = scan_slots(*data, *file_.entries);
            std::vector<std::uint32_t> allowed, elsewhere;
            for (std::size_t slot = 0; slot < slots.per_block; ++slot) {
                if (!slots.in_use[slot] || (slots.id[slot] & 0xffu) != w) continue;
                // An entry that its own lookup finds through another block is that block's.
                const lookup found = find_entry(file_, slots.id[slot], *lookups_);
                const bool found_here =
                    found.entry && found.entry->block == target && found.entry->slot == slot;
                (found_here ? elsewhere : allowed).push_back(slots.id[slot] & ~0xffu);
            }
            vote(allowed.empty() ? std::move(elsewhere) : std::move(allowed));
        } else if (const std::optional<std::uint32_t> below = of(target, level + 1)) {
            std::vector<std::uint32_t> allowed;
            if (tree_index(*below, level) == w)
                allowed.push_back(shift >= 32 ? 0 : *below >> shift << shift);
            vote(std::move(allowed));
        }
    }
    if (!agreed || agreed->size() != 1) return std::nullopt;
    return agreed->front();
}

// A height, or none (-1), for each block looked at.
struct tree_heights::table : block_map<std::int8_t> {};

tree_heights::tree_heights(const tree_file& file, block_cache& cache, const tree_roles* roles)
    : file_(file),
      cache_(cache),
      roles_(roles),
      known_(std::make_unique<table>()),
      ranges_(file, cache) {}
tree_heights::~tree_heights() = default;

namespace {

constexpr std::int8_t no_height = -1;

std::optional<int> height_of(std::int8_t known) {
    return known == no_height ? std::nullopt : std::optional<int>(known);
}

}  // namespace

std::optional<int> tree_heights::of(std::uint32_t block, const block_bytes& bytes) {
    if (const std::int8_t* known = known_->find(block)) return height_of(*known);
    const std::optional<int> height =
        (roles_ != nullptr && roles_->shown_as_data(block)) ||
                looks_like_data_block(bytes, *file_.entries)
            ? std::optional<int>(0)
            : from_words(bytes, 0);
    known_->at(block) = height ? static_cast<std::int8_t>(*height) : no_height;
    return height;
}

void tree_heights::note(std::uint32_t block, int height) {
    known_->at(block) = static_cast<std::int8_t>(height);
}

std::optional<int> tree_heights::of_block(std::uint32_t block, int depth) {
    if (const std::int8_t* known = known_->find(block)) return height_of(*known);
    int error = 0;
    const block_bytes* read = cache_.read(block, error);
    std::optional<int> height;
    if (read != nullptr && ((roles_ != nullptr && roles_->shown_as_data(block)) ||
                            looks_like_data_block(*read, *file_.entries))) {
        height = 0;
    } else if (read != nullptr && depth < tree_depth) {
        const block_bytes bytes = *read;  // the cache's copy goes with the next read
        height = from_words(bytes, depth);
    }
    known_->at(block) = height ? static_cast<std::int8_t>(*height) : no_height;
    return height;
}

std::optional<int> tree_heights::from_words(const block_bytes& bytes, int depth) {
    // Each block named, with the first few words that name it (runs of one word are common:
    // each run is one), sorted by block.
    struct named_by {
        std::uint32_t block;
        std::array<std::uint32_t, 4> words;
        std::size_t count;
    };
    std::array<std::pair<std::uint32_t, std::uint32_t>, tree_block_words> pairs;  // (block, w)
    std::size_t pair_count = 0;
    std::uint32_t previous = 0;
    for (std::size_t w = 0; w < tree_block_words; ++w) {
        const std::uint32_t target = tree_word(bytes, w);
        if (target == previous) continue;
        previous = target;
        if (names_readable_block(file_, target))
            pairs[pair_count++] = {target, static_cast<std::uint32_t>(w)};
    }
    std::sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(pair_count));
    std::vector<named_by> named;
    for (std::size_t i = 0; i < pair_count; ++i) {
        if (named.empty() || named.back().block != pairs[i].first)
            named.push_back({pairs[i].first, {}, 0});
        named_by& n = named.back();
        if (n.count < n.words.size()) n.words[n.count++] = pairs[i].second;
    }
    std::array<std::size_t, tree_depth> votes{};  // heights 0 to 3 of the blocks named
    for (const named_by& n : named) {
        const std::optional<int> h = of_block(n.block, depth + 1);
        if (h && *h < tree_depth && lies_under_its_words(n.block, *h, n.words.data(), n.count))
            ++votes[static_cast<std::size_t>(*h)];
    }
    const auto most = std::max_element(votes.begin(), votes.end());
    if (*most == 0 || std::count(votes.begin(), votes.end(), *most) > 1) return std::nullopt;
    return static_cast<int>(most - votes.begin()) + 1;
}

bool tree_heights::lies_under_its_words(std::uint32_t block, int height,
                                        const std::uint32_t* words, std::size_t count) {
    // The block that names it would be at this level; a word's index there is the id's byte.
    const int level = tree_depth - 1 - height;
    if (height == 0) {
        int error = 0;
        const block_bytes* data = cache_.read(block, error);
        if (data == nullptr) return true;
        const block_slots slots = scan_slots(*data, *file_.entries);
        for (std::size_t slot = 0; slot < slots.per_block; ++slot)
            for (std::size_t i = 0; i < count; ++i)
                if (slots.in_use[slot] && tree_index(slots.id[slot], level) == words[i])
                    return true;
        // A block with no entry says nothing against it.
        return slots.used == 0;
    }
    const std::optional<std::uint32_t> range = ranges_.of(block, tree_depth - height);
    if (!range) return true;
    for (std::size_t i = 0; i < count; ++i)
        if (tree_index(*range, level) == words[i]) return true;
    return false;
}

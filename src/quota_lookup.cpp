/*
 * Follows one id from the root block through four levels of words to its data block, then looks
 * there for the id's entry. Both lookups share one walk, which stops at the first reference that
 * is not good. Blocks read on the way stay in the caller's cache: cell 0 holds the root, cells 1
 * to 4 the block named at each level. A returned data pointer aims into that cache, so a later
 * lookup through it may overwrite the bytes.
 */
#include "quota_lookup.hpp"

#include "block_cache.hpp"
#include "quota_slots.hpp"

namespace {

// Block `block` through the cache's cell `cell`; nullptr (and the errno in `error`) when it
// cannot be read.
const block_bytes* read_cached(const tree_file& file, lookup_cache& cache, std::size_t cell,
                               std::uint32_t block, int& error) {
    if (cache.block[cell] != block) {
        // Emptied before the read: after a failure the old number would vouch for bytes that may
        // be partly overwritten.
        cache.block[cell] = 0;
        error = read_file_block(*file.source, block, cache.bytes[cell]);
        if (error != 0) return nullptr;
        cache.block[cell] = block;
    }
    return &cache.bytes[cell];
}

// Follows the id's words from the root down to its data block, adding a step to `r` for
// each reference met; returns the data block (in the cache), or nullptr where a reference
// stops the walk.
const block_bytes* follow_id(const tree_file& file, std::uint32_t id, lookup_cache& cache,
                             lookup& r) {
    const auto add = [&r](const tree_step& step) { r.steps[r.step_count++] = step; };
    tree_step root = root_step(file);
    const block_bytes* block = nullptr;
    if (root.verdict == reference_verdict::good) {
        block = read_cached(file, cache, 0, tree_root_block, root.error);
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
        // The last argument is the id's bytes above this level: for id 0x01020304 at level 2, word
        // is 3 and the prefix 0x0102. Level 0 is apart because shifting 32 bits by 32 is
        // undefined.
        tree_step step = word_step(file, way, level, word, target,
                                   level == 0 ? 0 : id >> (8 * (tree_depth - level)));
        if (step.verdict == reference_verdict::good) {
            block =
                read_cached(file, cache, static_cast<std::size_t>(level) + 1, target, step.error);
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
    // A non-null block means four steps were added, so the last is the level 3 one.
    tree_step& last = r.steps[r.step_count - 1];
    if (const std::optional<std::size_t> slot = find_slot(*data, *file.entries, id)) {
        r.entry = entry_place{last.target, *slot};
        r.data = data;
    } else {
        // The reference itself was good; the verdict changes so that the last step tells why no
        // entry was found.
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

void seed_lookup_cache(lookup_cache& cache, std::uint32_t block, const block_bytes& bytes) {
    if (cache.block[tree_depth] == block) return;
    // Cell 4 is where the walk looks for a level 3 target; the tree blocks above are still read
    // through their own cells.
    cache.block[tree_depth] = block;
    cache.bytes[tree_depth] = bytes;
}

// The lookup of one id, as the kernel makes it: the id's words followed from the root, one
// reference at a time, each judged by the one rule before it is read, never past a bad one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quota_layout.hpp"
#include "tree_reference.hpp"

// The last block read at each level, and the last data block, so that lookups of ids near
// each other read almost nothing twice. The file must not change while a cache is in use.
struct lookup_cache {
    std::array<std::uint32_t, tree_depth + 1> block{};  // 0: nothing cached
    std::array<block_bytes, tree_depth + 1> bytes;
};

struct entry_place {
    std::uint32_t block;
    std::size_t slot;
};

// The way from the root to one id's entry: the root's step when the root cannot be read,
// then one step per level reached. The last step's verdict says why the walk stopped when it
// found no entry.
struct lookup {
    std::array<tree_step, tree_depth + 1> steps;
    std::size_t step_count = 0;
    std::optional<entry_place> entry;
    const block_bytes* data = nullptr;  // the entry's data block, inside the cache
};

// Follows the id's words from the root, as the kernel does, never past a bad reference.
lookup find_entry(const tree_file& file, std::uint32_t id, lookup_cache& cache);

// The data block that the id's words lead to, when every reference on the way is good,
// without looking into it: a data block that holds an entry of the id is where find_entry
// finds it.
std::optional<std::uint32_t> find_data_block(const tree_file& file, std::uint32_t id,
                                             lookup_cache& cache);

// Puts a data block that the walk has just read into the cache of the lookups whose ids it
// holds, so that they end in it without reading it again.
void seed_lookup_cache(lookup_cache& cache, std::uint32_t block, const block_bytes& bytes);

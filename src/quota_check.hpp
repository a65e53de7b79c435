// The rules that `check` applies to a quota file, as data: every structural fault and
// warning, each at the block and byte that `ww`/`wl` would mend, with nothing printed. The
// kernel's own rules come first (header, base information, tree words, level 3 words, data
// block heads); then the ones that nothing checks today (shared blocks, entry counts, entries
// out of their place, the free-block and free-entry lists, blocks that nothing uses). What
// each finding says, and how grave it is, is check/findings.hpp's table.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "check/findings.hpp"
#include "quota_layout.hpp"
#include "quota_tree.hpp"

// What the checks reached.
struct check_counts {
    std::array<std::uint64_t, tree_depth> tree_blocks{};  // by level
    std::uint64_t data_blocks = 0, free_blocks = 0, entries = 0;
};

struct check_report {
    std::vector<check_finding> findings;  // in the order of blocks, and of bytes within a block
    check_counts seen;
};

// The file as the checks need it: the walk's view (size, "Blocks", the version of the
// entries the checks read), the header and the base information as they lie in block 0.
struct check_input {
    tree_file file;
    quota_header header;
    base_info info;
};

// Reads the file's blocks through read_file_block, each block at most a few times, never
// outside the file; memory follows the blocks reached, whatever "Blocks" says.
check_report check_quota_file(const check_input& input);

// For a header whose version is unknown, when none was given: the header's findings alone,
// since no entry can be read.
check_report check_header_alone(const quota_header& header);

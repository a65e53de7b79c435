// What check reads and what it reports: its input, its report, and what it decides each
// block is. The rules (check/rules.hpp) and the check's entry point (quota_check.hpp) both
// stand on these, so that neither includes the other's header.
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
    // The blocks that could not be read, each once, in ascending order: those the findings
    // name, and those that the tree does not reach.
    std::vector<std::uint32_t> unreadable_blocks;
    // The file as the rules read it: the header's version and "Blocks", or what the rest of
    // the file shows in their place where it contradicts them (the findings at block 0 say so).
    tree_file read_as{};
};

// The file as the checks need it: the walk's view (size, "Blocks", the version of the
// entries the checks read), the header and the base information as they lie in block 0.
struct check_input {
    tree_file file;
    quota_header header;
    base_info info;
    std::int64_t size = 0;  // of the file in bytes: a partial last block may hold entries
    // The version was typed: the entries are read as it, whatever the file shows.
    bool version_given = false;
};

// What the checks decided each block of the file is, for a picture of the file. A block that
// nothing reaches is hidden when it holds live entries that damage hides, leaked when it holds
// anything else, and all zero otherwise (a hole of a sparse file too).
enum class block_kind : std::uint8_t {
    header,       // block 0
    tree,         // a tree block of `level`
    data,         // a data block, its head counting `entries`
    free,         // on the free-block list
    hidden,       // reachable only past a fault
    unreadable,
    past_blocks,  // at or past "Blocks", and nothing reaches it
    leaked,
    zero,
};
// `count` blocks from `first` on that are all the same. A run of tree or data blocks is one
// block long; the others may span millions.
struct block_use_run {
    std::uint32_t first = 0;
    std::uint64_t count = 1;
    block_kind use = block_kind::zero;
    std::uint8_t level = 0;     // for a tree block
    std::uint16_t entries = 0;  // for a data block
};
// Hears, once the findings are final, every block of the file in ascending order, each
// exactly once: block 0 to the last one that lies in the file, a partial last block included.
class block_use_visitor {
public:
    virtual ~block_use_visitor() = default;
    // Before the first run: the report as it will be returned, its findings sorted.
    virtual void on_report(const check_report& /*report*/) {}
    virtual void on_run(const block_use_run& run) = 0;
};

// For a header whose version is unknown, when none was given: the header's findings alone,
// since no entry can be read. `named`: the type that the file must hold (the source's), or
// nullptr.
check_report check_header_alone(const quota_header& header, const quota_type* named);

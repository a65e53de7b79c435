// What the rest of the file says of the header fields that it can contradict: the version of
// the entries, which the data blocks show in the size of their entries and in where ids and
// zero padding fall, and "Blocks", which the blocks that the tree and the free-block list use
// show. check puts its fault at the field that the evidence contradicts and reads the file as
// the evidence says; repair and rebuild take the version from it when none was typed, and
// refuse a version that would keep fewer entries than the file holds. Reads only, bounded by
// the file, each block at most once; prints nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "quota_layout.hpp"
#include "quota_tree.hpp"

// How far the weighing reads.
enum class evidence_depth : std::uint8_t {
    // The tree's blocks, a sample of its data blocks for the version, and the data blocks at
    // or past "Blocks" for "Blocks": check's, which reads them all afterwards anyway.
    sample,
    // Every data block, so that the entries each version finds are counted: repair's.
    every_entry,
};

struct header_evidence {
    // The data blocks whose entries read as one version and not as the other, by version.
    std::array<std::uint32_t, 2> blocks_of_version{};
    // Level 3 words whose data block holds their id's entry, read as each version (every
    // data block read under every_entry; under sample, only those the sample read).
    std::array<std::uint64_t, 2> entries_found{};
    // The version that more data blocks show than the other; nullptr when none shows one, or
    // as many show each (split).
    const entry_layout* version = nullptr;
    bool split = false;
    // When the tree reaches, through blocks that hold what it names, blocks at or past
    // "Blocks": the "Blocks" that covers them (and the free-block list's blocks past them).
    std::optional<std::uint32_t> blocks;
    // The highest block in use at or past "Blocks" that the tree reaches, when `blocks` is set.
    std::uint32_t highest_in_use = 0;
};

// Weighs the file that `file` describes (its entries' layout is the one that "Blocks" is
// judged under when the data blocks name no version), whose free-block list starts at
// `free_block`.
header_evidence weigh_header(const tree_file& file, std::uint64_t free_block, evidence_depth depth);

// The version that a header's `version` field should hold by the evidence: the evidence's
// when it names one other than the field's, nullptr otherwise.
const entry_layout* contradicted_version(const header_evidence& e, std::uint64_t version);

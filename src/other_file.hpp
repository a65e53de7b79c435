// A second file beside the open one (OTHER of diff, FROM of merge-limits), always opened
// read-only: a quota file, or, where the caller takes one, an export file or the lines of
// dump -j. What is read of it is its entries as the kernel would find them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command_args.hpp"
#include "quota_layout.hpp"
#include "quota_tree.hpp"

struct entry_list {
    std::vector<quota_entry> entries;  // ascending ids, each once
    const quota_type* type = nullptr;  // the header's; nullptr for an export file
    std::uint64_t bad_references = 0;  // that the walk skipped
    bool unreadable = false;           // some block could not be read
    std::string failure;               // the whole line that says why it can't be had
    bool ok() const { return failure.empty(); }
};

// The entries that the walk of `file` finds where their ids lead, in ascending id order.
entry_list placed_entries_of(const tree_file& file);

// The entries of the open file (failure: the open's line).
struct session;
entry_list open_file_entries(session& s);

// The entries of the second file that `fields` name from `at` on: a path, then (for an ext4
// image) its quota type. `exports_too`: an export file or dump -j's lines are taken too.
// `typed_fields` is set to the count of fields that named the file (1 or 2).
entry_list other_file_entries(session& s, field_list fields, std::size_t at, bool exports_too,
                              std::size_t& typed_fields);

// Whether two lists of the quota types may be compared ("" when so, else the refusal's words):
// an export, which names no type, goes with any.
std::string type_mismatch(const entry_list& open, const entry_list& other, std::string_view name);

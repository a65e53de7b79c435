// The members of the records that more than one command prints under -j, each read from the
// same decoded values and layout tables as the text.
#pragma once

#include <string_view>

#include "json_lines.hpp"
#include "quota_layout.hpp"
#include "tree_reference.hpp"

// "id", then the eight fields by the names that set takes, in the order of its table.
void add_entry_members(json_object& object, const quota_entry& entry);

// A reference's verdict as a word: "good", "none", "outside", "past_blocks", "loop",
// "shared", "unreadable", "absent".
std::string_view verdict_name(reference_verdict verdict);

// Limits given to many ids at once (limit, import, merge-limits): each id's entry is changed,
// or added as set adds one, on a copy of the blocks in memory that stands in front of the
// file, so that every plan sees the file as the plans before it left it and check judges the
// lists as they will be. Nothing is written until every id has been planned; then each block
// that changed is written once, in the order the plans made them, block 0 last, and under -t
// a file that grows is rewritten once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quota_layout.hpp"
#include "record_sink.hpp"

// What to give one id, field by field of limit_fields; nullopt keeps the file's value.
struct limit_change {
    std::uint32_t id = 0;
    std::array<std::optional<std::uint64_t>, std::size(limit_fields)> values{};
};

// What merge-limits and import take from an entry of another file: its four limits, and each
// grace time that its usage shows running (over a soft limit that is set); the open file keeps
// the other grace times.
limit_change limits_from(const quota_entry& from);

// What became of one id.
using limit_outcome = limit_record;
bool changed(const limit_outcome& outcome);

struct limit_counts {
    std::uint64_t changed = 0, added = 0, unchanged = 0;
};

struct limit_result {
    std::vector<limit_outcome> outcomes;  // in the order of the changes
    limit_counts counts;
    bool written = false;  // false: nothing was written (a dry run, a refusal, a failure)
};

// Gives each change to the open file, in the order given (an id once), and says what became
// of each. A change that would leave an id that has no entry with no limits at all adds none.
// With `dry`, plans everything and writes nothing. On a refusal or a failure it prints why
// ("Can't ...; nothing was written") and notes that the command failed, and returns nullopt.
struct session;
std::optional<limit_result> apply_limit_changes(session& s, const std::vector<limit_change>& changes,
                                                bool dry);

// Hands the sink each outcome that changes anything (with `every`, the others too), then, with
// `summary`, the counts.
void print_limit_result(const limit_result& result, bool every, bool summary, bool dry);

// limit: the four limits of one id at once, typed in human units or raw, "-" keeping one.
#include <string_view>
#include <vector>

#include "command_table.hpp"
#include "human_units.hpp"
#include "limit_changes.hpp"
#include "session.hpp"
#include "tree_open.hpp"

namespace {

// Every value is parsed into one change before anything is applied, so a bad last value leaves the
// file as untouched as a bad first one.
void give_limits(session& s, field_list fields) {
    const std::optional<std::uint32_t> id = parse_entry_id(s.source, fields, fields.size());
    if (!id) return;
    limit_change change{*id, {}};
    for (std::size_t i = 0; i < limit_count; ++i) {
        const std::string_view typed = fields[1 + i];
        // The slot stays nullopt, which apply_limit_changes takes as keeping the file's value.
        if (typed == "-") continue;
        change.values[i] = parse_quantity(typed, quantity_kind_of(limit_fields[i]));
        // A value that does not parse also leaves nullopt, so it must end the command here or it
        // would pass for a "-".
        if (!change.values[i]) {
            print_with_field("Bad value: ", typed);
            return;
        }
    }
    const std::optional<limit_result> result = apply_limit_changes(s, {change}, false);
    // An empty result has already printed its reason. The outcome is shown even when the limits
    // were these before.
    if (result) print_limit_result(*result, true, false, false);
}

constexpr command rows[] = {
    field_command("limit", "limit <id> <bsoft> <bhard> <isoft> <ihard> - set an id's four limits",
                  5, 5, give_limits,
                  "Gives <id> its block soft and hard limits (1 KiB blocks, or K, M, G, T, P)\n"
                  "and inode soft and hard limits (or k, m) in one write, adding its entry as\n"
                  "set does when it has none; \"-\" keeps a limit as it is. Nothing is written\n"
                  "unless every value is good.\n"),
};

}  // namespace

std::span<const command> limit_commands() { return rows; }

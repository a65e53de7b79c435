// The one way that the commands which follow the tree (ph, find, dump, set, check, rebuild)
// open the quota file: its size, its header and its base information, each read only when
// it lies inside the file. open_tree prints nothing; what went wrong comes back as a record,
// and print_open_failure says it in the commands' words.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "command_args.hpp"
#include "quota_layout.hpp"
#include "quota_source.hpp"
#include "quota_tree.hpp"

// What the command takes from the header, besides what was typed.
enum class header_use : std::uint8_t {
    // find, dump, set: the version, read only when none was typed; the header must then name
    // a known quota type and version.
    version_unless_typed,
    // check: read in any case, since it checks it too; after the base information when the
    // version was typed. Its version must be known when none was typed; its magic need not
    // be, as check reports it.
    checked,
    // rebuild: read first in any case; the magic and the version that were not typed come from
    // it, and both must be known.
    type_and_version,
};

struct tree_open_request {
    const entry_layout* layout = nullptr;  // the version as typed; nullptr: the header's
    const quota_type* type = nullptr;  // the quota type as typed (rebuild); nullptr: the header's
    header_use header = header_use::version_unless_typed;
};

// Which step failed, and with what.
enum class open_step : std::uint8_t { none, size, header, base_info, unknown_header };
struct tree_open_failure {
    open_step step = open_step::none;
    int error = 0;          // for size, header and base_info: the errno
    quota_header header{};  // for unknown_header: what the header holds
};

struct opened_tree {
    tree_file file{};
    std::optional<quota_header> header;  // when it was read
    base_info info{};
    std::uint32_t magic = 0;    // the typed quota type's, or else the header's (0: unread)
    std::int64_t size = 0;      // of the file, in bytes (a partial last block included)
    tree_open_failure failure;  // step none: the open succeeded

    bool ok() const { return failure.step == open_step::none; }
};

// Opens the tree of the file in `source`.
opened_tree open_tree(quota_source& source, const tree_open_request& request);

// The file's size, or nullopt with the errno in `error`.
std::optional<std::int64_t> file_size(quota_source& source, int& error);
// The header when it lies inside `size` bytes, or nullopt with the errno in `error`.
std::optional<quota_header> read_header(quota_source& source, std::int64_t size, int& error);

// The id typed as fields[0] of find and set, in the signed form of version 0's text too when
// the entries read are version 0: the version typed at `version_at`, else the header's, read
// quietly. A version typed badly, or a header that can't be read or names another version,
// leaves the signed form refused as it always was ("Bad id: -2").
std::optional<std::uint32_t> parse_entry_id(quota_source& source, field_list fields,
                                            std::size_t version_at);

// The line for a failure of open_tree, in the words of the source that failed; `hint` says what to
// type for an unknown header.
void print_open_failure(const quota_source& source, const tree_open_failure& failure,
                        std::string_view hint);

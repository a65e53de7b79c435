// Quantities as a person types and reads them: space in K, M, G, T and P (powers of 1024
// bytes), inode counts in k and m (powers of 1000), durations in d, h, m and s, and times as
// ISO 8601 dates. A raw number is always taken as it stands, in the field's own unit. Every
// text printed here reads back, through the parser beside it, as the very same number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quota_layout.hpp"

// What a field of an entry counts, and so which units it takes.
enum class quantity_kind : std::uint8_t {
    id,          // no unit
    kib_blocks,  // the block limits: 1 KiB blocks; K to P convert to them
    bytes,       // the space in use: bytes; K to P convert to them
    inodes,      // the inode limits and count: k and m
    time,        // the grace times: seconds since the epoch, or an ISO 8601 date
};

// The kind of an entry field (the id's for entry_id_name's slot).
quantity_kind quantity_kind_of(std::uint64_t quota_entry::*slot);

// A typed quantity of `kind`: a raw number (decimal, or as strtoull reads it with base 0), or
// whole units as above. nullopt for anything else: a unit that the kind takes none of, a
// fraction, a sign, a value past 64 bits, a space in KiB that is not a whole number of KiB.
std::optional<std::uint64_t> parse_quantity(std::string_view text, quantity_kind kind);

// A duration: seconds, or one or more of "7d", "12h", "90m", "30s" one after another
// ("1d12h"). nullopt past 64 bits or for anything else.
std::optional<std::uint64_t> parse_duration(std::string_view text);

// An ISO 8601 date or time: "2027-01-10", "2027-01-10T08:30", "2027-01-10T08:30:15", each
// with "Z" or an offset ("+02:00", "-0500") or none (UTC), as seconds since the epoch.
// nullopt for a date before 1970 or anything else.
std::optional<std::uint64_t> parse_iso_time(std::string_view text);

// The space of `bytes` in the largest unit that holds it whole ("19K", "3G"); raw below 1K
// and where no unit divides it.
std::string format_bytes(std::uint64_t bytes);
// The same for a number of 1 KiB blocks ("4096" blocks prints "4M").
std::string format_kib(std::uint64_t kib);
// An inode count in k or m where one holds it whole ("2k", "5m"); raw otherwise.
std::string format_inodes(std::uint64_t count);
// A duration in the largest of d, h, m, s that holds it whole, each unit once from the
// largest down ("3d", "1d12h", "90s" prints "1m30s"); "0s" for 0.
std::string format_duration(std::uint64_t seconds);
// A time as "2027-01-10T08:30:15Z".
std::string format_iso_time(std::uint64_t seconds);

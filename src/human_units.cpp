// The human units. Each parser takes the whole text or nothing, and checks every product
// and sum against 64 bits before it makes it.
#include "human_units.hpp"

#include <array>
#include <ctime>

#include "command_args.hpp"

namespace {

// One row of a unit table: a letter and how many of the table's base units it stands for. The
// parsers find a row by its letter and multiply by the factor; the formatters divide by the factor
// and append the letter. The order of the rows carries meaning: format_in_units walks a table from
// its end and needs the largest factor last, while the two duration functions walk forwards and
// need it first.
struct unit {
    char letter;
    std::uint64_t factor;
};

constexpr std::uint64_t kib = 1024;
constexpr std::array<unit, 5> space_units{{{'K', kib},
                                           {'M', kib * kib},
                                           {'G', kib * kib * kib},
                                           {'T', kib * kib * kib * kib},
                                           {'P', kib * kib * kib * kib * kib}}};
// Letters match by exact case, so "2k" is 2000 inodes, while "2K" is a space only.
constexpr std::array<unit, 2> inode_units{{{'k', 1000}, {'m', 1000 * 1000}}};
constexpr std::array<unit, 4> duration_units{{{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}};

// The builtin returns true on overflow, hence the negation. The factors come in by value, so `out`
// may be the same variable as one of them, as in take_digits.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// Decimal digits at the start of `text`, moved past: nullopt when there are none or they
// pass 64 bits.
std::optional<std::uint64_t> take_digits(std::string_view& text) {
    std::size_t n = 0;
    std::uint64_t v = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        // The product is tested before the digit is added, so an overflow in either step ends the
        // parse with `text` not yet moved.
        if (!multiply(v, 10, v) || __builtin_add_overflow(v, std::uint64_t(text[n] - '0'), &v))
            return std::nullopt;
        ++n;
    }
    if (n == 0) return std::nullopt;
    text.remove_prefix(n);
    return v;
}

template <std::size_t N>
const unit* find_unit(const std::array<unit, N>& units, char letter) {
    for (const unit& u : units)
        if (u.letter == letter) return &u;
    // Null tells the caller that the letter belongs to another kind or to none.
    return nullptr;
}

// Digits and one unit letter of `units`: the value in the units' base.
template <std::size_t N>
std::optional<std::uint64_t> parse_with_unit(std::string_view text,
                                             const std::array<unit, N>& units) {
    std::string_view rest = text;
    const std::optional<std::uint64_t> digits = take_digits(rest);
    // Exactly one character must follow the digits: "3" and "3GB" both stop here, "3G" goes on.
    if (!digits || rest.size() != 1) return std::nullopt;
    const unit* u = find_unit(units, rest[0]);
    std::uint64_t v = 0;
    if (u == nullptr || !multiply(*digits, u->factor, v)) return std::nullopt;
    return v;
}

// A raw number as the other commands read one.
std::optional<std::uint64_t> parse_raw(std::string_view text) {
    return parse_unsigned_number(text);
}

// Tries the units from the largest down and takes the first that divides the value without a
// remainder. `base` is the size of what `value` counts, in the table's own base: with base 1024,
// 4096 blocks are no whole number of P, T or G, but M has become 1024, so the text is "4M".
template <std::size_t N>
std::string format_in_units(std::uint64_t value, std::uint64_t base,
                            const std::array<unit, N>& units) {
    // The test comes before the decrement, so the unsigned index stops after 0 instead of
    // wrapping.
    for (std::size_t i = N; i-- > 0;) {
        const std::uint64_t factor = units[i].factor / base;
        // Zero is a multiple of every factor and would print as "0P" without its own test; a
        // factor of 0, from a unit smaller than the base, must not reach the remainder.
        if (factor != 0 && value != 0 && value % factor == 0)
            return std::to_string(value / factor) + units[i].letter;
    }
    return std::to_string(value);
}

// Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    // Division truncates towards zero, so a negative year is lowered by 399 first to round down to
    // its 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days. For 1970-01-01 the year becomes 1969, era 4, year 369 of it and day
    // 306 of that: 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table. February has 29 days in 2000 but 28 in 1900.
unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Exactly `width` digits at the start of `text`, moved past.
std::optional<unsigned> take_fixed(std::string_view& text, std::size_t width) {
    if (text.size() < width) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // The widths asked for here are 2 and 4, so the value stays far within an unsigned.
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    text.remove_prefix(width);
    return v;
}

bool take_char(std::string_view& text, char c) {
    if (text.empty() || text[0] != c) return false;
    text.remove_prefix(1);
    return true;
}

// "Z", "+02:00", "+0200", "-05" or nothing: the offset east of UTC in seconds.
std::optional<std::int64_t> take_zone(std::string_view& text) {
    // Nothing may follow the "Z"; a text that is empty from the start counts as UTC as well.
    if (text.empty() || take_char(text, 'Z')) return text.empty() ? std::optional<std::int64_t>(0)
                                                                  : std::nullopt;
    const char sign = text[0];
    if (sign != '+' && sign != '-') return std::nullopt;
    text.remove_prefix(1);
    const std::optional<unsigned> hours = take_fixed(text, 2);
    if (!hours) return std::nullopt;
    unsigned minutes = 0;
    if (!text.empty()) {
        // The result is ignored because the colon is optional, but once it is there two digits
        // must follow: "+02:" fails.
        take_char(text, ':');
        const std::optional<unsigned> m = take_fixed(text, 2);
        if (!m) return std::nullopt;
        minutes = *m;
    }
    if (!text.empty() || *hours > 23 || minutes > 59) return std::nullopt;
    const std::int64_t offset = std::int64_t(*hours) * 3600 + std::int64_t(minutes) * 60;
    // "+02:00" gives 7200 and "-0500" gives -18000; parse_iso_time subtracts this to get to UTC.
    return sign == '+' ? offset : -offset;
}

}  // namespace

quantity_kind quantity_kind_of(std::uint64_t quota_entry::*slot) {
    if (slot == &quota_entry::block_hard_limit || slot == &quota_entry::block_soft_limit)
        return quantity_kind::kib_blocks;
    if (slot == &quota_entry::space_in_use) return quantity_kind::bytes;
    if (slot == &quota_entry::inode_hard_limit || slot == &quota_entry::inode_soft_limit ||
        slot == &quota_entry::inodes_in_use)
        return quantity_kind::inodes;
    if (slot == &quota_entry::block_time_limit || slot == &quota_entry::inode_time_limit)
        return quantity_kind::time;
    // Any field not named above gets the kind that takes no unit.
    return quantity_kind::id;
}

std::optional<std::uint64_t> parse_quantity(std::string_view text, quantity_kind kind) {
    // The raw reading comes first, so "4096" for a block limit means 4096 blocks, not bytes, and
    // "2027" for a time means seconds, not a year.
    if (const std::optional<std::uint64_t> raw = parse_raw(text)) return raw;
    switch (kind) {
        case quantity_kind::id: return std::nullopt;
        case quantity_kind::bytes: return parse_with_unit(text, space_units);
        case quantity_kind::kib_blocks: {
            const std::optional<std::uint64_t> bytes = parse_with_unit(text, space_units);
            if (!bytes) return std::nullopt;
            // "4M" is 4194304 bytes and so 4096 blocks.
            return *bytes / kib;  // every unit is whole KiB
        }
        case quantity_kind::inodes: return parse_with_unit(text, inode_units);
        case quantity_kind::time: return parse_iso_time(text);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_duration(std::string_view text) {
    if (const std::optional<std::uint64_t> raw = parse_raw(text)) return raw;
    // Without this the loop would not run and an empty text would pass as 0.
    if (text.empty()) return std::nullopt;
    std::uint64_t total = 0;
    std::size_t next_unit = 0;  // each unit once, from the largest down
    while (!text.empty()) {
        const std::optional<std::uint64_t> digits = take_digits(text);
        // Digits at the end without a letter are refused once units are in use: "1d12" fails.
        if (!digits || text.empty()) return std::nullopt;
        // The search starts after the last unit used, so a repeated or larger unit is not found:
        // "12h1d" fails, while "1d12h" gives 86400 + 43200 = 129600. Units may be left out, and a
        // count may exceed the next unit, as in "90m".
        std::size_t i = next_unit;
        while (i < duration_units.size() && duration_units[i].letter != text[0]) ++i;
        if (i == duration_units.size()) return std::nullopt;
        text.remove_prefix(1);
        next_unit = i + 1;
        std::uint64_t part = 0;
        if (!multiply(*digits, duration_units[i].factor, part) ||
            __builtin_add_overflow(total, part, &total))
            return std::nullopt;
    }
    return total;
}

std::optional<std::uint64_t> parse_iso_time(std::string_view text) {
    const std::optional<unsigned> year = take_fixed(text, 4);
    if (!year || !take_char(text, '-')) return std::nullopt;
    const std::optional<unsigned> month = take_fixed(text, 2);
    if (!month || !take_char(text, '-')) return std::nullopt;
    const std::optional<unsigned> day = take_fixed(text, 2);
    // The month is checked before days_in_month uses it as an index, so the order of these tests
    // matters.
    if (!day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
        return std::nullopt;
    unsigned hour = 0, minute = 0, second = 0;
    // Without a "T" the time is midnight. After it, hours and minutes are required and seconds are
    // optional.
    if (take_char(text, 'T')) {
        const std::optional<unsigned> h = take_fixed(text, 2);
        if (!h || !take_char(text, ':')) return std::nullopt;
        const std::optional<unsigned> m = take_fixed(text, 2);
        if (!m) return std::nullopt;
        hour = *h;
        minute = *m;
        if (take_char(text, ':')) {
            const std::optional<unsigned> s = take_fixed(text, 2);
            if (!s) return std::nullopt;
            second = *s;
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    }
    const std::optional<std::int64_t> zone = take_zone(text);
    if (!zone) return std::nullopt;
    // The sum is signed, so a time before the epoch shows as negative: "1970-01-01T00:30+01:00" is
    // 1800 - 3600 = -1800 and is refused below.
    const std::int64_t t = days_from_civil(*year, *month, *day) * 86400 + hour * 3600 +
                           minute * 60 + second - *zone;
    if (t < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t);
}

std::string format_bytes(std::uint64_t bytes) { return format_in_units(bytes, 1, space_units); }

std::string format_kib(std::uint64_t kib_count) {
    return format_in_units(kib_count, kib, space_units);
}

std::string format_inodes(std::uint64_t count) { return format_in_units(count, 1, inode_units); }

std::string format_duration(std::uint64_t seconds) {
    // Every unit would be skipped for 0, leaving an empty text that parse_duration refuses.
    if (seconds == 0) return "0s";
    std::string out;
    for (const unit& u : duration_units) {
        // Skipping a unit larger than what is left keeps parts such as "0h" out: 90061 gives
        // "1d1h1m1s", and 259200 stops adding after "3d".
        if (seconds < u.factor) continue;
        out += std::to_string(seconds / u.factor) + u.letter;
        seconds %= u.factor;
    }
    return out;
}

std::string format_iso_time(std::uint64_t seconds) {
    // Past what gmtime can hold the number stands as it is, which reads back the same.
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The limit is the last second of the year 9999; a later year would need five digits, and
    // parse_iso_time reads four. The test stands before the gmtime_r call, so larger values never
    // reach it.
    if (seconds > 253402300799ULL || gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
    char text[32];
    // gmtime_r fills in UTC, which makes the literal "Z" true. The text takes 20 characters and
    // its terminator.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The sink of the run, chosen once from the table of formats.
#include "record_sink.hpp"

namespace {

struct format_row {
    output_format format;
    std::unique_ptr<record_sink> (*make)();
};
// Holds makers, not sinks, so a row costs nothing until its format is chosen.
constexpr format_row formats[] = {
    {output_format::text, make_text_sink},
    {output_format::json_lines, make_json_lines_sink},
};

// Returns the pointer itself by reference so that choose_output_format can replace the sink; the
// text sink is made on the first call.
std::unique_ptr<record_sink>& chosen() {
    static std::unique_ptr<record_sink> sink = make_text_sink();
    return sink;
}

}  // namespace

record_sink& records() { return *chosen(); }

// Passes on only the sides that the kind has: no_entry gives just `held`, no_inodes just `entry`.
void record_sink::put_difference(const usage_difference& d) {
    switch (d.kind) {
        case usage_difference_kind::other_usage:
            usage_differs(d.id, d.entry, d.held);
            return;
        case usage_difference_kind::no_entry:
            usage_missing(d.id, d.held);
            return;
        case usage_difference_kind::no_inodes:
            usage_without_inodes(d.id, d.entry);
            return;
    }
}

// The assignment destroys the previous sink, so a reference from an earlier records() must not be
// kept across this call. A format without a row leaves the sink unchanged.
void choose_output_format(output_format format) {
    for (const format_row& row : formats)
        if (row.format == format) chosen() = row.make();
}

// convert: a plan first, as repair makes one: the entries that rebuild keeps go, converted, to
// a writer that writes nothing, which meets every value that the new version cannot hold.
// Only when none is left unanswered is the new file made, as rebuild makes it, from the
// entries read again (the data blocks of an ascending walk, or each entry at its place).
#include "convert_command.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "output.hpp"
#include "quota_rebuild.hpp"
#include "rebuild_pipeline.hpp"
#include "record_sink.hpp"

namespace {

constexpr std::string_view clamp_word = "clamp";
constexpr const char* nothing_written = "nothing was written";
// A header that names no known type or version: rebuild, told them, makes a file to convert.
constexpr std::string_view convert_hint = "rebuild it first, naming the quota type and the version";

struct convert_request {
    const entry_layout* to;
    bool clamp;
};

std::optional<convert_request> parse_convert_fields(field_list fields) {
    const version_choice version = parse_version_field(fields, 1);
    if (!version.good) return std::nullopt;
    if (fields.size() > 2 && fields[2] != clamp_word) {
        print_with_field("Bad option: ", fields[2]);
        return std::nullopt;
    }
    return convert_request{version.layout, fields.size() > 2};
}

// What convert writes: the data blocks of an ascending walk, or the entries sorted by id;
// and the values, in the order written, that the new version cannot hold.
struct conversion_plan {
    first_look look;
    std::vector<entry_position> sorted;  // when the walk gave the writer less than all
    rebuild_selection kept;
    std::vector<misfit> misfits;
};

void report_write_error(int err) {
    std::printf("Can't write the new file: %s; %s\n", std::strerror(err), nothing_written);
    note_command_failed();
}

// The plan, from the entries as rebuild keeps them, each converted by a writer into a sink
// that keeps nothing. False after saying why it could not be made.
bool plan_conversion(const rebuild_source& source, const new_file_header& header,
                     conversion_plan& plan) {
    counting_sink sink;
    entry_converter converter{source.file.entries, {}};
    auto counter = std::make_unique<quota_tree_writer>(header, sink, &converter);
    plan.look = look_at_entries(source, *counter, {true, true});
    if (plan.look.wrote_all()) {
        plan.kept = streamed_selection(plan.look);
        if (plan.look.streamed.write_error != 0) {
            report_write_error(plan.look.streamed.write_error);
            return false;
        }
        plan.misfits = std::move(converter.misfits);
        return true;
    }
    plan.look.streamed.blocks = {};
    plan.sorted = select_sorted_entries(source, plan.look, plan.kept);
    converter.misfits.clear();
    counter = std::make_unique<quota_tree_writer>(header, sink, &converter);
    if (!write_rebuilt_file(source.file, plan.sorted, *counter,
                            open_file_io(*source.file.source))) {
        std::printf("%s\n", nothing_written);
        note_command_failed();
        return false;
    }
    plan.misfits = std::move(converter.misfits);
    return true;
}

// Writes the plan's entries into the new file, converted: false after printing the start of
// the line that says why it stopped.
bool write_converted(const rebuild_source& source, const new_file_header& header,
                     const conversion_plan& plan, int out, std::vector<misfit>& clamped,
                     std::uint32_t& blocks) {
    const std::unique_ptr<block_sink> sink = make_new_file_sink(out);
    entry_converter converter{source.file.entries, {}};
    const auto writer = std::make_unique<quota_tree_writer>(header, *sink, &converter);
    const bool written = plan.look.wrote_all()
                             ? write_listed_blocks(source.file, plan.look.streamed.blocks, *writer,
                                                   open_file_io(*source.file.source))
                             : write_rebuilt_file(source.file, plan.sorted, *writer,
                                                  open_file_io(*source.file.source));
    if (!written) return false;
    // The values read again are those planned, or the file changed under the plan.
    if (converter.misfits.size() != plan.misfits.size()) {
        std::printf("The values that do not fit changed while the file was read; ");
        return false;
    }
    clamped = std::move(converter.misfits);
    blocks = writer->blocks();
    return true;
}

std::string_view field_name(const misfit& m) { return entry_field_display_name(m.field); }

void print_misfit(const misfit& m, const entry_layout& to) {
    const std::string_view name = field_name(m);
    std::printf("id %u %.*s %llu does not fit a version %u entry\n", static_cast<unsigned>(m.id),
                static_cast<int>(name.size()), name.data(),
                static_cast<unsigned long long>(m.value), static_cast<unsigned>(to.version));
}

// The refusal: each value that does not fit, then what would take them.
void refuse_misfits(const std::vector<misfit>& misfits, const entry_layout& to) {
    for (const misfit& m : misfits) print_misfit(m, to);
    std::printf("%s; %s (convert <path> %u clamp stores the largest value each field holds)\n",
                count_of(misfits.size(), "value does not fit", "values do not fit").c_str(),
                nothing_written, static_cast<unsigned>(to.version));
    note_command_failed();
}

void print_clamped(const std::vector<misfit>& clamped) {
    record_sink& out = records();
    for (const misfit& m : clamped) out.clamped(m, field_name(m));
}

constexpr command rows[] = {
    field_command("convert", "convert <path> <0|1> [clamp] - write a copy in the other version", 2,
                  3, convert_file,
                  "Writes the entries that rebuild would keep into a new quota file at <path>,\n"
                  "which must not exist, with entries of the version given, the other one than\n"
                  "the open file's. Values too large for a version 0 entry refuse it unless\n"
                  "clamp is given, which stores the largest value the field holds.\n"),
};

}  // namespace

std::span<const command> convert_commands() { return rows; }

void convert_file(session& s, field_list fields) {
    const std::optional<convert_request> request = parse_convert_fields(fields);
    if (!request) return;
    // The source as its header says it is: its quota type and its version.
    const std::optional<rebuild_source> source =
        open_rebuild_source(s.source, fields.first(1), "convert", convert_hint);
    if (!source) return;
    const entry_layout& from = *source->file.entries;
    const entry_layout& to = *request->to;
    if (from.version == to.version) {
        std::printf("The file is version %u already; %s\n", static_cast<unsigned>(to.version),
                    nothing_written);
        note_command_failed();
        return;
    }
    new_file_header header = source->header;
    header.entries = &to;
    conversion_plan plan;
    if (!plan_conversion(*source, header, plan)) return;
    if (!plan.misfits.empty() && !request->clamp) return refuse_misfits(plan.misfits, to);

    const std::string path(fields[0]);
    std::vector<misfit> clamped;
    std::uint32_t blocks = 0;
    if (!make_new_file(path, [&](int out) {
            return write_converted(*source, header, plan, out, clamped, blocks);
        }))
        return;
    print_clamped(clamped);
    const std::uint64_t unreadable = report_unreadable_blocks(s.source, plan.kept);
    records().converted(path, to.version,
                        {plan.kept, blocks, unreadable, left_out_effect(plan.kept)});
}

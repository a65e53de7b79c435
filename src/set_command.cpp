// set. Every field is checked, in the order typed, before anything is read; the entry is
// found as find finds it, and only the bytes of the one field (and, when the entry would
// otherwise read as free, of its inode time) are written, in one write.
#include "set_command.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "command_table.hpp"
#include "io_reports.hpp"
#include "interrupts.hpp"
#include "output.hpp"
#include "quota_check.hpp"
#include "quota_slots.hpp"
#include "quota_source.hpp"
#include "record_sink.hpp"
#include "set_insert.hpp"
#include "step_text.hpp"
#include "tree_open.hpp"

namespace {

const entry_field_name* find_settable_field(std::string_view name) {
    for (const entry_field_name& f : settable_entry_fields)
        if (f.name == name) return &f;
    return nullptr;
}

void report_bad_field(std::string_view field) {
    print_with_field("Bad field: ", field);
    print_text("Fields:");
    for (const entry_field_name& f : settable_entry_fields) {
        print_text(" ");
        print_text(f.name);
    }
    print_text("\n");
}

constexpr bool fits_width(std::uint64_t value, std::size_t width) {
    return width >= 8 || value >> (8 * width) == 0;
}

// What set was asked, once every field has been checked.
struct set_request {
    std::uint32_t id;
    const entry_field_name* name;
    std::uint64_t value;
    std::string_view value_field;  // as typed, for "Bad value: "
    const entry_layout* layout;    // nullptr: the header's
};

std::optional<set_request> parse_set_fields(quota_source& source, field_list fields) {
    const std::optional<std::uint32_t> id = parse_entry_id(source, fields, 3);
    if (!id) return std::nullopt;
    const entry_field_name* name = find_settable_field(fields[1]);
    if (name == nullptr) {
        report_bad_field(fields[1]);
        return std::nullopt;
    }
    const std::optional<std::uint64_t> value = parse_unsigned_number(fields[2]);
    if (!value) {
        print_with_field("Bad value: ", fields[2]);
        return std::nullopt;
    }
    const version_choice version = parse_version_field(fields, 3);
    if (!version.good) return std::nullopt;
    return set_request{*id, name, *value, fields[2], version.layout};
}

// Whether the value fits the field in entries of `layout`; says so when it does not.
bool value_fits(const set_request& request, const entry_layout& layout) {
    if (fits_width(request.value, entry_field_of(layout, request.name->slot).width)) return true;
    print_with_field("Bad value: ", request.value_field);
    return false;
}

// The data block as it will be after set, and the part of it to write.
struct entry_change {
    block_bytes block;
    std::size_t begin, end;  // inside the block
    bool keeps_entry;        // the inode time became 1 so that the entry does not read as free
};

entry_change change_entry(const block_bytes& block, const entry_layout& layout, std::size_t slot,
                          const layout_field<quota_entry>& field, std::uint64_t value) {
    entry_change c{block, 0, 0, false};
    const std::size_t start = entry_offset(layout, slot);
    store_le(c.block.data() + start + field.offset, field.width, value);
    c.begin = start + field.offset;
    c.end = c.begin + field.width;
    c.keeps_entry = keep_entry_from_reading_as_free(c.block, layout, slot);
    if (c.keeps_entry) {
        const layout_field<quota_entry>& itime =
            entry_field_of(layout, &quota_entry::inode_time_limit);
        c.begin = std::min(c.begin, start + itime.offset);
        c.end = std::max(c.end, start + itime.offset + itime.width);
    }
    return c;
}

// Hands the change to the sink: `new_slot` when set added the entry.
void report_change(const set_request& request, const entry_layout& layout,
                   const entry_place& place, const quota_entry& before,
                   const entry_change& change, std::optional<std::size_t> new_slot) {
    records().field_change({request.id, request.name->name,
                            entry_field_of(layout, request.name->slot), layout, place, before,
                            change.block, change.keeps_entry, new_slot});
}

// Writes the bytes at `position` whole: through the rewriter when the file grows, in place
// otherwise. 0, or an error number.
int write_whole(quota_source& source, bool grows, const unsigned char* bytes, std::size_t size,
                std::int64_t position) {
    if (grows) return source.rewrite_at(bytes, size, position);
    const io_result r = write_at(source, bytes, size, position);
    return r.error != 0 ? r.error : r.done != size ? ENOSPC : 0;
}

// The blocks of an insertion, then the base information with its new "Blocks" and list heads.
// Returns 0, or the error after printing the start of the line that names what failed.
int write_insertion_bytes(quota_source& source, const entry_insertion& insertion, bool grows) {
    for (const entry_insertion::block_write& w : insertion.blocks) {
        if (const int err = write_whole(source, grows, w.bytes.data(), w.bytes.size(),
                                        file_block_position(w.block))) {
            std::printf("Can't write block %u: %s; ", static_cast<unsigned>(w.block),
                        source.error_text(err));
            return err;
        }
    }
    base_info_bytes info;
    encode_base_info(insertion.info, info);
    if (const int err = write_whole(source, grows, info.data(), info.size(), base_info_position)) {
        std::printf("Can't write base info: %s; ", source.error_text(err));
        return err;
    }
    return 0;
}

// Writes an insertion with the signals that end a session held: under -t, a file that grows
// gets its new blocks through the rewriter. Returns false after saying what failed.
bool write_insertion(quota_source& source, const entry_insertion& insertion,
                     std::int64_t file_size) {
    std::int64_t end = file_size;
    for (const entry_insertion::block_write& w : insertion.blocks)
        end = std::max(end, file_block_position(w.block, block_size));
    const bool grows = end > file_size;
    if (grows) {
        if (const int err = source.reserve_rewrite(end, {})) {
            std::printf("Can't add the entry: %s; nothing was written\n", source.error_text(err));
            note_command_failed();
            return false;
        }
    }
    const interrupts_held held;
    int err = write_insertion_bytes(source, insertion, grows);
    if (grows && err == 0) {
        err = source.finish_rewrite(end);
        if (err != 0) std::printf("Can't write the file: %s; ", source.error_text(err));
    } else if (grows) {
        source.abandon_rewrite();
    }
    if (err == 0) return true;
    print_text("the new entry is only partly written: check the file\n");
    note_command_failed();
    return false;
}

// Adds the id's entry where find stopped at a word of 0, and shows it.
void add_entry(const set_request& request, const opened_tree& opened, const lookup& found) {
    const tree_file& file = opened.file;
    quota_source& source = *file.source;
    const entry_layout& layout = *file.entries;
    const layout_field<quota_entry>& field = entry_field_of(layout, request.name->slot);
    const entry_insertion insertion =
        plan_entry_insertion(check_input_of(opened), found, request.id, field, request.value);
    if (!insertion.refusal.empty()) {
        std::printf("Can't add an entry for id %u: %s; nothing was written\n",
                    static_cast<unsigned>(request.id), insertion.refusal.c_str());
        note_command_failed();
        return;
    }
    int size_error = 0;
    const std::optional<std::int64_t> size = file_size(source, size_error);
    if (!size) {
        std::printf("Can't get the file's size: %s\n", source.error_text(size_error));
        note_command_failed();
        return;
    }
    if (!write_insertion(source, insertion, *size)) return;
    const block_bytes& data = insertion.blocks.front().bytes;
    entry_change change{data, 0, 0, insertion.keeps_entry};
    const entry_place place{insertion.data_block, insertion.slot};
    report_change(request, layout, place, quota_entry{}, change, insertion.slot);
}

// A file opened read-only says so before anything is read, as ww and wl do.
bool is_writable(quota_source& source) {
    const unsigned char nothing = 0;
    const io_result probe = write_at(source, &nothing, 0, 0);
    if (probe.error == 0) return true;
    report_write(source, probe, 0);
    return false;
}

constexpr command rows[] = {
    field_command("set", "set <id> <field> <value> [0|1] - set one field of an id's entry", 3, 4,
                  set_field,
                  "Finds the entry of <id> as find does and writes <field> of it, whole, in one\n"
                  "write; nothing is written unless every field typed is good. An unknown field\n"
                  "name gets the list of names.\n"),
};

}  // namespace

std::span<const command> set_commands() { return rows; }

void set_field(session& s, field_list fields) {
    const std::optional<set_request> request = parse_set_fields(s.source, fields);
    if (!request) return;
    if (request->layout != nullptr && !value_fits(*request, *request->layout)) return;
    if (!is_writable(s.source)) return;
    const opened_tree opened =
        open_tree(s.source, {request->layout, nullptr, header_use::version_unless_typed});
    if (!opened.ok()) {
        print_open_failure(s.source, opened.failure, version_hint);
        return;
    }
    const tree_file& file = opened.file;
    const entry_layout& layout = *file.entries;
    if (request->layout == nullptr && !value_fits(*request, layout)) return;

    const auto cache = std::make_unique<lookup_cache>();
    const lookup found = find_entry(file, request->id, *cache);
    if (!found.entry) {
        const tree_step& stop = found.steps[found.step_count - 1];
        if (stop.level >= 0 && stop.verdict == reference_verdict::none) {
            add_entry(*request, opened, found);
            return;
        }
        print_text(step_line(stop, file));
        note_command_failed();
        return;
    }
    const entry_place& place = *found.entry;
    const layout_field<quota_entry>& field = entry_field_of(layout, request->name->slot);
    const quota_entry before = decode_entry(*found.data, layout, place.slot);
    const entry_change change =
        change_entry(*found.data, layout, place.slot, field, request->value);
    const std::size_t size = change.end - change.begin;
    const io_result r = write_at(s.source, change.block.data() + change.begin, size,
                                 file_block_position(place.block, change.begin));
    if (r.error != 0 || r.done < size) {
        report_write(s.source, r, size);
        return;
    }
    report_change(*request, layout, place, before, change, std::nullopt);
}

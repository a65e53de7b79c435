// ph, find and dump. They read only whole records that lie inside the file, through
// open_tree and the one walk of quota_tree, and never follow a block twice.
#include "tree_commands.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "command_table.hpp"
#include "json_records.hpp"
#include "output.hpp"
#include "quota_classify.hpp"
#include "quota_file.hpp"
#include "quota_format.hpp"
#include "quota_slots.hpp"
#include "tree_open.hpp"

namespace {

unsigned u(std::uint32_t v) { return static_cast<unsigned>(v); }

// The start of a step's line: where the word lies and what it names.
std::string step_start(const tree_step& step) {
    if (step.level < 0) return format_text("Level 0: block %u", u(step.target));
    if (step.verdict == reference_verdict::none)
        return format_text("Level %d: block %u word %u -> none", step.level, u(step.block),
                           u(step.word));
    return format_text("Level %d: block %u word %u -> block %u", step.level, u(step.block),
                       u(step.word), u(step.target));
}

// Why the walk goes no further at a step: "" when it does.
std::string step_trouble(const tree_step& step, const tree_file& file) {
    const block_use& earlier = step.earlier;
    switch (step.verdict) {
        case reference_verdict::good:
        case reference_verdict::none: return {};
        case reference_verdict::outside: return ": " + std::string(reference_trouble(step.verdict));
        case reference_verdict::past_blocks:
            return ": " + std::string(reference_trouble(step.verdict)) +
                   format_text(" (%u)", u(file.blocks));
        case reference_verdict::loop:
            return format_text(": a loop back to level %d", earlier.level);
        case reference_verdict::shared:
            if (earlier.level == data_block_level)
                return format_text(": reached before as a data block, from block %u word %u",
                                   u(earlier.from_block), u(earlier.from_word));
            return format_text(": reached before as a level %d tree block, from block %u word %u",
                               earlier.level, u(earlier.from_block), u(earlier.from_word));
        case reference_verdict::unreadable:
            return format_text(": can't read it: %s", quota_file_error_text(step.error));
        case reference_verdict::absent: return format_text(": id %u not present", u(step.id));
        case reference_verdict::names_data:
            if (earlier.from_block == 0) return ": a data block by its head and entries";
            return format_text(": a data block, named by block %u word %u", u(earlier.from_block),
                               u(earlier.from_word));
        case reference_verdict::names_tree:
            if (earlier.level == step.level + 1) {
                const std::uint64_t span = std::uint64_t{1} << (8 * (tree_depth - earlier.level));
                return format_text(
                    ": the level %d tree block of ids %u to %llu, named by block %u word %u",
                    earlier.level, u(step.other_id),
                    static_cast<unsigned long long>(step.other_id + span - 1),
                    u(earlier.from_block), u(earlier.from_word));
            }
            if (earlier.from_block == 0)
                return format_text(": a level %d tree block by its words", earlier.level);
            return format_text(": a level %d tree block, named by block %u word %u", earlier.level,
                               u(earlier.from_block), u(earlier.from_word));
    }
    return {};
}

// A block that can't be read leaves the command unfinished, and a script's status says so.
void note_if_unreadable(const tree_step& step) {
    if (step.verdict == reference_verdict::unreadable) note_command_failed();
}

void print_entry_fields(const lookup& found, const entry_layout& layout) {
    const entry_place& place = *found.entry;
    const std::size_t start = entry_offset(layout, place.slot);
    std::printf("Entry: block %u slot %zu byte %zu\n", u(place.block), place.slot, start);
    const quota_entry e = decode_entry(*found.data, layout, place.slot);
    char line[entry_line_capacity + converter_slack];
    print_text({line, static_cast<std::size_t>(put_entry_line(line, e, layout) - line)});
    for (const layout_field<quota_entry>& f : layout.fields) {
        const std::string_view name = entry_field_display_name(f.slot);
        std::printf("Field %.*s at byte %zu (%zu bytes): %llu\n", static_cast<int>(name.size()),
                    name.data(), start + f.offset, f.width,
                    static_cast<unsigned long long>(e.*f.slot));
    }
}

// The step's members under -j: where the word lies (level -1, block 0 and word 0 for the
// root's reference, which no word holds), the block it names, its verdict, and why the walk
// goes no further there when it does not.
void add_step_members(json_object& object, const tree_step& step, const tree_file& file) {
    object.signed_number("level", step.level)
        .number("block", step.block)
        .number("word", step.word)
        .number("reference", step.target)
        .text("verdict", verdict_name(step.verdict));
    const std::string trouble = step_trouble(step, file);
    if (!trouble.empty()) object.text("why", std::string_view(trouble).substr(2));  // past ": "
}

void print_step_json(const tree_step& step, const tree_file& file) {
    json_object object("step");
    add_step_members(object, step, file);
    object.end();
}

void print_entry_fields_json(const lookup& found, const entry_layout& layout) {
    const entry_place& place = *found.entry;
    const std::size_t start = entry_offset(layout, place.slot);
    const quota_entry e = decode_entry(*found.data, layout, place.slot);
    json_object object("entry");
    object.number("block", place.block).number("slot", place.slot).number("byte", start);
    object.open_array("fields");
    for (const layout_field<quota_entry>& f : layout.fields)
        object.open_element()
            .text("name", entry_field_display_name(f.slot))
            .number("byte", start + f.offset)
            .number("width", f.width)
            .number("value", e.*f.slot)
            .close_element();
    object.close_array().end();
}

// What dump prints for the walk: each data block's entries when it is first reached, each
// level 3 word whose id its data block does not hold, each bad reference; then a count.
class entry_lister : public entry_visitor {
public:
    explicit entry_lister(const tree_file& file) : file_(file) {}

    // A block that can't be read is named once, at the first word that names it.
    void on_bad_reference(const tree_step& step) override {
        end_absent_run();
        ++skipped_;
        note_if_unreadable(step);
        if (step.verdict == reference_verdict::unreadable && !unreadable_.insert(step.target))
            return;
        append(step_line(step, file_));
    }

    void on_entry(const listed_entry& entry) override {
        end_absent_run();
        list_entry(entry);
    }

    // Consecutive words of one block whose data blocks hold none of their ids make one line.
    void on_absent(const tree_step& via) override {
        if (absent_.count != 0 && via.block == absent_.block &&
            via.word == absent_.word + absent_.count) {
            absent_.count += via.words;
            return;
        }
        end_absent_run();
        absent_ = {via.block, via.word, via.target, via.id, via.words};
    }

    // Returns false when some block could not be read.
    bool finish() {
        end_absent_run();
        std::string last = count_of(listed_, "entry", "entries") + " listed, " +
                           count_of(skipped_, "bad reference", "bad references") + " skipped";
        if (unreadable_.size() != 0)
            last += "; " + count_of(unreadable_.size(), "block", "blocks") + " could not be read";
        append(last + "\n");
        flush();
        return unreadable_.size() == 0;
    }

private:
    void end_absent_run() {
        if (absent_.count == 0) return;
        if (absent_.count == 1)
            append(format_text("id %u: referenced by block %u word %u but not present\n",
                               u(absent_.id), u(absent_.block), u(absent_.word)));
        else
            append(format_text("ids %u to %u: referenced by block %u words %u to %u but not present\n",
                               u(absent_.id), u(absent_.id + absent_.count - 1), u(absent_.block),
                               u(absent_.word), u(absent_.word + absent_.count - 1)));
        absent_.count = 0;
    }

    // "block 7 slot 2: " and the slot's line, " (misplaced)" before its end when the id's
    // own path through the tree does not lead to this block.
    void list_entry(const listed_entry& entry) {
        const entry_layout& layout = *file_.entries;
        const quota_entry e = decode_entry(entry.block, layout, entry.slot);
        make_room(entry_text_capacity);
        char* p = out_ + used_;
        p = put_text(p, "block ");
        p = put_unsigned_32(p, entry.via.target);
        p = put_text(p, " slot ");
        p = put_unsigned_32(p, static_cast<std::uint32_t>(entry.slot));
        p = put_text(p, ": ");
        p = put_entry_line(p, e, layout);
        if (!entry.placed) p = put_text(p - 1, " (misplaced)\n");
        used_ = static_cast<std::size_t>(p - out_);
        ++listed_;
    }

    void append(std::string_view text) {
        make_room(text.size());
        if (text.size() > sizeof out_) {
            print_text(text);
            return;
        }
        std::memcpy(out_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    void make_room(std::size_t size) {
        if (sizeof out_ - used_ < size) flush();
    }
    void flush() {
        print_text({out_, used_});
        used_ = 0;
    }

    static constexpr std::size_t entry_text_capacity =
        32 + entry_line_capacity + 16 + converter_slack;  // "block %u slot %u: ", " (misplaced)"
    const tree_file& file_;
    unsigned long long listed_ = 0, skipped_ = 0;
    block_set unreadable_;
    struct {
        std::uint32_t block, word, target, id, count;
    } absent_{};
    char out_[64 * 1024];
    std::size_t used_ = 0;
};

// dump under -j: the same walk, one object per entry, bad reference and absent id, then the
// counts.
class json_entry_lister : public entry_visitor {
public:
    explicit json_entry_lister(const tree_file& file) : file_(file) {}

    void on_bad_reference(const tree_step& step) override {
        ++skipped_;
        note_if_unreadable(step);
        json_object object("bad_reference");
        add_step_members(object, step, file_);
        object.end();
    }

    void on_entry(const listed_entry& entry) override {
        const quota_entry e = decode_entry(entry.block, *file_.entries, entry.slot);
        json_object object("entry");
        object.number("block", entry.via.target)
            .number("slot", entry.slot)
            .boolean("misplaced", !entry.placed);
        add_entry_members(object, e);
        object.end();
        ++listed_;
    }

    void on_absent(const tree_step& via) override {
        json_object("absent")
            .number("id", via.id)
            .number("block", via.block)
            .number("word", via.word)
            .number("reference", via.target)
            .end();
    }

    void finish() {
        json_object("summary").number("entries", listed_).number("bad_references", skipped_).end();
    }

private:
    const tree_file& file_;
    unsigned long long listed_ = 0, skipped_ = 0;
};

// The file as find and dump walk it, or nullopt after saying why it cannot be had.
std::optional<tree_file> open_for_walk(const entry_layout* typed) {
    const opened_tree opened = open_tree({typed, nullptr, header_use::version_unless_typed});
    if (opened.ok()) return opened.file;
    print_open_failure(opened.failure, version_hint);
    return std::nullopt;
}

constexpr command rows[] = {
    field_command("ph", "ph - print header: magic, quota type and version", 0, 0, print_header,
                  "Prints the magic with the quota type that it names, and the version with\n"
                  "the size of its entries.\n"),
    field_command("find", "find <id> [0|1] - walk the tree to an id's entry and show it", 1, 2,
                  find_id,
                  "Walks the tree from the root to the entry of <id>: a line for each level,\n"
                  "then each field of the entry with its byte, or why the walk stopped. The\n"
                  "version of the entries is the header's unless it is given.\n"),
    field_command("dump", "dump [0|1] - list every entry that the tree reaches", 0, 1, dump_entries,
                  "Lists every used slot of every data block that the tree reaches, each block\n"
                  "once, and every bad reference, which it skips; the last line counts both.\n"),
};

}  // namespace

std::span<const command> tree_commands() { return rows; }

std::string step_line(const tree_step& step, const tree_file& file) {
    return step_start(step) + step_trouble(step, file) + "\n";
}

namespace {

void print_header_json(const quota_header& header, const quota_type* type) {
    json_object object("header");
    object.number("magic", header.magic);
    if (type != nullptr)
        object.text("quota_type", type->name);
    else
        object.null("quota_type");
    object.number("version", header.version);
    if (const entry_layout* layout = find_entry_layout(header.version))
        object.number("entry_size", layout->size).number("per_block", layout->per_block);
    else
        object.null("entry_size").null("per_block");
    object.end();
}

}  // namespace

void print_header(field_list) {
    int error = 0;
    const std::optional<std::int64_t> size = file_size(error);
    if (!size) {
        print_open_failure({open_step::size, error, {}}, {});
        return;
    }
    const std::optional<quota_header> header = read_header(*size, error);
    if (!header) {
        print_open_failure({open_step::header, error, {}}, {});
        return;
    }
    const quota_type* type = find_quota_type(header->magic);
    if (json_output()) {
        print_header_json(*header, type);
        return;
    }
    std::printf("Magic: 0x%08x (%s)\n", static_cast<unsigned>(header->magic),
                type != nullptr ? std::string(type->name).c_str() : "unknown");
    if (const entry_layout* layout = find_entry_layout(header->version))
        std::printf("Version: %u (%zu-byte entries, %zu per block)\n", layout->version,
                    layout->size, layout->per_block);
    else
        std::printf("Version: %u (unknown)\n", static_cast<unsigned>(header->version));
}

void find_id(field_list fields) {
    const std::optional<std::uint32_t> id = parse_id_field(fields[0]);
    if (!id) return;
    const version_choice version = parse_version_field(fields, 1);
    if (!version.good) return;
    const std::optional<tree_file> file = open_for_walk(version.layout);
    if (!file) return;
    const auto cache = std::make_unique<lookup_cache>();
    const lookup found = find_entry(*file, *id, *cache);
    if (!found.entry) note_if_unreadable(found.steps[found.step_count - 1]);
    if (json_output()) {
        for (std::size_t i = 0; i < found.step_count; ++i) print_step_json(found.steps[i], *file);
        if (found.entry) print_entry_fields_json(found, *file->entries);
        return;
    }
    for (std::size_t i = 0; i < found.step_count; ++i) print_text(step_line(found.steps[i], *file));
    if (found.entry) print_entry_fields(found, *file->entries);
}

void dump_entries(field_list fields) {
    const version_choice version = parse_version_field(fields, 0);
    if (!version.good) return;
    const std::optional<tree_file> file = open_for_walk(version.layout);
    if (!file) return;
    if (json_output()) {
        json_entry_lister lister(*file);
        walk_entries(*file, lister);
        lister.finish();
        return;
    }
    const auto lister = std::make_unique<entry_lister>(*file);
    walk_entries(*file, *lister);
    lister->finish();  // a block that could not be read noted the failure already
}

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

// The start of a step's line: where the word lies and what it names.
void put_step_start(output_text& out, const tree_step& step) {
    if (step.level < 0) {
        out.text("Level 0: block ").number(step.target);
        return;
    }
    out.text("Level ").signed_number(step.level).text(": block ").number(step.block);
    out.text(" word ").number(step.word);
    if (step.verdict == reference_verdict::none)
        out.text(" -> none");
    else
        out.text(" -> block ").number(step.target);
}

// "block 3 word 7"
output_text& put_word_place(output_text& out, std::uint32_t block, std::uint32_t word) {
    return out.text("block ").number(block).text(" word ").number(word);
}

// Why the walk goes no further at a step: nothing when it does.
void put_step_trouble(output_text& out, const tree_step& step, const tree_file& file) {
    const block_use& earlier = step.earlier;
    switch (step.verdict) {
        case reference_verdict::good:
        case reference_verdict::none: return;
        case reference_verdict::outside:
            out.text(": ").text(reference_trouble(step.verdict));
            return;
        case reference_verdict::past_blocks:
            out.text(": ").text(reference_trouble(step.verdict));
            out.text(" (").number(file.blocks).text(")");
            return;
        case reference_verdict::loop:
            out.text(": a loop back to level ").signed_number(earlier.level);
            return;
        case reference_verdict::shared:
            out.text(": reached before as ");
            if (earlier.level == data_block_level)
                out.text("a data block");
            else
                out.text("a level ").signed_number(earlier.level).text(" tree block");
            put_word_place(out.text(", from "), earlier.from_block, earlier.from_word);
            return;
        case reference_verdict::unreadable:
            out.text(": can't read it: ").text(quota_file_error_text(step.error));
            return;
        case reference_verdict::absent:
            out.text(": id ").number(step.id).text(" not present");
            return;
        case reference_verdict::names_data:
            if (earlier.from_block == 0) {
                out.text(": a data block by its head and entries");
                return;
            }
            put_word_place(out.text(": a data block, named by "), earlier.from_block,
                           earlier.from_word);
            return;
        case reference_verdict::names_tree:
            if (earlier.level == step.level + 1) {
                const std::uint64_t span = std::uint64_t{1} << (8 * (tree_depth - earlier.level));
                out.text(": the level ").signed_number(earlier.level).text(" tree block of ids ");
                out.number(step.other_id).text(" to ").number(step.other_id + span - 1);
            } else {
                out.text(": a level ").signed_number(earlier.level).text(" tree block");
                if (earlier.from_block == 0) {
                    out.text(" by its words");
                    return;
                }
            }
            put_word_place(out.text(", named by "), earlier.from_block, earlier.from_word);
            return;
    }
}

void put_step_line(output_text& out, const tree_step& step, const tree_file& file) {
    put_step_start(out, step);
    put_step_trouble(out, step, file);
    out.text("\n");
}

// A block that can't be read leaves the command unfinished, and a script's status says so.
void note_if_unreadable(const tree_step& step) {
    if (step.verdict == reference_verdict::unreadable) note_command_failed();
}

void put_entry_fields(output_text& out, const lookup& found, const entry_layout& layout) {
    const entry_place& place = *found.entry;
    const std::size_t start = entry_offset(layout, place.slot);
    out.text("Entry: block ").number(place.block).text(" slot ").number(place.slot);
    out.text(" byte ").number(start).text("\n");
    const quota_entry e = decode_entry(*found.data, layout, place.slot);
    out.commit(put_entry_line(out.room(entry_line_capacity + converter_slack), e, layout));
    for (const layout_field<quota_entry>& f : layout.fields) {
        out.text("Field ").text(entry_field_display_name(f.slot)).text(" at byte ");
        out.number(start + f.offset).text(" (").number(f.width).text(" bytes): ");
        out.number(e.*f.slot).text("\n");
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
    output_text trouble;
    put_step_trouble(trouble, step, file);
    if (!trouble.empty()) object.text("why", trouble.view().substr(2));  // past ": "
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
        put_step_line(out_, step, file_);
        print_when_full();
    }

    void on_entry(const listed_entry& entry) override {
        end_absent_run();
        list_entry(entry);
        print_when_full();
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
        out_.count(listed_, "entry", "entries").text(" listed, ");
        out_.count(skipped_, "bad reference", "bad references").text(" skipped");
        if (unreadable_.size() != 0)
            out_.text("; ").count(unreadable_.size(), "block", "blocks").text(" could not be read");
        out_.text("\n").print();
        return unreadable_.size() == 0;
    }

private:
    void end_absent_run() {
        if (absent_.count == 0) return;
        const std::uint32_t last_id = absent_.id + absent_.count - 1;
        const std::uint32_t last_word = absent_.word + absent_.count - 1;
        if (absent_.count == 1) {
            out_.text("id ").number(absent_.id).text(": referenced by ");
            put_word_place(out_, absent_.block, absent_.word);
        } else {
            out_.text("ids ").number(absent_.id).text(" to ").number(last_id);
            out_.text(": referenced by block ").number(absent_.block);
            out_.text(" words ").number(absent_.word).text(" to ").number(last_word);
        }
        out_.text(" but not present\n");
        absent_.count = 0;
        print_when_full();
    }

    // "block 7 slot 2: " and the slot's line, " (misplaced)" before its end when the id's
    // own path through the tree does not lead to this block.
    void list_entry(const listed_entry& entry) {
        const entry_layout& layout = *file_.entries;
        const quota_entry e = decode_entry(entry.block, layout, entry.slot);
        char* p = out_.room(entry_text_capacity);
        p = put_text(p, "block ");
        p = put_unsigned_32(p, entry.via.target);
        p = put_text(p, " slot ");
        p = put_unsigned_32(p, static_cast<std::uint32_t>(entry.slot));
        p = put_text(p, ": ");
        p = put_entry_line(p, e, layout);
        if (!entry.placed) p = put_text(p - 1, " (misplaced)\n");
        out_.commit(p);
        ++listed_;
    }

    // The lines go to standard output a piece of about 64 KiB at a time.
    void print_when_full() {
        if (out_.size() >= print_size) out_.print();
    }

    static constexpr std::size_t print_size = 64 * 1024;
    static constexpr std::size_t entry_text_capacity =
        32 + entry_line_capacity + 16 + converter_slack;  // "block %u slot %u: ", " (misplaced)"
    const tree_file& file_;
    unsigned long long listed_ = 0, skipped_ = 0;
    block_set unreadable_;
    struct {
        std::uint32_t block, word, target, id, count;
    } absent_{};
    output_text out_;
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
    output_text line;
    put_step_line(line, step, file);
    return std::string(line.view());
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
    const std::optional<std::uint32_t> id = parse_entry_id(fields, 1);
    if (!id) return;
    const version_choice version = parse_version_field(fields, 1);
    if (!version.good) return;
    const std::optional<tree_file> file = open_for_walk(version.layout);
    if (!file) return;
    lookup_cache cache;  // its blocks are read before they are looked at: no need to clear them
    const lookup found = find_entry(*file, *id, cache);
    if (!found.entry) note_if_unreadable(found.steps[found.step_count - 1]);
    if (json_output()) {
        for (std::size_t i = 0; i < found.step_count; ++i) print_step_json(found.steps[i], *file);
        if (found.entry) print_entry_fields_json(found, *file->entries);
        return;
    }
    output_text out;
    for (std::size_t i = 0; i < found.step_count; ++i) put_step_line(out, found.steps[i], *file);
    if (found.entry) put_entry_fields(out, found, *file->entries);
    out.print();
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

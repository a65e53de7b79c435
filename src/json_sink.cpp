// The records as JSON Lines: one object each, built by json_object with the members that
// json_records names for the records that more than one command prints.
#include <array>

#include "check/findings.hpp"

#include "json_lines.hpp"
#include "json_records.hpp"
#include "output.hpp"
#include "record_sink.hpp"
#include "step_text.hpp"

namespace {

// The step's members: where the word lies (level -1, block 0 and word 0 for the root's
// reference, which no word holds), the block it names, its verdict, and why the walk goes no
// further there when it does not.
void add_step_members(json_object& object, const tree_step& step, const tree_file& file) {
    // Needs signed_number because the root's reference has level -1. The callers add this step as
    // flat members of an object they opened themselves and still have to end.
    object.signed_number("level", step.level)
        .number("block", step.block)
        .number("word", step.word)
        .number("reference", step.target)
        .text("verdict", verdict_name(step.verdict));
    output_text trouble;
    put_step_trouble(trouble, step, file);
    // put_step_trouble leaves the buffer empty when it has nothing to say, and then the key "why"
    // is left out rather than written as "". The test also guards substr(2), which would throw
    // std::out_of_range on an empty text.
    if (!trouble.empty()) object.text("why", trouble.view().substr(2));  // past ": "
}

// The counts of rebuild, repair and convert: entries, blocks, left_out, salvaged,
// blocks_not_reached and blocks_not_read.
json_object& add_rewrite_counts(json_object& object, const rewrite_counts& counts) {
    // Returns the object it was given, still open, so that a caller can put its own members before
    // the counts and more after them.
    const rebuild_selection& kept = counts.kept;
    return object.number("entries", kept.entries)
        .number("blocks", counts.blocks)
        .number("left_out", kept.left_out)
        .number("salvaged", kept.salvaged)
        .number("blocks_not_reached", kept.blocks_not_reached)
        .number("blocks_not_read", counts.unreadable);
}

// What the kernel does about what was left out, when anything was.
json_object& add_kernel_effect(json_object& object, const rewrite_counts& counts) {
    // Both members come or go together: without a text on the kernel, "ids_left_out" is not
    // written either, so a reader must not take its absence as an error. The object is returned in
    // either case, so the caller can go on to end().
    if (counts.kernel_effect.empty()) return object;
    return object.number("ids_left_out", counts.kept.ids_left_out)
        .text("kernel", counts.kernel_effect);
}

// Prints one finished run of the map. The words for the role and the fill come from the row of the
// run's kind; the level is worked out from the kind itself, and members that do not apply are left
// out.
void print_map_run(const map_piece& run) {
    const kind_row& row = row_of(run.kind);
    json_object object("run");
    object.number("first", run.first).number("last", run.last).text("role", row.role);
    // The level is the distance of the kind from tree_0, so tree_0 gives 0 and the enumerator
    // right after it gives 1. That holds only while the kinds whose role is "tree" follow tree_0
    // without a gap, in the order of their levels.
    if (row.role == "tree")
        object.number("level", static_cast<std::uint64_t>(run.kind) -
                                   static_cast<std::uint64_t>(cell_kind::tree_0));
    if (!row.fill.empty()) object.text("fill", row.fill);
    object.boolean("fault", run.faulted).end();
}

// Turns each record it is handed into JSON objects. Nearly every method builds its object on the
// stack and ends it before returning, so objects come out whole and in the order of the calls. The
// map is the exception: its pieces are gathered in map_runs_ over several calls and printed once a
// run is complete.
class json_lines_sink : public record_sink {
public:
    // Has to come before the first answer of the run, since the format line is promised as the
    // very first line of the output.
    void begin_run() override { print_json_format(); }
    // Pairs with end_answer: text printed between the two calls is held back and becomes an object
    // of its own in end_json_answer, while the objects of the methods below are not held back.
    void begin_answer(std::string_view line) override { begin_json_answer(line); }
    void end_answer(bool failed) override { end_json_answer(failed); }

    // A null `type` stands for a magic that names no known quota type; the raw magic is written in
    // any case, so nothing of the header is lost.
    void header(const quota_header& header, const quota_type* type) override {
        json_object object("header");
        object.number("magic", header.magic);
        // The key is written as null rather than dropped, so that a header object has the same
        // keys whatever the file holds.
        if (type != nullptr)
            object.text("quota_type", type->name);
        else
            object.null("quota_type");
        object.number("version", header.version);
        // The two sizes follow from the version alone. A version with no entry layout gives null
        // for both, never for just one of them.
        if (const entry_layout* layout = find_entry_layout(header.version))
            object.number("entry_size", layout->size).number("per_block", layout->per_block);
        else
            object.null("entry_size").null("per_block");
        object.end();
    }

    void tree_block(std::uint32_t number, const block_bytes& block) override {
        std::array<std::uint32_t, tree_block_words> words;
        // Decodes the words into an array first because numbers() takes a span of integers, not
        // the block's raw bytes.
        for (std::size_t i = 0; i < tree_block_words; ++i) words[i] = tree_word(block, i);
        // The unnamed json_object lives until the end of the whole statement, so the references
        // that the chained calls return stay valid up to end(). The same form is used wherever no
        // member depends on a condition.
        json_object("tree_block").number("block", number).numbers("words", words).end();
    }

    // The head, and every slot as an entry of `layout`, used or not.
    void quota_block(std::uint32_t number, const block_bytes& block,
                     const entry_layout& layout) override {
        const quota_block_head head = decode_quota_block_head(block);
        json_object object("quota_block");
        object.number("block", number)
            .number("version", layout.version)
            .number("entries", head.entries)
            .number("next_block", head.next_block)
            .number("prev_block", head.prev_block);
        // The array has exactly per_block elements, slots 0 to per_block - 1, so an element's
        // position equals its "slot". Each element must be closed before the next is opened, and
        // the array before end(), because json_object tracks just one level of nesting.
        object.open_array("slots");
        for (std::size_t slot = 0; slot < layout.per_block; ++slot) {
            object.open_element().number("slot", slot);
            // Adds the id and the fields straight into the open element, next to "slot", since a
            // further nested object is not possible here.
            add_entry_members(object, decode_entry(block, layout, slot));
            object.close_element();
        }
        object.close_array().end();
    }

    void base_info(const base_info_bytes& bytes) override {
        // The leading :: is needed: inside this class the plain name base_info means the method,
        // which hides the struct of the same name.
        const ::base_info info = decode_base_info(bytes);
        json_object("info")
            .number("flags", info.flags)
            .number("blocks", info.blocks)
            .number("free_block", info.free_block)
            .number("free_entry", info.free_entry)
            .number("block_grace", info.block_grace)
            .number("inode_grace", info.inode_grace)
            .end();
    }

    void find_step(const tree_step& step, const tree_file& file) override {
        // One object for each step of the walk, in the order the steps are handed over, so the
        // path to an id is read line by line.
        json_object object("step");
        add_step_members(object, step, file);
        object.end();
    }

    void found_entry(const lookup& found, const entry_layout& layout) override {
        // Both found.entry and found.data are used without a test, so this may be called only for
        // a lookup that did find an entry.
        const entry_place& place = *found.entry;
        // The entry's first byte counted from the start of its block, not of the file. A field's
        // byte adds its own offset: with an entry starting at 100, a field at offset 8 is reported
        // as byte 108.
        const std::size_t start = entry_offset(layout, place.slot);
        const quota_entry e = decode_entry(*found.data, layout, place.slot);
        json_object object("entry");
        object.number("block", place.block).number("slot", place.slot).number("byte", start);
        object.open_array("fields");
        // Goes through the layout's own table, so the fields come in its order and with the widths
        // of this version. The member pointer f.slot picks the matching value out of the decoded
        // entry.
        for (const layout_field<quota_entry>& f : layout.fields)
            object.open_element()
                .text("name", entry_field_display_name(f.slot))
                .number("byte", start + f.offset)
                .number("width", f.width)
                .number("value", e.*f.slot)
                .close_element();
        object.close_array().end();
    }

    // Every bad reference, unreadable blocks named again too.
    void bad_reference(const bad_reference_record& bad) override {
        // Has the same members as a "step" object; the type alone tells that the reference is one
        // of those reported as bad.
        json_object object("bad_reference");
        add_step_members(object, bad.step, bad.file);
        object.end();
    }

    void listed_entry(const listed_entry_record& entry) override {
        // Shares the type "entry" with found_entry but not its shape: here the fields are plain
        // members of the object, there they are elements of the array "fields".
        json_object object("entry");
        // The record tells whether the entry is placed, the output whether it is misplaced, hence
        // the negation: placed true is written as "misplaced":false.
        object.number("block", entry.block)
            .number("slot", entry.slot)
            .boolean("misplaced", !entry.placed);
        add_entry_members(object, entry.entry);
        object.end();
    }

    // One object for each word, not a run of them.
    void absent_id(const tree_step& via) override {
        json_object("absent")
            .number("id", via.id)
            .number("block", via.block)
            .number("word", via.word)
            .number("reference", via.target)
            .end();
    }

    void dump_summary(const dump_summary_record& counts) override {
        // Several methods here print the type "summary", each with its own members. A reader tells
        // them apart by the "command" that each object carries.
        json_object("summary")
            .number("entries", counts.entries)
            .number("bad_references", counts.bad_references)
            .end();
    }

    void usage_differs(std::uint32_t id, const owner_usage& entry,
                       const owner_usage& held) override {
        // Each quantity is given twice, from the quota entry under "entry_" and from the files
        // themselves under "filesystem_", so that a reader can take the difference without another
        // lookup.
        json_object("usage_differs")
            .number("id", id)
            .number("entry_inodes", entry.inodes)
            .number("filesystem_inodes", held.inodes)
            .number("entry_space", entry.space)
            .number("filesystem_space", held.space)
            .end();
    }

    void usage_missing(std::uint32_t id, const owner_usage& held) override {
        // There is no entry to compare with, so no "entry_" members are written; zeros there would
        // look like an entry that counts nothing.
        json_object("missing_entry")
            .number("id", id)
            .number("filesystem_inodes", held.inodes)
            .number("filesystem_space", held.space)
            .end();
    }

    void usage_without_inodes(std::uint32_t id, const owner_usage& entry) override {
        // The reverse of missing_entry: the entry counts something but no inodes were found for
        // the id, so the "filesystem_" members are left out.
        json_object("usage_without_inodes")
            .number("id", id)
            .number("entry_inodes", entry.inodes)
            .number("entry_space", entry.space)
            .end();
    }

    void usage_summary(const usage_summary_record& t) override {
        json_object("summary")
            .number("owners", t.owners)
            .number("entries", t.entries)
            .number("differ", t.differ)
            .number("missing", t.missing)
            .number("without_inodes", t.without_inodes)
            .number("unreadable_blocks", t.unreadable_blocks)
            .end();
    }

    // Every difference, as usage lists it: the objects are not folded.
    void usage_warnings(std::span<const usage_difference> differences, bool) override {
        // Passes on each difference by itself. The flag has no name because the output does not
        // depend on it.
        for (const usage_difference& d : differences) put_difference(d);
    }

    // Those that a fault explains too.
    void finding(const finding_record& r) override {
        // Writes the members that each finding has, then those that apply to this one alone. A
        // member left out means that it does not apply, so a reader must test for a key before
        // using it.
        const check_finding& f = r.finding;
        const finding_kind& kind = kind_of(f.code);
        json_object object("finding");
        // Two words only: a level other than severity::fault is written as "warning".
        object.text("kind", kind.level == severity::fault ? "fault" : "warning")
            .text("code", kind.name)
            .number("block", f.block)
            .number("byte", f.byte)
            .text("message", describe_finding(f, r.file) + describe_reach(f) + describe_fold(f));
        // The target and the level are optionals and may well hold 0, so they are tested for
        // presence, not for a value other than 0.
        const finding_subject subject = subject_of(f);
        if (subject.target) object.number("target", *subject.target);
        if (subject.level) object.number("level", *subject.level);
        if (!subject.field.empty()) object.text("field", subject.field);
        // "with_limits" is written only beside "unreachable_ids", of which it counts a part; when
        // no id is cut off, neither appears.
        if (f.unreachable != 0)
            object.number("unreachable_ids", f.unreachable).number("with_limits", f.limited);
        // The first and last hidden block mean something only when at least one is hidden, so the
        // count decides for all three.
        if (f.hides != 0)
            object.number("hides_blocks", f.hides)
                .number("hides_first", f.hides_first)
                .number("hides_last", f.hides_last);
        // A folded finding is explained by another one; the block and byte lead to that cause.
        // Text output may fold such findings together, but here they keep their own object.
        if (f.folded) object.number("cause_block", f.cause_block).number("cause_byte", f.cause_byte);
        // The mend as the text form ends in it, without "; mend: ": the command to type.
        if (f.mend_width != 0) object.text("mend", mend_command(f));
        object.end();
    }

    void check_summary(const check_summary_record& r) override {
        const check_counts& seen = r.seen;
        // "tree_blocks" is an array of counts, while the other members are single numbers. The
        // counts of blocks come from what the check has seen, the others but "entries" from its
        // totals.
        json_object("summary")
            .numbers("tree_blocks", seen.tree_blocks)
            .number("data_blocks", seen.data_blocks)
            .number("free_blocks", seen.free_blocks)
            .number("entries", seen.entries)
            .number("faults", r.totals.faults)
            .number("warnings", r.totals.warnings)
            .number("unreachable_ids", r.totals.unreachable)
            .number("unreachable_with_limits", r.totals.limited)
            .end();
    }

    // `kept_entry` tells that the inode time became 1 so that the entry does not read as
    // free: then, unless the field set is the inode time itself, its old value and byte
    // follow. An entry that set added has `new_entry_slot`, its slot in the block.
    void field_change(const field_change_record& c) override {
        // Reports one field set in one entry. The old value comes from the decoded entry, the new
        // one from the bytes of the changed block, so "after" is what is really stored there.
        const layout_field<quota_entry>& field = c.field;
        const layout_field<quota_entry>& itime =
            entry_field_of(c.layout, &quota_entry::inode_time_limit);
        const std::size_t start = entry_offset(c.layout, c.place.slot);
        json_object object("set");
        object.number("id", c.id)
            .text("field", c.field_name)
            .number("before", c.before.*field.slot)
            .number("after", load_le(c.after.data() + start + field.offset, field.width))
            .number("block", c.place.block)
            .number("byte", start + field.offset)
            .boolean("kept_entry", c.keeps_entry);
        // When the field set is the inode time itself, "before" and "byte" already tell its old
        // value and place, so the extra pair would only repeat them.
        if (c.keeps_entry && field.slot != itime.slot)
            object.number("itime_before", c.before.inode_time_limit)
                .number("itime_byte", start + itime.offset);
        if (c.new_slot) object.number("new_entry_slot", *c.new_slot);
        object.end();
    }
    // Reports the outcome for one id, including an id that has no entry and gets none.
    void limit_change(const limit_record& change) override {
        json_object object("limit");
        object.number("id", change.id).boolean("added", change.added);
        // Block 0 holds the file's header and info, never an entry, so 0 can stand for "no entry".
        // Then the place is null, which a reader can't mistake for slot 0 of a real block.
        if (change.block != 0)
            object.number("block", change.block).number("slot", change.slot);
        else
            object.null("block").null("slot");
        object.open_array("changes");
        for (const auto slot : limit_fields) {
            // Only limit fields whose value differs are listed. For an outcome that changed
            // nothing the array is still written, as [].
            if (change.before.*slot == change.after.*slot) continue;
            object.open_element()
                .text("field", entry_field_display_name(slot))
                .number("before", change.before.*slot)
                .number("after", change.after.*slot)
                .close_element();
        }
        object.close_array().end();
    }

    void limit_summary(const limit_summary_record& counts) override {
        json_object("summary")
            .number("changed", counts.changed)
            .number("added", counts.added)
            .number("unchanged", counts.unchanged)
            .boolean("dry", counts.dry)
            .end();
    }

    // One object per field that differs; one for an id that a file lacks.
    void entry_difference(const entry_difference_record& d) override {
        // A null pointer means that the file has no entry for the id. The file named is the one
        // that does have it: with `open` null the answer is "other". The return keeps the loop
        // below from following a null pointer.
        if (d.open == nullptr || d.other == nullptr) {
            json_object("only_in")
                .number("id", d.id)
                .text("file", d.open == nullptr ? "other" : "open")
                .end();
            return;
        }
        for (const auto slot : compared_fields) {
            // An id whose entries differ in three compared fields gives three objects with the
            // same id; one whose compared fields all agree gives none.
            if (d.open->*slot == d.other->*slot) continue;
            json_object("difference")
                .number("id", d.id)
                .text("field", entry_field_display_name(slot))
                .number("open", d.open->*slot)
                .number("other", d.other->*slot)
                .end();
        }
    }

    void difference_summary(const difference_summary_record& c) override {
        json_object("summary")
            .number("differ", c.differ)
            .number("only_in_open", c.only_open)
            .number("only_in_other", c.only_other)
            .number("same", c.same)
            .end();
    }

    // Prints nothing: column titles are of use only to text, and here each row carries its own
    // keys.
    void report_header() override {}

    // The raw numbers, and each grace period's state with the seconds left of a running one.
    void report_row(const report_row_record& row) override {
        const quota_entry& e = row.entry;
        json_object object("report");
        object.number("id", e.id);
        // An empty name means that none is known for the id. It becomes null, so that a reader
        // needn't treat "" as a special case.
        if (row.name.empty())
            object.null("name");
        else
            object.text("name", row.name);
        object.number("curspace", e.space_in_use)
            .number("bsoftlimit", e.block_soft_limit)
            .number("bhardlimit", e.block_hard_limit)
            .number("curinodes", e.inodes_in_use)
            .number("isoftlimit", e.inode_soft_limit)
            .number("ihardlimit", e.inode_hard_limit)
            .number("btime", e.block_time_limit)
            .number("itime", e.inode_time_limit)
            .text("space_grace", grace_name(row.space.kind))
            .number("space_grace_left", row.space.left)
            .text("inode_grace", grace_name(row.inodes.kind))
            .number("inode_grace_left", row.inodes.left)
            .end();
    }

    void report_summary(std::uint64_t rows) override { json_object("summary").number("ids", rows).end(); }

    void export_summary(const export_summary_record& summary) override {
        json_object("export")
            .text("path", summary.path)
            .number("entries", summary.entries)
            .number("bad_references", summary.bad_references)
            .end();
    }

    void left_out_entry(const entry_position& dropped, const entry_position& kept) override {
        // The id is written once, from the dropped entry, since both entries are for the same id.
        json_object("left_out")
            .number("block", dropped.block)
            .number("slot", dropped.slot)
            .number("id", dropped.id)
            .number("kept_block", kept.block)
            .number("kept_slot", kept.slot)
            .boolean("kept_reached", kept.placed)
            .end();
    }

    void left_out_ids(const missing_ids& m, std::uint32_t id, std::uint64_t kept) override {
        // Covers two cases with one type. With any_id set it stands for a range, "id" to
        // "last_id", and "kept" is added; otherwise it is the single id passed in, and the absence
        // of "last_id" tells so.
        json_object object("left_out_id");
        object.number("id", m.any_id ? m.first_id : id);
        if (m.any_id) object.number("last_id", m.last_id).number("kept", kept);
        object.number("block", m.block).text("why", why_missing(m)).end();
    }

    // The summary's blocks_not_read counts them.
    void unreadable_block(std::uint32_t, std::string_view) override {}

    void clamped(const misfit& m, std::string_view field) override {
        // "value" is what the entry should have held and "stored" what was written in its place
        // because the field could not take it.
        json_object("clamped")
            .number("id", m.id)
            .text("field", field)
            .number("value", m.value)
            .number("stored", m.stored)
            .end();
    }

    void rebuilt(std::string_view path, bool, const rewrite_counts& counts) override {
        json_object object("rebuild");
        object.text("path", path);
        // The inner call runs first, so the counts come before the members on the kernel. Both
        // hand back the same object, which end() then closes.
        add_kernel_effect(add_rewrite_counts(object, counts), counts).end();
    }

    void converted(std::string_view path, std::uint32_t version,
                   const rewrite_counts& counts) override {
        json_object object("convert");
        object.text("path", path).number("version", version);
        add_kernel_effect(add_rewrite_counts(object, counts), counts).end();
    }

    void repaired(const repair_record& r) override {
        json_object object("repair");
        object.text("backup", r.backup);
        add_rewrite_counts(object, r.counts);
        // These counts are written only when the usage was taken from the filesystem; without that
        // a 0 could be read as "looked and found nothing to set".
        if (r.counts.kept.filesystem_usage)
            object.number("usage_set", r.usage_set).number("owners_added", r.owners_added);
        if (!r.usage_not_counted.empty()) object.text("usage_kept", r.usage_not_counted);
        add_kernel_effect(object, r.counts).end();
    }

    // The map as runs of one role, their faults alike.
    void begin_map(std::uint64_t, std::uint64_t) override { map_runs_ = {}; }
    void add_to_map(const map_piece& piece) override {
        // join returns a run only when the new piece does not continue it; until then nothing is
        // printed and the run grows in map_runs_.
        if (const std::optional<map_piece> run = map_runs_.join(piece)) print_map_run(*run);
    }
    void end_map() override {
        // The last run has no piece after it to push it out, so without this call the end of the
        // map would be lost. An empty map has no last run and prints nothing.
        if (const std::optional<map_piece> run = map_runs_.last()) print_map_run(*run);
    }

    void map_picture(const map_picture_record& r) override {
        json_object("map")
            .text("path", r.path)
            .number("first", r.first)
            .number("last", r.last)
            .number("cells", r.cells)
            .number("blocks_a_cell", r.blocks_a_cell)
            .number("columns", r.columns)
            .end();
    }

    void restored(std::string_view backup, std::int64_t bytes) override {
        // The cast is for number(), which takes unsigned values; `bytes` must not be negative, or
        // it would come out as a huge count.
        json_object("restore")
            .text("backup", backup)
            .number("bytes", static_cast<std::uint64_t>(bytes))
            .end();
    }

private:
    // The one thing kept from call to call. begin_map empties it, so that a run left over from an
    // earlier map can't join the next.
    run_joiner map_runs_;
};

}  // namespace

// The class is local to this file, so callers hold it only as a record_sink, which they own.
std::unique_ptr<record_sink> make_json_lines_sink() { return std::make_unique<json_lines_sink>(); }

// The records as text: the raw views through the converters of quota_format, the walk's
// steps through step_text, dump's listing in pieces of about 64 KiB.
#include "text_sink.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "check/findings.hpp"
#include "command_args.hpp"
#include "human_units.hpp"
#include "quota_format.hpp"
#include "step_text.hpp"

namespace {

// A threshold rather than a limit: print_when_full compares against it after a line has been
// added, so a piece can run past it by the last line.
constexpr std::size_t listing_print_size = 64 * 1024;
// "block %u slot %u: ", the entry's line, " (misplaced)"
constexpr std::size_t listed_entry_capacity = 32 + entry_line_capacity + 16 + converter_slack;


// Ascending blocks as runs, "6, 9 to 11": the first few runs, then how many blocks more.
std::string block_runs(const std::vector<std::uint32_t>& blocks) {
    // The cap counts runs, not blocks: one run of a thousand neighbouring blocks uses up one of
    // the eight, while nine blocks with gaps between them already exceed it.
    constexpr std::size_t most_runs = 8;
    std::string out;
    std::size_t runs = 0, at = 0;
    // Here at is the index of the first block not yet written and end is one past the last block
    // of the run. With 6, 9, 10, 11 the first pass has at 0 and end 1 and writes "6"; the second
    // has at 1 and end 4 and writes "9 to 11". The input must ascend without duplicates, because a
    // repeated number would start a run of its own.
    for (; at < blocks.size() && runs < most_runs; ++runs) {
        std::size_t end = at + 1;
        while (end < blocks.size() && blocks[end] == blocks[end - 1] + 1) ++end;
        if (runs != 0) out += ", ";
        out += std::to_string(blocks[at]);
        if (end - at > 1) out += " to " + std::to_string(blocks[end - 1]);
        at = end;
    }
    // Blocks are left here only when the cap on runs ended the loop. The remainder is counted in
    // blocks, although the cap counts runs.
    if (at < blocks.size())
        out += format_text(", and %s more", count_of(blocks.size() - at, "block", "blocks").c_str());
    return out;
}

// More differences of one kind than this make one warning line in check.
constexpr std::size_t usage_warnings_listed = 5;

// check's one line for `count` differences of a kind, from id `first` to id `last`.
void put_folded_usage_warning(output_text& out, usage_difference_kind kind, std::size_t count,
                              std::uint32_t first, std::uint32_t last) {
    // The line is only appended to out; the caller decides when it is printed.
    out.text("Warning: ");
    switch (kind) {
        case usage_difference_kind::other_usage:
            out.number(count).text(" entries hold other usage than the filesystem's");
            break;
        case usage_difference_kind::no_entry:
            out.number(count).text(" owners of inodes have no entry");
            break;
        case usage_difference_kind::no_inodes:
            out.number(count).text(" entries count usage, and the filesystem holds no inode of "
                                   "their owners");
            break;
    }
    // The two ids are the first and last of the kind in the order of the caller's list, so they
    // bound the range only when that list is sorted by id. Ids between them need not be affected.
    out.text(" (ids ").number(first).text(" to ").number(last);
    out.text("): the kernel counts on from the wrong usage; usage lists each, and repair writes "
             "the filesystem's\n");
}

// The summary line of rebuild, repair and convert, without its line end: what was written,
// left out, salvaged and could not be read.
void print_rewrite_counts(const rewrite_counts& counts) {
    // The line is left open so that rebuilt and repaired can each append their own clauses before
    // they end it.
    const rebuild_selection& kept = counts.kept;
    std::printf("%s written in %s, %llu left out; %llu salvaged from %s that the tree does not reach",
                count_of(kept.entries, "entry", "entries").c_str(),
                count_of(counts.blocks, "block", "blocks").c_str(),
                static_cast<unsigned long long>(kept.left_out),
                static_cast<unsigned long long>(kept.salvaged),
                count_of(kept.blocks_not_reached, "block", "blocks").c_str());
    if (counts.unreadable != 0)
        std::printf("; %s could not be read", count_of(counts.unreadable, "block", "blocks").c_str());
}

// The line after the summary that says what the kernel does about what was left out.
void print_kernel_effect(const rewrite_counts& counts) {
    std::string effect(counts.kernel_effect);
    // This test has to come before effect[0] is changed: with no effect to report there is no
    // first letter, and no blank line should appear.
    if (effect.empty()) return;
    // toupper accepts only values of unsigned char or EOF, so a plain char that is negative has to
    // be converted first.
    effect[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(effect[0])));
    std::printf("%s\n", effect.c_str());
}

}  // namespace

std::unique_ptr<record_sink> make_text_sink() { return std::make_unique<text_sink>(); }

// The pending run of absent ids is still only numbers in absent_, so it must be turned into text
// before listing_ is tested and printed. The flag is ignored: an answer that failed midway still
// shows the lines it had gathered.
void text_sink::end_answer(bool) {
    end_absent_run();
    if (!listing_.empty()) listing_.print();
}

// A null type stands for a magic number that is not known. The name is copied into a temporary
// string to get a terminating zero, and that temporary lives until printf has returned.
void text_sink::header(const quota_header& header, const quota_type* type) {
    std::printf("Magic: 0x%08x (%s)\n", static_cast<unsigned>(header.magic),
                type != nullptr ? std::string(type->name).c_str() : "unknown");
    // No layout is found for an unknown version, so entry size and entries per block can be given
    // only in the first branch.
    if (const entry_layout* layout = find_entry_layout(header.version))
        std::printf("Version: %u (%zu-byte entries, %zu per block)\n", layout->version,
                    layout->size, layout->per_block);
    else
        std::printf("Version: %u (unknown)\n", static_cast<unsigned>(header.version));
}

void text_sink::tree_block(std::uint32_t, const block_bytes& block) {
    tree_block_text out;
    print_text(format_tree_block(block, out));
}

// Version 0 has its own converter; every other layout that reaches this method is formatted as
// version 1.
void text_sink::quota_block(std::uint32_t, const block_bytes& block, const entry_layout& layout) {
    quota_block_text out;
    print_text(layout.version == 0 ? format_quota_block_r0(block, out)
                                   : format_quota_block_r1(block, out));
}

void text_sink::base_info(const base_info_bytes& bytes) {
    base_info_text out;
    print_text(format_base_info(bytes, out));
}

// Each step is printed at once from a buffer of its own, so listing_ and its pending run are not
// involved.
void text_sink::find_step(const tree_step& step, const tree_file& file) {
    output_text out;
    put_step_line(out, step, file);
    out.print();
}

// To be called only for a lookup that succeeded: both the entry's place and the block's data are
// dereferenced without a test.
void text_sink::found_entry(const lookup& found, const entry_layout& layout) {
    const entry_place& place = *found.entry;
    // The slot's offset from the start of the block. Adding a field's own offset gives the byte
    // shown for it: a slot at byte 100 and a field at offset 16 give byte 116.
    const std::size_t start = entry_offset(layout, place.slot);
    output_text out;
    out.text("Entry: block ").number(place.block).text(" slot ").number(place.slot);
    out.text(" byte ").number(start).text("\n");
    const quota_entry e = decode_entry(*found.data, layout, place.slot);
    // The converter writes straight into the room reserved in out and returns the end of what it
    // wrote; commit takes that end, so the text counts as part of out only after this call.
    out.commit(put_entry_line(out.room(entry_line_capacity + converter_slack), e, layout));
    // The layout decides which fields appear, in what order and how wide they are; f.slot is a
    // pointer to member that picks the matching value out of the decoded entry.
    for (const layout_field<quota_entry>& f : layout.fields) {
        out.text("Field ").text(entry_field_display_name(f.slot)).text(" at byte ");
        out.number(start + f.offset).text(" (").number(f.width).text(" bytes): ");
        out.number(e.*f.slot).text("\n");
    }
    out.print();
}

void text_sink::bad_reference(const bad_reference_record& bad) {
    // The run is closed even when the next test drops this reference, so absent ids seen before
    // and after it are not joined into one line.
    end_absent_run();
    if (bad.named_before) return;
    put_step_line(listing_, bad.step, bad.file);
    print_when_full();
}

// "block 7 slot 2: " and the slot's line, " (misplaced)" before its end when the id's own
// path through the tree does not lead to this block.
void text_sink::listed_entry(const listed_entry_record& entry) {
    // A run still open belongs before this entry, and its text has to be in listing_ before room
    // for the new line is taken.
    end_absent_run();
    // Room for the longest line is taken once, and p then moves through it as each piece returns
    // its new end. Any text added to this line must also be added to listed_entry_capacity.
    char* p = listing_.room(listed_entry_capacity);
    p = put_text(p, "block ");
    p = put_unsigned_32(p, entry.block);
    p = put_text(p, " slot ");
    p = put_unsigned_32(p, static_cast<std::uint32_t>(entry.slot));
    p = put_text(p, ": ");
    p = put_entry_line(p, entry.entry, entry.layout);
    // put_entry_line has already ended the line, so p - 1 steps back over that line end and the
    // suffix supplies a new one. Otherwise the mark would stand on a line of its own.
    if (!entry.placed) p = put_text(p - 1, " (misplaced)\n");
    listing_.commit(p);
    print_when_full();
}

void text_sink::absent_id(const tree_step& via) {
    // A step joins the run when it is in the same block and its word is the next one. After word 3
    // with a count of 1, word 4 fits since 3 + 1 = 4, while word 6 starts a new run. The ids are
    // not compared: they are taken to rise by one with each word.
    if (absent_.count != 0 && via.block == absent_.block &&
        via.word == absent_.word + absent_.count) {
        // One step may stand for several words, so the run grows by via.words and not by one.
        absent_.count += via.words;
        return;
    }
    // The old run must be written out before absent_ is overwritten, since its numbers are kept
    // nowhere else.
    end_absent_run();
    // The values are matched by position to block, word, target, id and count. All five have the
    // same type, so the compiler would not notice two of them swapped.
    absent_ = {via.block, via.word, via.target, via.id, via.words};
}

void text_sink::dump_summary(const dump_summary_record& counts) {
    end_absent_run();
    listing_.count(counts.entries, "entry", "entries").text(" listed, ");
    listing_.count(counts.bad_references, "bad reference", "bad references").text(" skipped");
    if (counts.unreadable_blocks != 0)
        listing_.text("; ").count(counts.unreadable_blocks, "block", "blocks").text(" could not be read");
    // The summary is appended to whatever is still in listing_, so the last lines and the summary
    // go out together and in order.
    listing_.text("\n").print();
}

// The line shows the entry's value before the filesystem's for both inodes and space. Space is
// printed as the plain number, without a unit.
void text_sink::usage_differs(std::uint32_t id, const owner_usage& entry,
                              const owner_usage& held) {
    output_text& out = listing_;
    out.text("id ").number(id).text(": inodes ").number(entry.inodes).text(" in the entry, ");
    out.number(held.inodes).text(" in the filesystem; space ").number(entry.space);
    out.text(" in the entry, ").number(held.space).text(" in the filesystem\n");
    print_when_full();
}

void text_sink::usage_missing(std::uint32_t id, const owner_usage& held) {
    output_text& out = listing_;
    out.text("id ").number(id).text(": no entry; the filesystem holds ");
    out.count(held.inodes, "inode", "inodes").text(", space ").number(held.space).text("\n");
    print_when_full();
}

void text_sink::usage_without_inodes(std::uint32_t id, const owner_usage& entry) {
    output_text& out = listing_;
    out.text("id ").number(id).text(": the entry counts ").count(entry.inodes, "inode", "inodes");
    out.text(", space ").number(entry.space).text("; the filesystem holds no inode of it\n");
    print_when_full();
}

// This ends the listing of usage: the lines below the print threshold that are still waiting in
// listing_ go out with it.
void text_sink::usage_summary(const usage_summary_record& t) {
    output_text& out = listing_;
    out.count(t.owners, "owner", "owners").text(" in the filesystem, ");
    out.count(t.entries, "entry", "entries").text(": ").number(t.differ).text(" with other usage, ");
    out.count(t.missing, "owner", "owners").text(" without an entry, ").number(t.without_inodes);
    out.text(" with usage but no inodes");
    if (t.unreadable_blocks != 0)
        out.text("; ")
            .count(t.unreadable_blocks, "block", "blocks")
            .text(" of the quota file could not be read");
    out.text("\n").print();
}

void text_sink::usage_warnings(std::span<const usage_difference> differences, bool everything) {
    std::fflush(stdout);  // after the findings that went out before
    // Warnings are grouped by kind, whatever the order of the differences. Each kind is gone
    // through twice, because the number of its differences must be known before choosing between
    // single lines and one folded line.
    for (const usage_difference_kind kind : usage_difference_kinds) {
        std::size_t count = 0;
        std::uint32_t first = 0, last = 0;
        for (const usage_difference& d : differences) {
            if (d.kind != kind) continue;
            // Only the first match sets first, while last is overwritten by each match; ids 5, 8
            // and 12 of one kind give count 3, first 5 and last 12.
            if (count++ == 0) first = d.id;
            last = d.id;
        }
        if (count == 0) continue;
        // Five differences of a kind are still listed one by one and the sixth folds them all into
        // one line, unless everything is asked for.
        if (count > usage_warnings_listed && !everything) {
            put_folded_usage_warning(listing_, kind, count, first, last);
            continue;
        }
        for (const usage_difference& d : differences) {
            if (d.kind != kind) continue;
            // The prefix has no line end and goes into listing_, where the usage lines are also
            // gathered, so that prefix and line come out as one.
            listing_.text("Warning: ");
            put_difference(d);  // usage's line
        }
    }
    listing_.print();
}

// What a fault explains is listed only when everything is asked for.
void text_sink::finding(const finding_record& r) {
    if (!r.finding.folded || r.everything) std::printf("%s\n", finding_line(r.finding, r.file).c_str());
}

// The second line is built from here on in parts and stays open until the last printf, as each
// optional part begins with its own separator.
void text_sink::check_summary(const check_summary_record& r) {
    const check_counts& seen = r.seen;
    const finding_totals& totals = r.totals;
    std::printf(
        "Seen: tree blocks %llu, %llu, %llu, %llu (levels 0 to 3); data blocks %llu; free "
        "blocks %llu; entries %llu\n",
        static_cast<unsigned long long>(seen.tree_blocks[0]),
        static_cast<unsigned long long>(seen.tree_blocks[1]),
        static_cast<unsigned long long>(seen.tree_blocks[2]),
        static_cast<unsigned long long>(seen.tree_blocks[3]),
        static_cast<unsigned long long>(seen.data_blocks),
        static_cast<unsigned long long>(seen.free_blocks),
        static_cast<unsigned long long>(seen.entries));
    std::printf("%s, %s", count_of(totals.faults, "fault", "faults").c_str(),
                count_of(totals.warnings, "warning", "warnings").c_str());
    if (totals.unreachable != 0)
        std::printf("; %s the kernel cannot reach, %llu of them with limits",
                    count_of(totals.unreachable, "id", "ids").c_str(), totals.limited);
    // A block that could not be read may hide anything: the check is not complete. Each is
    // named here, whether a finding names it or not.
    const std::vector<std::uint32_t>& unreadable = r.unreadable_blocks;
    // The count covers all unreadable blocks, while the list in brackets is shortened by
    // block_runs after eight runs.
    if (!unreadable.empty())
        std::printf("; %s could not be read (%s)",
                    count_of(unreadable.size(), "block", "blocks").c_str(),
                    block_runs(unreadable).c_str());
    std::printf("\n");
}

// "ID 1000 bsoftlimit: 0 -> 4096 (block 7 byte 200)", what became of the inode time, and
// where an added entry went.
void text_sink::field_change(const field_change_record& c) {
    const layout_field<quota_entry>& field = c.field;
    // The inode time is looked up in the entry's own layout because its offset is needed below
    // even when another field is the one that changed.
    const layout_field<quota_entry>& itime = entry_field_of(c.layout, &quota_entry::inode_time_limit);
    const std::size_t start = entry_offset(c.layout, c.place.slot);
    // The new value is read back from the changed block's bytes, in little-endian order and at the
    // field's width. The line therefore shows what is stored, which can differ from what was asked
    // for, as with an inode time of 0 kept as 1.
    const std::uint64_t stored = load_le(c.after.data() + start + field.offset, field.width);
    // The field name is a view that need not end in a zero byte, so it is printed with an explicit
    // length, which printf expects as an int.
    std::printf("ID %u %.*s: %llu -> %llu (block %u byte %zu)", static_cast<unsigned>(c.id),
                static_cast<int>(c.field_name.size()), c.field_name.data(),
                static_cast<unsigned long long>(c.before.*field.slot),
                static_cast<unsigned long long>(stored), static_cast<unsigned>(c.place.block),
                start + field.offset);
    // If the inode time is itself the changed field, the line already shows its new value 1 and
    // only the reason is added. If another field was changed, the inode time was altered alongside
    // it, so its old value and its byte are given too.
    if (c.keeps_entry && field.slot == itime.slot)
        std::printf("; stored as 1, not 0, so that the entry does not read as free");
    else if (c.keeps_entry)
        std::printf(
            "; itime %llu -> 1 (block %u byte %zu), so that the entry does not read as free",
            static_cast<unsigned long long>(c.before.inode_time_limit),
            static_cast<unsigned>(c.place.block), start + itime.offset);
    // Both branches end the line; the place is repeated as a slot number only for an entry that
    // was added.
    if (c.new_slot)
        std::printf(" (new entry at block %u slot %zu)\n", static_cast<unsigned>(c.place.block),
                    *c.new_slot);
    else
        print_text("\n");
}

// "ID 1000: bsoftlimit 0 -> 4096, bhardlimit 0 -> 8192 (new entry at block 7 slot 3)"
void text_sink::limit_change(const limit_record& change) {
    output_text out;
    out.text("ID ").number(change.id).text(":");
    // Block 0 marks an id without an entry, so there is no place to print and the method must
    // return before the fields are compared.
    if (change.block == 0) {
        out.text(" no entry, and no limits to give it\n").print();
        return;
    }
    bool changed = false;
    // Only members in limit_fields are compared, so a change to any other member still reads as
    // unchanged. The flag also picks the separator: a space before the first change and a comma
    // before later ones.
    for (const auto slot : limit_fields) {
        if (change.before.*slot == change.after.*slot) continue;
        out.text(changed ? ", " : " ").text(entry_field_display_name(slot)).text(" ");
        out.number(change.before.*slot).text(" -> ").number(change.after.*slot);
        changed = true;
    }
    if (!changed) out.text(" unchanged");
    out.text(change.added ? " (new entry at block " : " (block ").number(change.block);
    out.text(" slot ").number(change.slot).text(")\n").print();
}

// "2 changed, 1 added, 5 unchanged"
void text_sink::limit_summary(const limit_summary_record& counts) {
    output_text out;
    out.number(counts.changed).text(" changed, ").number(counts.added).text(" added, ");
    out.number(counts.unchanged).text(" unchanged");
    if (counts.dry) out.text(" (dry run: nothing was written)");
    out.text("\n").print();
}

// "38 entries exported to limits.tsv", and the references skipped.
void text_sink::export_summary(const export_summary_record& summary) {
    output_text out;
    out.count(summary.entries, "entry", "entries").text(" exported to ").text(summary.path);
    if (summary.bad_references != 0)
        out.text("; ")
            .count(summary.bad_references, "bad reference", "bad references")
            .text(" skipped: check the file");
    out.text("\n").print();
}

// "ID 1000: bsoftlimit 0 -> 4096, curspace 19456 -> 20480", the open file's value first;
// "ID 1000: only in the open file", "ID 1000: only in other.quota".
void text_sink::entry_difference(const entry_difference_record& d) {
    output_text out;
    out.text("ID ").number(d.id).text(": ");
    // Each pointer is null when its file has no entry for the id. At least one must be set, and
    // once both tests are passed the two can be dereferenced.
    if (d.other == nullptr) {
        out.text("only in the open file\n").print();
        return;
    }
    if (d.open == nullptr) {
        out.text("only in ").text(d.other_name).text("\n").print();
        return;
    }
    bool first = true;
    // Expects two entries that differ in at least one compared field; for an equal pair nothing
    // would follow the id.
    for (const auto slot : compared_fields) {
        if (d.open->*slot == d.other->*slot) continue;
        out.text(first ? "" : ", ").text(entry_field_display_name(slot)).text(" ");
        out.number(d.open->*slot).text(" -> ").number(d.other->*slot);
        first = false;
    }
    out.text("\n").print();
}

// "3 ids differ, 1 only in the open file, 2 only in other.quota, 35 the same"
void text_sink::difference_summary(const difference_summary_record& c) {
    output_text out;
    // The verb is part of the counted words so that it agrees with the number: "1 id differs", "3
    // ids differ".
    out.count(c.differ, "id differs", "ids differ").text(", ").number(c.only_open);
    out.text(" only in the open file, ").number(c.only_other).text(" only in ").text(c.other_name);
    out.text(", ").number(c.same).text(" the same\n").print();
}

// The table of report: the id or name, the space used, its soft and hard limits, the inodes
// used and their limits, and the grace periods that are not simply under their limits.
void text_sink::report_header() {
    // The widths must stay the same as in report_row's format, one column of 16 and six of 8. They
    // are minimum widths: longer text is not cut but pushes the rest of its row to the right.
    print_text(format_text("%-16s %8s %8s %8s %8s %8s %8s  %s\n", "ID/NAME", "SPACE", "SOFT",
                           "HARD", "INODES", "SOFT", "HARD", "GRACE"));
}

void text_sink::report_row(const report_row_record& row) {
    const quota_entry& e = row.entry;
    // An id without a name is shown as its number.
    const std::string who = row.name.empty() ? std::to_string(e.id) : std::string(row.name);
    // Space in use and the block limits are held in different units, bytes and KiB, so each needs
    // its own converter; exchanging them would put the column off by a factor of 1024.
    std::string line = format_text(
        "%-16s %8s %8s %8s %8s %8s %8s", who.c_str(), format_bytes(e.space_in_use).c_str(),
        format_kib(e.block_soft_limit).c_str(), format_kib(e.block_hard_limit).c_str(),
        format_inodes(e.inodes_in_use).c_str(), format_inodes(e.inode_soft_limit).c_str(),
        format_inodes(e.inode_hard_limit).c_str());
    const std::string space = grace_text(row.space), inodes = grace_text(row.inodes);
    if (!space.empty()) line += "  space: " + space;
    // The separator depends on whether the space part was written: texts A and B give "  space: A;
    // inodes: B", and B alone gives "  inodes: B".
    if (!inodes.empty()) line += (space.empty() ? "  inodes: " : "; inodes: ") + inodes;
    print_text(line + "\n");
}

void text_sink::report_summary(std::uint64_t rows) {
    print_text(count_of(rows, "id", "ids") + " listed\n");
}

// "Left out block 9 slot 3 (id 300): ..."
void text_sink::left_out_entry(const entry_position& dropped, const entry_position& kept) {
    std::printf("Left out block %u slot %u (id %u): ", static_cast<unsigned>(dropped.block),
                static_cast<unsigned>(dropped.slot), static_cast<unsigned>(dropped.id));
    // The flag of the kept entry selects the reason: either the tree leads to it, or neither copy
    // has that advantage and the earlier one wins. An example of the second is "block 7 slot 1
    // holds id 300 too and comes first".
    if (kept.placed)
        std::printf("the tree reaches id %u at block %u slot %u\n", static_cast<unsigned>(kept.id),
                    static_cast<unsigned>(kept.block), static_cast<unsigned>(kept.slot));
    else
        std::printf("block %u slot %u holds id %u too and comes first\n",
                    static_cast<unsigned>(kept.block), static_cast<unsigned>(kept.slot),
                    static_cast<unsigned>(kept.id));
}

// "Left out id 14: its words lead to block 5, which holds no entry of it (overwritten)"
void text_sink::left_out_ids(const missing_ids& m, std::uint32_t id, std::uint64_t kept) {
    const std::string why(why_missing(m));
    // Two forms share this method: a single id, which uses the id argument, and a whole range
    // behind an unreadable block, which uses kept instead.
    if (!m.any_id) {
        std::printf("Left out id %u: its words lead to block %u, which %s (%s)\n",
                    static_cast<unsigned>(id), static_cast<unsigned>(m.block),
                    m.unreadable ? "can't be read" : "holds no entry of it", why.c_str());
        return;
    }
    std::printf("Left out any id from %u to %u", static_cast<unsigned>(m.first_id),
                static_cast<unsigned>(m.last_id));
    // Some ids of the range may have been kept all the same; their number is mentioned so that the
    // range is not read as lost completely.
    if (kept != 0) std::printf(" other than the %llu kept", static_cast<unsigned long long>(kept));
    std::printf(": their words lie in block %u, which can't be read (unreadable)\n",
                static_cast<unsigned>(m.block));
}

void text_sink::unreadable_block(std::uint32_t block, std::string_view error) {
    output_text line;
    line.text("Can't read block ").number(block).text(": ").text(error).text("\n");
    line.print();
}

void text_sink::clamped(const misfit& m, std::string_view name) {
    std::printf("id %u %.*s %llu clamped to %llu\n", static_cast<unsigned>(m.id),
                static_cast<int>(name.size()), name.data(),
                static_cast<unsigned long long>(m.value),
                static_cast<unsigned long long>(m.stored));
}

// The summary, the name that rebuild chose when it chose one, and the kernel's effect.
void text_sink::rebuilt(std::string_view path, bool named_by_tool, const rewrite_counts& counts) {
    // The order matters: the counts leave their line open, the path clause may extend it, and the
    // line end must come before the kernel's effect, which is a line of its own.
    print_rewrite_counts(counts);
    if (named_by_tool)
        std::printf("; the new file is %.*s", static_cast<int>(path.size()), path.data());
    std::printf("\n");
    print_kernel_effect(counts);
}

void text_sink::converted(std::string_view path, std::uint32_t, const rewrite_counts& counts) {
    // Passing false keeps the path out of the summary; the version is not printed either.
    rebuilt(path, false, counts);
}

void text_sink::repaired(const repair_record& r) {
    print_rewrite_counts(r.counts);
    // One of the two numbers is enough to show the clause, and the other then appears as 0.
    if (r.usage_set != 0 || r.owners_added != 0)
        std::printf("; usage from the filesystem: %s with other usage set, %llu added for owners "
                    "without an entry",
                    count_of(r.usage_set, "entry", "entries").c_str(),
                    static_cast<unsigned long long>(r.owners_added));
    std::printf("; the old bytes are in %.*s\n", static_cast<int>(r.backup.size()), r.backup.data());
    print_kernel_effect(r.counts);
    // A reason is given here only when usage was not taken from the filesystem; it follows the
    // kernel's effect on a separate line.
    if (!r.usage_not_counted.empty())
        std::printf("The entries keep their own usage: %.*s\n",
                    static_cast<int>(r.usage_not_counted.size()), r.usage_not_counted.data());
}

void text_sink::restored(std::string_view backup, std::int64_t bytes) {
    std::printf("%lld bytes written from %.*s: the file holds the backup's bytes\n",
                static_cast<long long>(bytes), static_cast<int>(backup.size()), backup.data());
}

void text_sink::begin_map(std::uint64_t first, std::uint64_t last) {
    // isatty returns 1 only for a terminal, so a pipe, a regular file or an error selects letters.
    // The drawing made here must exist before add_to_map or end_map is called, as both use map_
    // without testing it.
    map_ = make_text_map(first, last, ::isatty(STDOUT_FILENO) == 1);
}

void text_sink::add_to_map(const map_piece& piece) { map_->add(piece); }

void text_sink::end_map() {
    // finish needs the drawing, so it comes before the reset that destroys it and leaves map_
    // empty for the next begin_map.
    map_->finish();
    map_.reset();
}

void text_sink::map_picture(const map_picture_record& r) {
    output_text line;
    line.text(r.last == r.first ? "Block " : "Blocks ").number(r.first);
    // A range of one block is written as "Block 5", with neither the plural nor an end.
    if (r.last != r.first) line.text(" to ").number(r.last);
    line.text(" drawn in ").text(r.path).text(": ")
        .count(r.cells, "cell", "cells")
        .text(" of ")
        .count(r.blocks_a_cell, "block", "blocks")
        .text(", ")
        .number(r.columns)
        .text(" to a row\n");
    line.print();
}

void text_sink::end_absent_run() {
    // A count of 0 means that no run is open, so callers can call this before any line without
    // checking first.
    if (absent_.count == 0) return;
    // Both ends are inclusive, hence the minus one: id 100 at word 20 with a count of 3 gives ids
    // 100 to 102 and words 20 to 22.
    const std::uint32_t last_id = absent_.id + absent_.count - 1;
    const std::uint32_t last_word = absent_.word + absent_.count - 1;
    if (absent_.count == 1) {
        listing_.text("id ").number(absent_.id).text(": referenced by ");
        put_word_place(listing_, absent_.block, absent_.word);
    } else {
        listing_.text("ids ").number(absent_.id).text(" to ").number(last_id);
        listing_.text(": referenced by block ").number(absent_.block);
        listing_.text(" words ").number(absent_.word).text(" to ").number(last_word);
    }
    listing_.text(" but not present\n");
    // Clearing the count closes the run; without it the next call would write the same line again.
    // The other members may keep old values, since they are not read while the count is 0.
    absent_.count = 0;
    print_when_full();
}

void text_sink::print_when_full() {
    // Callers come here after a finished line, so a piece is not cut in the middle of one. What
    // stays below the threshold waits for a summary or for end_answer.
    if (listing_.size() >= listing_print_size) listing_.print();
}

// The one way the commands print their answers: each hands what it found to the record sink
// as records (a header, a block, a step, an entry, a summary...), made of the decoded values
// and nothing printed. The sink, chosen once at the start of the run, prints them: the text
// sink as the tool has always printed them, the JSON Lines sink as one object each (under
// -j). A command never asks which sink it has.
//
// What a command prints as a refusal or a failure ("Bad id: x", "Can't read ...") is text in
// every format: it goes to standard output as it is, and the JSON Lines sink, which keeps
// what the command prints as text, says it as the answer's error or text object.
//
// A new format is one more sink: a class of its own (it may derive from text_sink, see
// text_sink.hpp, to keep the text of the records it does not reshape), one row in the table
// of formats in record_sink.cpp and the option that chooses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string_view>
#include <vector>

#include "map_drawing.hpp"
#include "owner_usage.hpp"
#include "quota_check.hpp"
#include "owner_report.hpp"
#include "quota_layout.hpp"
#include "quota_lookup.hpp"
#include "quota_rebuild.hpp"
#include "quota_tree.hpp"
#include "usage_compare.hpp"

// One entry of dump, as the walk lists it, decoded.
struct listed_entry_record {
    std::uint32_t block;  // the data block that holds it
    std::size_t slot;
    bool placed;  // the id's own path through the tree leads to this block
    const quota_entry& entry;
    const entry_layout& layout;
};

// dump's bad reference: `named_before` when it names an unreadable block that an earlier
// one named already.
struct bad_reference_record {
    const tree_step& step;
    const tree_file& file;
    bool named_before;
};

// What dump counts: the entries listed, the bad references skipped and, of those, the
// distinct blocks that could not be read.
struct dump_summary_record {
    unsigned long long entries, bad_references, unreadable_blocks;
};

// What usage counts: the owners that the filesystem holds, the entries that the kernel finds,
// each kind of difference, and the blocks of the quota file that could not be read.
struct usage_summary_record {
    unsigned long long owners = 0, entries = 0, differ = 0, missing = 0, without_inodes = 0;
    std::uint64_t unreadable_blocks = 0;
};

// The findings of check that stand on their own counted by severity (one for each cause: what
// a fault explains is folded into it), and the ids that the kernel cannot reach.
struct finding_totals {
    unsigned long long faults = 0, warnings = 0, unreachable = 0, limited = 0;
};

// One finding of check; the text lists what a fault explains only when `everything` is asked.
struct finding_record {
    const check_finding& finding;
    const tree_file& file;  // as check read it
    bool everything;
};

// What check saw, the totals, and the blocks that could not be read (ascending, each once).
struct check_summary_record {
    const check_counts& seen;
    const finding_totals& totals;
    const std::vector<std::uint32_t>& unreadable_blocks;
};

// What set changed in an id's entry: the field, its old value and the data block as written.
// `keeps_entry` when the inode time became 1 so that the entry does not read as free;
// `new_slot` when set added the entry, at that slot of place.block.
struct field_change_record {
    std::uint32_t id;
    std::string_view field_name;
    const layout_field<quota_entry>& field;
    const entry_layout& layout;
    const entry_place& place;
    const quota_entry& before;
    const block_bytes& after;
    bool keeps_entry;
    std::optional<std::size_t> new_slot;
};

// The fields that the limit commands give (limit, import, merge-limits), in the order they
// print them: the four limits, then the two grace times.
inline constexpr std::uint64_t quota_entry::*limit_fields[] = {
    &quota_entry::block_soft_limit, &quota_entry::block_hard_limit,
    &quota_entry::inode_soft_limit, &quota_entry::inode_hard_limit,
    &quota_entry::block_time_limit, &quota_entry::inode_time_limit,
};
constexpr std::size_t limit_count = 4;  // the first four: the limits themselves

// What a limit command did to one id: its entry before (all 0 but the id for an entry added)
// and after; `block` 0 when it has no entry and gets none (no limits to give it).
struct limit_record {
    std::uint32_t id;
    quota_entry before, after;
    std::uint32_t block;
    std::size_t slot;
    bool added;
};

// Their counts, and whether anything was written (not for a dry run).
struct limit_summary_record {
    std::uint64_t changed, added, unchanged;
    bool dry;
};

// export into a file: the entries written, the bad references the walk skipped.
struct export_summary_record {
    std::string_view path;
    std::uint64_t entries, bad_references;
};

// diff's fields, in the order it compares them: the limits first, then the usage, then the
// grace times.
inline constexpr std::uint64_t quota_entry::*compared_fields[] = {
    &quota_entry::block_soft_limit, &quota_entry::block_hard_limit,
    &quota_entry::inode_soft_limit, &quota_entry::inode_hard_limit,
    &quota_entry::space_in_use,     &quota_entry::inodes_in_use,
    &quota_entry::block_time_limit, &quota_entry::inode_time_limit,
};

// diff: an id whose entries differ, or that one file lacks (nullptr there); `other_name` is
// the other file as typed.
struct entry_difference_record {
    std::uint32_t id;
    const quota_entry* open;
    const quota_entry* other;
    std::string_view other_name;
};

struct difference_summary_record {
    std::uint64_t differ, only_open, only_other, same;
    std::string_view other_name;
};

// report: one entry, its owner's name ("" when the system has none) and its grace periods.
struct report_row_record {
    const quota_entry& entry;
    std::string_view name;
    grace_state space, inodes;
};

// Why the ids of `m` have no entry, as a word: "unreadable" or "overwritten".
constexpr std::string_view why_missing(const missing_ids& m) {
    return m.unreadable ? "unreadable" : "overwritten";
}

// What rebuild, repair and convert wrote: the entries kept, the blocks of the new file, the
// blocks that could not be read, and what the kernel does about what was left out ("" when
// nothing was).
struct rewrite_counts {
    const rebuild_selection& kept;
    std::uint32_t blocks;
    std::uint64_t unreadable;
    std::string_view kernel_effect;
};

// What repair did: its counts, the backup that holds the old bytes, and under -t what it
// took from the filesystem (`usage_not_counted` says why it took nothing, when it did not).
struct repair_record {
    std::string_view backup;
    const rewrite_counts& counts;
    std::uint64_t usage_set, owners_added;
    std::string_view usage_not_counted;
};

// map into an SVG file: the blocks drawn there, and how.
struct map_picture_record {
    std::string_view path;
    std::uint64_t first, last;
    std::uint64_t cells, blocks_a_cell, columns;
};

class record_sink {
public:
    virtual ~record_sink() = default;

    // The run, and each command line of a script (-c, -f), as it is answered; `failed` when
    // the command failed. The line is empty when it was too long to run.
    virtual void begin_run() = 0;
    virtual void begin_answer(std::string_view line) = 0;
    virtual void end_answer(bool failed) = 0;

    // ph: the header, and the quota type that its magic names (nullptr when none).
    virtual void header(const quota_header& header, const quota_type* type) = 0;
    // ptb, pdq0 and pdq1: block `number` as it reads, bytes past the end as zeros.
    virtual void tree_block(std::uint32_t number, const block_bytes& block) = 0;
    virtual void quota_block(std::uint32_t number, const block_bytes& block,
                             const entry_layout& layout) = 0;
    // pi: the base information's bytes.
    virtual void base_info(const base_info_bytes& bytes) = 0;

    // find: each step of the walk to the id's entry, then the entry when it was found.
    virtual void find_step(const tree_step& step, const tree_file& file) = 0;
    virtual void found_entry(const lookup& found, const entry_layout& layout) = 0;

    // dump: what the walk meets, in its order, then the counts.
    virtual void bad_reference(const bad_reference_record& bad) = 0;
    virtual void listed_entry(const listed_entry_record& entry) = 0;
    // A level 3 word whose data block does not hold its id.
    virtual void absent_id(const tree_step& via) = 0;
    virtual void dump_summary(const dump_summary_record& counts) = 0;

    // usage: each difference between an id's entry and what the filesystem holds for it, in
    // ascending id order, then the counts.
    virtual void usage_differs(std::uint32_t id, const owner_usage& entry,
                               const owner_usage& held) = 0;
    virtual void usage_missing(std::uint32_t id, const owner_usage& held) = 0;
    virtual void usage_without_inodes(std::uint32_t id, const owner_usage& entry) = 0;
    virtual void usage_summary(const usage_summary_record& counts) = 0;
    // One difference, as the one of the three above that its kind names.
    void put_difference(const usage_difference& d);

    // check: each finding in the order of blocks, then what it saw and the totals.
    virtual void finding(const finding_record& finding) = 0;
    // check under -t: the usage differences as warnings, after the findings; in text, many of
    // one kind make one line, unless `everything` is asked for.
    virtual void usage_warnings(std::span<const usage_difference> differences,
                                bool everything) = 0;
    virtual void check_summary(const check_summary_record& summary) = 0;

    // set: the field written.
    virtual void field_change(const field_change_record& change) = 0;
    // limit, import and merge-limits: an id, then (for the many-ids commands) the counts.
    virtual void limit_change(const limit_record& change) = 0;
    virtual void limit_summary(const limit_summary_record& counts) = 0;
    // export: the file's text to standard output, a line at a time (any format), or the
    // summary of an export into a file.
    virtual void export_summary(const export_summary_record& summary) = 0;
    // diff: each id that differs, in ascending order, then the counts.
    virtual void entry_difference(const entry_difference_record& difference) = 0;
    virtual void difference_summary(const difference_summary_record& counts) = 0;
    // report: the table's head, a row per id, then the count of rows.
    virtual void report_header() = 0;
    virtual void report_row(const report_row_record& row) = 0;
    virtual void report_summary(std::uint64_t rows) = 0;

    // rebuild, repair and convert, as they select the entries: an entry left out because
    // `kept` holds its id, the ids that the tree names and no entry kept gives back (`id`,
    // or for a tree block that can't be read the range of `missing` less the `kept` ones
    // that entries elsewhere give back), and each block that could not be read, once, with
    // the source's words for its error.
    virtual void left_out_entry(const entry_position& dropped, const entry_position& kept) = 0;
    virtual void left_out_ids(const missing_ids& missing, std::uint32_t id,
                              std::uint64_t kept) = 0;
    virtual void unreadable_block(std::uint32_t block, std::string_view error) = 0;
    // convert: each value that it stored as the largest that its field holds.
    virtual void clamped(const misfit& value, std::string_view field) = 0;
    // What each wrote, at the end.
    // `named_by_tool` when the path typed was a directory, and rebuild chose the file's name.
    virtual void rebuilt(std::string_view path, bool named_by_tool,
                         const rewrite_counts& counts) = 0;
    virtual void converted(std::string_view path, std::uint32_t version,
                           const rewrite_counts& counts) = 0;
    virtual void repaired(const repair_record& repair) = 0;
    // restore: the bytes of the backup written back.
    virtual void restored(std::string_view backup, std::int64_t bytes) = 0;

    // map on standard output: blocks `first` to `last` as check's roles give them, a piece
    // at a time in ascending order, then the end (none when a signal stopped the check).
    virtual void begin_map(std::uint64_t first, std::uint64_t last) = 0;
    virtual void add_to_map(const map_piece& piece) = 0;
    virtual void end_map() = 0;
    // map into an SVG file: said once the file is whole.
    virtual void map_picture(const map_picture_record& picture) = 0;
};

// The sink of this run: the text sink until choose_output_format says otherwise.
record_sink& records();

// The formats that a run may print its answers in.
enum class output_format { text, json_lines };
// Chosen once, at the start of the run (and by the tests around each run).
void choose_output_format(output_format format);

// The sinks, one for each format.
std::unique_ptr<record_sink> make_text_sink();
std::unique_ptr<record_sink> make_json_lines_sink();

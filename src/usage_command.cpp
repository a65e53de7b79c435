// usage: the entries that the tree reaches where their ids' own words lead (the entries that
// the kernel finds), each id's first, set beside what one scan of the filesystem counts for
// each owner, in ascending id order. Three kinds of difference: an entry whose usage is not
// the filesystem's, an owner without an entry, an entry with usage whose owner has no inode.
// An entry of no usage whose owner has no inode (limits kept for later) is no difference.
#include <cstdio>

#include "command_table.hpp"
#include "json_lines.hpp"
#include "output.hpp"
#include "owner_usage.hpp"
#include "quota_tree.hpp"
#include "tree_open.hpp"

namespace {

// The entries' usage, as the kernel would read it: the first placed entry of each id.
class entry_usage_lister : public entry_visitor {
public:
    explicit entry_usage_lister(const entry_layout& layout) : layout_(layout) {}

    void on_entry(const listed_entry& entry) override {
        if (!entry.placed) return;
        const quota_entry e = decode_entry(entry.block, layout_, entry.slot);
        usage.try_emplace(entry.id, owner_usage{e.inodes_in_use, e.space_in_use});
    }

    usage_by_owner usage;

private:
    const entry_layout& layout_;
};

struct usage_totals {
    unsigned long long owners = 0, entries = 0, differ = 0, missing = 0, without_inodes = 0;
    unsigned long long differences() const { return differ + missing + without_inodes; }
};

// One line or object per difference, as the comparison meets them.
class difference_printer {
public:
    void differs(std::uint32_t id, const owner_usage& entry, const owner_usage& held) {
        if (json_output()) {
            json_object("usage_differs")
                .number("id", id)
                .number("entry_inodes", entry.inodes)
                .number("filesystem_inodes", held.inodes)
                .number("entry_space", entry.space)
                .number("filesystem_space", held.space)
                .end();
            return;
        }
        out_.text("id ").number(id).text(": inodes ").number(entry.inodes).text(" in the entry, ");
        out_.number(held.inodes).text(" in the filesystem; space ").number(entry.space);
        out_.text(" in the entry, ").number(held.space).text(" in the filesystem\n");
        print_when_full();
    }

    void missing(std::uint32_t id, const owner_usage& held) {
        if (json_output()) {
            json_object("missing_entry")
                .number("id", id)
                .number("filesystem_inodes", held.inodes)
                .number("filesystem_space", held.space)
                .end();
            return;
        }
        out_.text("id ").number(id).text(": no entry; the filesystem holds ");
        out_.count(held.inodes, "inode", "inodes").text(", space ").number(held.space).text("\n");
        print_when_full();
    }

    void without_inodes(std::uint32_t id, const owner_usage& entry) {
        if (json_output()) {
            json_object("usage_without_inodes")
                .number("id", id)
                .number("entry_inodes", entry.inodes)
                .number("entry_space", entry.space)
                .end();
            return;
        }
        out_.text("id ")
            .number(id)
            .text(": the entry counts ")
            .count(entry.inodes, "inode", "inodes");
        out_.text(", space ").number(entry.space).text("; the filesystem holds no inode of it\n");
        print_when_full();
    }

    void summary(const usage_totals& t, std::uint64_t unreadable) {
        if (json_output()) {
            json_object("summary")
                .number("owners", t.owners)
                .number("entries", t.entries)
                .number("differ", t.differ)
                .number("missing", t.missing)
                .number("without_inodes", t.without_inodes)
                .number("unreadable_blocks", unreadable)
                .end();
            return;
        }
        out_.count(t.owners, "owner", "owners").text(" in the filesystem, ");
        out_.count(t.entries, "entry", "entries")
            .text(": ")
            .number(t.differ)
            .text(" with other usage, ");
        out_.count(t.missing, "owner", "owners").text(" without an entry, ").number(t.without_inodes);
        out_.text(" with usage but no inodes");
        if (unreadable != 0)
            out_.text("; ")
                .count(unreadable, "block", "blocks")
                .text(" of the quota file could not be read");
        out_.text("\n").print();
    }

private:
    void print_when_full() {
        if (out_.size() >= print_size) out_.print();
    }

    static constexpr std::size_t print_size = 64 * 1024;
    output_text out_;
};

bool same_usage(const owner_usage& a, const owner_usage& b) {
    return a.inodes == b.inodes && a.space == b.space;
}

// Both lists in ascending id order, side by side.
usage_totals compare_usage(const usage_by_owner& entries, const usage_by_owner& held,
                           difference_printer& printer) {
    usage_totals totals{held.size(), entries.size()};
    auto e = entries.begin();
    auto h = held.begin();
    while (e != entries.end() || h != held.end()) {
        if (h == held.end() || (e != entries.end() && e->first < h->first)) {
            if (e->second.inodes != 0 || e->second.space != 0) {
                printer.without_inodes(e->first, e->second);
                ++totals.without_inodes;
            }
            ++e;
        } else if (e == entries.end() || h->first < e->first) {
            printer.missing(h->first, h->second);
            ++totals.missing;
            ++h;
        } else {
            if (!same_usage(e->second, h->second)) {
                printer.differs(e->first, e->second, h->second);
                ++totals.differ;
            }
            ++e;
            ++h;
        }
    }
    return totals;
}

void compare_with_filesystem(field_list fields) {
    if (!filesystem_at_hand()) {
        std::printf("usage needs an ext4 image: open it with -t TYPE\n");
        note_command_failed();
        return;
    }
    const version_choice version = parse_version_field(fields, 0);
    if (!version.good) return;
    const opened_tree opened =
        open_tree({version.layout, nullptr, header_use::version_unless_typed});
    if (!opened.ok()) {
        print_open_failure(opened.failure, version_hint);
        return;
    }
    entry_usage_lister lister(*opened.file.entries);
    const entry_walk_counts walked = walk_entries(opened.file, lister);
    usage_by_owner held;
    const std::string why = count_filesystem_usage(held);
    if (!why.empty()) {
        std::printf("%s: %s\n", usage_count_failure, why.c_str());
        note_command_failed();
        return;
    }
    difference_printer printer;
    const usage_totals totals = compare_usage(lister.usage, held, printer);
    printer.summary(totals, walked.unreadable);
    if (walked.unreadable != 0) note_command_failed();
    if (totals.differences() != 0) note_faults_found();
}

constexpr command rows[] = {
    field_command("usage",
                  "usage [0|1] - under -t, compare the entries' usage with the filesystem's", 0, 1,
                  compare_with_filesystem,
                  "Counts what the filesystem holds for each owner (its inodes, and the bytes of\n"
                  "their blocks, as the kernel charges them) and lists every id whose entry\n"
                  "differs, every owner without an entry and every entry with usage but no\n"
                  "inodes; the last line counts them. Needs an ext4 image (-t).\n"),
};

}  // namespace

std::span<const command> usage_commands() { return rows; }

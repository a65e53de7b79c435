/*
 * Gathers one usage record per id from a walk of the quota tree, then compares those records with
 * the filesystem's counts. The walk hands its entries to a visitor, which fills a container
 * ordered by id. The comparison steps through both containers together and depends on that shared
 * order.
 */
#include "usage_compare.hpp"

#include "quota_slots.hpp"

namespace {

// The entries' usage, as the kernel would read it: the first placed entry of each id.
class entry_usage_lister : public entry_visitor {
public:
    explicit entry_usage_lister(const entry_layout& layout) : layout_(layout) {}

    void on_entry(const listed_entry& entry) override {
        if (!entry.placed) return;
        const quota_entry e = decode_entry(entry.block, layout_, entry.slot);
        // try_emplace leaves an id that is already there alone, so a later duplicate can't replace
        // the first entry.
        usage.try_emplace(entry.id, owner_usage{e.inodes_in_use, e.space_in_use});
    }

    usage_by_owner usage;

private:
    const entry_layout& layout_;
};

bool same_usage(const owner_usage& a, const owner_usage& b) {
    return a.inodes == b.inodes && a.space == b.space;
}

}  // namespace

usage_by_owner entries_usage(const tree_file& file, entry_walk_counts& walked) {
    entry_usage_lister lister(*file.entries);
    walked = walk_entries(file, lister);
    return std::move(lister.usage);
}

std::vector<usage_difference> compare_usage(const usage_by_owner& entries,
                                             const usage_by_owner& held) {
    std::vector<usage_difference> differences;
    auto e = entries.begin();
    auto h = held.begin();
    // The lower id goes first, and an exhausted side leaves the rest to the other. With entries 1
    // and 5 and owners 1 and 7, the 1s are compared, 5 is no_inodes if it counts usage, and 7 is
    // no_entry.
    while (e != entries.end() || h != held.end()) {
        if (h == held.end() || (e != entries.end() && e->first < h->first)) {
            if (e->second.inodes != 0 || e->second.space != 0)
                differences.push_back({usage_difference_kind::no_inodes, e->first, e->second, {}});
            ++e;
        } else if (e == entries.end() || h->first < e->first) {
            differences.push_back({usage_difference_kind::no_entry, h->first, {}, h->second});
            ++h;
        } else {
            if (!same_usage(e->second, h->second))
                differences.push_back(
                    {usage_difference_kind::other_usage, e->first, e->second, h->second});
            ++e;
            ++h;
        }
    }
    return differences;
}

// What damage hides, and where it is: the blocks that the tree does not reach but that hold
// live entries, and every entry that its own id's lookup does not find where it lies. Each
// such entry is blamed on the first word on its id's way that is at fault already (or that is
// 0 where the entry shows it should name a block), so that the finding stands at the damaged
// place and not at the entry. Then the mends: a word whose right value the file determines
// (one candidate, never a guess among several) gets it, and so does a data block's count.
#include <iterator>
#include <map>

#include "check/rules.hpp"
#include "hidden_survey.hpp"
#include "quota_roles.hpp"

namespace {

// Counts one more entry of `id` in the finding: `count` of them, ids `id` to `last_id`.
void count_lost(check_finding& f, std::uint32_t id) {
    if (f.count++ == 0) {
        f.id = f.last_id = id;
        return;
    }
    f.id = std::min(f.id, id);
    f.last_id = std::max(f.last_id, id);
}

// A plainly live data block that the tree does not reach, and any other block there that
// holds something: a tree block whose parent's word is lost, perhaps.
class hidden_blocks : public hidden_visitor {
public:
    explicit hidden_blocks(check_state& s) : s_(s) {}

    void on_live_data(std::uint32_t block, const block_bytes& bytes, std::size_t,
                      const std::vector<std::uint8_t>& slots) override {
        check_finding f{.code = finding_code::entries_hidden, .block = block, .target = block};
        for (const std::uint8_t slot : slots) {
            const std::uint32_t id = slot_id(bytes, s_.layout, slot);
            s_.lost.push_back({id, block, slot, has_limits(bytes, s_.layout, slot), std::nullopt});
            count_lost(f, id);
        }
        s_.add(f);
        s_.listed_elsewhere.push_back(block);
        s_.hidden_blocks.push_back(block);
    }
    // A partial last block is past every block that a word may name: no tree block.
    void on_other(std::uint32_t block, const block_bytes&) override {
        if (block < s_.in.file.whole_blocks) others.push_back(block);
        s_.unreached_with_bytes.push_back(block);
    }
    void on_unreadable(std::uint32_t block, int) override { s_.unreadable.insert(block); }

    std::vector<std::uint32_t> others;

private:
    check_state& s_;
};

// The word findings of the walk, by place, so that an entry's way can be matched with them.
class word_findings {
public:
    explicit word_findings(std::vector<check_finding>& findings) : findings_(findings) {
        for (std::size_t i = 0; i < findings.size(); ++i)
            if (is_word_finding(findings[i].code)) at_.push_back(i);
        std::sort(at_.begin(), at_.end(), [&](std::size_t a, std::size_t b) {
            const check_finding &x = findings_[a], &y = findings_[b];
            return x.block != y.block ? x.block < y.block : x.word < y.word;
        });
    }
    // The finding that covers word `word` of block `block`, or nullptr.
    check_finding* at(std::uint32_t block, std::uint32_t word) {
        const auto it = std::upper_bound(at_.begin(), at_.end(), std::pair{block, word},
                                         [&](const std::pair<std::uint32_t, std::uint32_t>& p,
                                             std::size_t i) {
                                             const check_finding& f = findings_[i];
                                             return p.first != f.block ? p.first < f.block
                                                                       : p.second < f.word;
                                         });
        if (it == at_.begin()) return nullptr;
        check_finding& f = findings_[*(it - 1)];
        return f.block == block && word >= f.word && word <= last_word_of(f) ? &f : nullptr;
    }

    // The first finding on a lookup's way: at a word, or the root's when it can't be read.
    check_finding* on_way(const lookup& way) {
        for (std::size_t i = 0; i < way.step_count; ++i) {
            const tree_step& step = way.steps[i];
            if (step.level < 0 && step.verdict == reference_verdict::unreadable) return root();
            if (step.level < 0) continue;
            if (check_finding* f = at(step.block, step.word)) return f;
        }
        return nullptr;
    }
    check_finding* root() {
        for (check_finding& f : findings_)
            if (f.code == finding_code::root_unreadable) return &f;
        return nullptr;
    }

    static bool is_word_finding(finding_code code) {
        switch (code) {
            case finding_code::word_outside:
            case finding_code::word_past_blocks:
            case finding_code::word_loop:
            case finding_code::word_unreadable:
            case finding_code::word_shares_tree_block:
            case finding_code::word_names_data_as_tree:
            case finding_code::word_names_tree_as_data:
            case finding_code::empty_tree_block:
            case finding_code::id_not_present:
            // Made by the blame itself, so met only by what follows it.
            case finding_code::word_missing:
            case finding_code::tree_word_missing:
            case finding_code::root_unreadable: return true;
            default: return false;
        }
    }

private:
    std::vector<check_finding>& findings_;
    std::vector<std::size_t> at_;
};


bool is_damaged_block_finding(finding_code code) {
    return code == finding_code::data_block_all_zero || code == finding_code::data_block_random ||
           code == finding_code::data_block_torn;
}

// The finding that an entry's loss is put down to: an index into the findings, or none.
constexpr std::size_t no_finding = ~std::size_t{0};

// Blames each lost entry on the first finding on its id's way, or on a word of 0 in a block
// that the tree reaches where its way leads; an entry that nothing on its way explains keeps
// its own finding, and one in a hidden block that nothing explains is its block's. Each id
// that no lookup finds is counted once, on the finding it is blamed on, with whether its
// entry sets a limit. Returns each lost entry's finding, in the order of s.lost.
std::vector<std::size_t> blame_lost_entries(check_state& s) {
    std::vector<check_finding>& findings = s.report.findings;
    // An entry that another entry of its id comes before is at fault itself, but where that
    // other one lies in a tree block: a slot there is no entry, and the entry is lost.
    std::erase_if(s.lost, [&](const lost_entry& e) {
        if (!e.own || e.own->code != finding_code::entry_shadowed ||
            s.tree_blocks.contains(e.own->target))
            return false;
        s.add(*e.own);
        return true;
    });
    word_findings words(findings);
    std::map<std::pair<std::uint32_t, std::uint32_t>, check_finding> missing;  // (block, word)
    std::vector<check_finding> unexplained;
    // Where each entry's blame lies until the new findings are added: an existing finding,
    // a word of 0 (its place), or its own finding (its index among the unexplained).
    struct pending {
        std::size_t existing = no_finding, unexplained = no_finding;
        std::pair<std::uint32_t, std::uint32_t> missing_at{0, 0};
        bool reachable = false;  // a lookup of its id finds an entry of it elsewhere
    };
    std::vector<pending> blames(s.lost.size());
    for (std::size_t k = 0; k < s.lost.size(); ++k) {
        const lost_entry& e = s.lost[k];
        pending& p = blames[k];
        const lookup way = find_entry(s.in.file, e.id, *s.cache);
        p.reachable = way.entry.has_value();
        check_finding* blamed = words.on_way(way);
        const tree_step& last = way.steps[way.step_count - 1];
        // A word of 0 in a block that the tree reaches, where the entry shows that it should
        // name a block: at level 3, the data block that holds the entry; below, a tree block
        // that the entries below it show (propose_mends finds it).
        if (blamed == nullptr && last.level >= 0 && last.verdict == reference_verdict::none &&
            s.role_of(last.block)) {
            check_finding& f = missing[{last.block, last.word}];
            const bool level_3 = last.level == tree_depth - 1;
            if (f.count == 0)
                f = {.code = level_3 ? finding_code::word_missing : finding_code::tree_word_missing,
                     .level = static_cast<std::uint8_t>(last.level),
                     .byte = static_cast<std::uint16_t>(last.word * tree_word_size),
                     .block = last.block,
                     .word = last.word,
                     .target = level_3 ? e.block : 0,
                     .id = last.id};
            p.missing_at = {last.block, last.word};
            if (level_3)
                ++f.count;
            else
                count_lost(f, e.id);
            continue;
        }
        if (blamed != nullptr) {
            if (blamed->code == finding_code::empty_tree_block)
                blamed->code = finding_code::empty_tree_block_loses;
            if (blamed->code == finding_code::empty_tree_block_loses) count_lost(*blamed, e.id);
            p.existing = static_cast<std::size_t>(blamed - findings.data());
        } else if (e.own) {
            p.unexplained = unexplained.size();
            unexplained.push_back(*e.own);
        }
    }
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> missing_index;
    for (const auto& [place, f] : missing) {
        missing_index[place] = findings.size();
        findings.push_back(f);
    }
    const std::size_t first_unexplained = findings.size();
    for (const check_finding& f : unexplained) findings.push_back(f);
    // A hidden block's entries that nothing explains are its own finding's.
    std::map<std::uint32_t, std::size_t> hidden_at;  // block -> its entries_hidden finding
    for (std::size_t i = 0; i < first_unexplained; ++i)
        if (findings[i].code == finding_code::entries_hidden) hidden_at[findings[i].target] = i;
    std::map<std::uint32_t, std::size_t> diagnosed;  // damaged block -> its fault
    for (std::size_t i = 0; i < first_unexplained; ++i)
        if (is_damaged_block_finding(findings[i].code)) diagnosed[findings[i].block] = i;
    std::vector<std::size_t> blamed(s.lost.size(), no_finding);
    std::unordered_set<std::uint32_t> counted;
    for (std::size_t k = 0; k < s.lost.size(); ++k) {
        const pending& p = blames[k];
        const lost_entry& e = s.lost[k];
        std::size_t& at = blamed[k];
        if (p.existing != no_finding)
            at = p.existing;
        else if (p.unexplained != no_finding)
            at = first_unexplained + p.unexplained;
        else if (const auto m = missing_index.find(p.missing_at); m != missing_index.end())
            at = m->second;
        else if (const auto h = hidden_at.find(e.block); h != hidden_at.end())
            at = h->second;
        if (at == no_finding || p.reachable || !counted.insert(e.id).second) continue;
        // A word that a damaged block's fault explains: that fault counts its ids already.
        if (findings[at].folded) {
            if (const auto c = diagnosed.find(findings[at].cause_block); c != diagnosed.end())
                findings[c->second].limited += e.limited;
            continue;
        }
        ++findings[at].unreachable;
        findings[at].limited += e.limited;
    }
    return blamed;
}

constexpr std::uint8_t word_width = 4, count_width = 2;

void mend_at_place(check_finding& f, std::uint8_t width, std::uint32_t value) {
    f.mend_width = width;
    f.mend_block = f.block;
    f.mend_byte = f.byte;
    f.mend_value = value;
}

// The head of the free-entry list, when the file shows it plainly: the one data block of
// the tree with a free slot whose previous block is 0. The finding at byte 28 of block 0, or
// else the one that says the block is off the list, gets it.
void mend_free_entry_head(check_state& s, block_cache& cache) {
    std::uint32_t head = 0;
    for (const block_role& role : s.data_roles) {
        if (role.entries >= s.layout.per_block) continue;
        int error = 0;
        const block_bytes* bytes = cache.read(role.block, error);
        if (bytes == nullptr || decode_quota_block_head(*bytes).prev_block != 0) continue;
        if (head != 0) return;  // two would be a guess
        head = role.block;
    }
    if (head == 0 || head == s.in.info.free_entry) return;
    for (check_finding& f : s.report.findings) {
        const bool at_head_field = f.block == 0 && f.byte == free_entry_byte;
        const bool off_list = f.code == finding_code::free_slots_off_list && f.target == head;
        if (!at_head_field && !(off_list && s.in.info.free_entry == 0)) continue;
        f.mend_width = word_width;
        f.mend_block = 0;
        f.mend_byte = free_entry_byte;
        f.mend_value = head;
        return;
    }
}

// The one block that holds the entry of `id` where the tree does not find it, or 0.
std::uint32_t only_block_holding(const std::vector<lost_entry>& by_id, std::uint32_t id) {
    const auto first = std::lower_bound(by_id.begin(), by_id.end(), id,
                                        [](const lost_entry& e, std::uint32_t v) { return e.id < v; });
    if (first == by_id.end() || first->id != id) return 0;
    const auto next = first + 1;
    return next != by_id.end() && next->id == id && next->block != first->block ? 0 : first->block;
}

bool is_wrong_target(finding_code code) {
    switch (code) {
        case finding_code::word_outside:
        case finding_code::word_past_blocks:
        case finding_code::word_loop:
        case finding_code::word_shares_tree_block:
        case finding_code::word_names_data_as_tree:
        case finding_code::word_names_tree_as_data:
        case finding_code::id_not_present:
        case finding_code::word_missing:
        case finding_code::tree_word_missing: return true;
        default: return false;
    }
}

// A block that the tree does not reach whose words show it a tree block: its level, and the
// id bits of the range of ids that the entries below it agree on.
struct hidden_tree_block {
    std::uint32_t block;
    int level;
    std::uint32_t range;
};

std::vector<hidden_tree_block> hidden_tree_blocks(check_state& s,
                                                  const std::vector<std::uint32_t>& others,
                                                  block_cache& cache) {
    tree_heights heights(s.in.file, cache, nullptr);
    tree_ranges ranges(s.in.file, cache);
    std::vector<hidden_tree_block> found;
    for (const std::uint32_t b : others) {
        int error = 0;
        const block_bytes* read = cache.read(b, error);
        if (read == nullptr) continue;
        const block_bytes bytes = *read;
        const std::optional<int> height = heights.of(b, bytes);
        if (!height || *height < 1 || *height > tree_depth - 1) continue;
        const int level = tree_depth - *height;
        if (const std::optional<std::uint32_t> range = ranges.of(b, level))
            found.push_back({b, level, *range});
    }
    return found;
}

// The ids that a tree block of `level` serves, from `range` on: the last of them.
std::uint32_t last_id_of_range(std::uint32_t range, int level) {
    const int bits = 8 * (tree_depth - level);
    return bits >= 32 ? ~std::uint32_t{0} : range | ((std::uint32_t{1} << bits) - 1);
}

// What one bad word hides is listed with its fault: each hidden data block whose entries
// are all blamed on it, and each hidden tree block whose ids' way passes it above the
// block's level. The blocks' own findings are folded into it; the tree blocks are no longer
// leaked.
void fold_hidden_blocks(check_state& s, const std::vector<std::size_t>& blamed,
                        const std::vector<hidden_tree_block>& trees) {
    std::vector<check_finding>& findings = s.report.findings;
    std::map<std::uint32_t, std::size_t> cause_of_block;  // data block -> finding, or none
    for (std::size_t k = 0; k < s.lost.size(); ++k) {
        const auto [it, fresh] = cause_of_block.try_emplace(s.lost[k].block, blamed[k]);
        if (!fresh && it->second != blamed[k]) it->second = no_finding;
    }
    std::map<std::size_t, std::vector<std::uint32_t>> hidden_by;  // cause -> blocks
    const auto fold = [&](check_finding& f, std::size_t cause) {
        f.folded = true;
        f.cause_block = findings[cause].block;
        f.cause_byte = findings[cause].byte;
        hidden_by[cause].push_back(f.target);
    };
    const std::size_t before = findings.size();
    for (std::size_t i = 0; i < before; ++i) {
        check_finding& f = findings[i];
        if (f.code != finding_code::entries_hidden) continue;
        const auto it = cause_of_block.find(f.target);
        if (it == cause_of_block.end() || it->second == no_finding || it->second == i) continue;
        if (!word_findings::is_word_finding(findings[it->second].code)) continue;
        fold(f, it->second);
    }
    word_findings words(findings);
    for (const hidden_tree_block& t : trees) {
        const lookup way = find_entry(s.in.file, t.range, *s.cache);
        for (std::size_t i = 0; i < way.step_count; ++i) {
            const tree_step& step = way.steps[i];
            if (step.level >= t.level) continue;
            const check_finding* cause =
                step.level < 0 ? (step.verdict == reference_verdict::unreadable ? words.root()
                                                                                 : nullptr)
                               : words.at(step.block, step.word);
            if (cause == nullptr) continue;
            const auto at = static_cast<std::size_t>(cause - findings.data());
            check_finding hidden{.code = finding_code::tree_block_hidden,
                                 .role = static_cast<std::uint8_t>(t.level),
                                 .block = t.block,
                                 .target = t.block,
                                 .id = t.range,
                                 .last_id = last_id_of_range(t.range, t.level)};
            fold(hidden, at);
            findings.push_back(hidden);
            s.explained_blocks.push_back(t.block);
            break;
        }
    }
    for (auto& [cause, blocks] : hidden_by) {
        check_finding& f = findings[cause];
        f.hides = static_cast<std::uint32_t>(blocks.size());
        f.hides_first = *std::min_element(blocks.begin(), blocks.end());
        f.hides_last = *std::max_element(blocks.begin(), blocks.end());
    }
}

// A count's mend: the 16 bits of the count, or, where the reserved 16 bits after it hold
// something (a 32-bit write over both, as the kernel never leaves them), the 32 bits with
// those 0.
void mend_count(check_finding& f, block_cache& cache) {
    int error = 0;
    const block_bytes* bytes = cache.read(f.block, error);
    const bool reserved_set =
        bytes != nullptr && load_le(bytes->data() + entries_byte + count_width, count_width) != 0;
    mend_at_place(f, reserved_set ? word_width : count_width, f.count);
}

// An entry whose id field was damaged: its data block holds an entry of id X that no word
// leads to (a level 3 word of X is 0), and one word names the block for an id Y that it
// lacks and that no other block holds. Mending either word alone leaves the other wrong; the
// entry's id, set to Y, mends both. One fault at the entry's id, the two words folded into it.
void fold_damaged_entry_ids(check_state& s, const std::vector<lost_entry>& by_id,
                            block_cache& cache) {
    std::vector<check_finding>& findings = s.report.findings;
    std::map<std::uint32_t, std::vector<std::size_t>> missing_at, absent_at;  // by data block
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const check_finding& f = findings[i];
        if (f.folded || f.words != 1 || f.level != tree_depth - 1) continue;
        if (f.code == finding_code::word_missing) missing_at[f.target].push_back(i);
        if (f.code == finding_code::id_not_present) absent_at[f.target].push_back(i);
    }
    const auto& id_field = entry_field_of(s.layout, &quota_entry::id);
    for (const auto& [block, missing] : missing_at) {
        const auto absent = absent_at.find(block);
        if (missing.size() != 1 || absent == absent_at.end() || absent->second.size() != 1)
            continue;
        const check_finding lost = findings[missing.front()];
        const check_finding named = findings[absent->second.front()];
        if (lost.count != 1 || only_block_holding(by_id, named.id) != 0) continue;
        int error = 0;
        const block_bytes* bytes = cache.read(block, error);
        if (bytes == nullptr) continue;
        slot_table slots;
        slots.fill(block, *bytes, s.layout);
        const std::optional<std::size_t> slot = slots.first_slot_of(lost.id);
        if (!slot) continue;
        check_finding f{.code = finding_code::entry_id_damaged,
                        .byte = static_cast<std::uint16_t>(entry_offset(s.layout, *slot) +
                                                           id_field.offset),
                        .slot = static_cast<std::uint16_t>(*slot),
                        .block = block,
                        .word = named.word,
                        .target = block,
                        .id = lost.id,
                        .value = named.id,
                        .from_block = named.block,
                        .unreachable = named.unreachable + lost.unreachable,
                        .limited = named.limited + lost.limited};
        mend_at_place(f, word_width, named.id);
        for (const std::size_t i : {missing.front(), absent->second.front()}) {
            findings[i].folded = true;
            findings[i].cause_block = f.block;
            findings[i].cause_byte = f.byte;
            findings[i].unreachable = findings[i].limited = 0;
        }
        findings.push_back(f);
    }
}

// Mends where the file determines them: a level 3 word gets the one data block that holds
// its id's entry; a tree word, the one tree block that no sound word names whose entries'
// ids all lie in the word's range; a data block's count, the slots it holds.
void propose_mends(check_state& s, const std::vector<hidden_tree_block>& trees,
                   block_cache& cache) {
    std::vector<lost_entry> by_id = s.lost;
    std::sort(by_id.begin(), by_id.end(), [](const lost_entry& a, const lost_entry& b) {
        return a.id != b.id ? a.id < b.id : a.block < b.block;
    });
    // The hidden tree blocks by their level and range; several of one count as none.
    std::map<std::pair<int, std::uint32_t>, std::uint32_t> tree_at;  // 0: more than one
    for (const hidden_tree_block& t : trees) {
        const auto [it, fresh] = tree_at.try_emplace({t.level, t.range}, t.block);
        if (!fresh) it->second = 0;
    }
    fold_damaged_entry_ids(s, by_id, cache);
    // A count is mended to the slots in use only where every slot in use is plainly an entry:
    // one that another entry of its id comes before, or that no way leads to, may be stray
    // bytes, and the count that leaves it out may be the right one.
    std::unordered_set<std::uint32_t> with_strays;
    for (const check_finding& f : s.report.findings)
        if (f.code == finding_code::entry_shadowed) with_strays.insert(f.block);
    for (const lost_entry& e : s.lost) with_strays.insert(e.block);
    for (check_finding& f : s.report.findings) {
        if (f.words != 1 || f.folded) continue;
        if (f.code == finding_code::entries_past_slots ||
            f.code == finding_code::entries_above_used ||
            f.code == finding_code::entries_below_used) {
            if (with_strays.count(f.block) == 0) mend_count(f, cache);
            continue;
        }
        if (!is_wrong_target(f.code)) continue;
        std::uint32_t right = 0;
        if (f.level == tree_depth - 1) {
            right = only_block_holding(by_id, f.id);
            if (right >= s.in.file.whole_blocks) right = 0;  // a partial last block
        } else {
            // A word of 0 counts the ids of the entries below it: its range is theirs, cut to
            // the bits that its level spells.
            const int below = 8 * (tree_depth - 1 - f.level);
            const std::uint32_t range =
                f.code == finding_code::tree_word_missing ? f.id >> below << below : f.id;
            const auto it = tree_at.find({f.level + 1, range});
            if (it != tree_at.end()) right = it->second;
        }
        // A word of 0 names nothing: the block that holds its entry is its mend.
        if (right != 0 && (right != f.target || f.code == finding_code::word_missing))
            mend_at_place(f, word_width, right);
    }
    mend_free_entry_head(s, cache);
}

}  // namespace

// A live data block that the damage hides belongs on the free-entry list as much as before:
// the list is not at fault for naming it, the damage above it is.
static void drop_list_faults_at_hidden_blocks(check_state& s, std::size_t hidden_from) {
    std::vector<std::uint32_t> hidden;
    for (std::size_t i = hidden_from; i < s.report.findings.size(); ++i)
        if (s.report.findings[i].code == finding_code::entries_hidden)
            hidden.push_back(s.report.findings[i].target);
    std::sort(hidden.begin(), hidden.end());
    std::erase_if(s.report.findings, [&](const check_finding& f) {
        return f.code == finding_code::free_entry_unreached &&
               std::binary_search(hidden.begin(), hidden.end(), f.target);
    });
}

// Every block that could not be read, once, whether a finding names it or the survey met it.
static void count_unreadable_blocks(check_state& s, block_set& unreadable) {
    for (const check_finding& f : s.report.findings)
        if (names_unreadable_block(f.code)) unreadable.insert(f.target);
    s.report.unreadable_blocks = unreadable.sorted();
}

void check_hidden_entries(check_state& s) {
    const std::vector<std::uint32_t> reached = s.reached_blocks();
    hidden_blocks hidden(s);
    const std::size_t before = s.report.findings.size();
    survey_hidden_blocks(s.in.file, s.in.size, s.in.info.free_block, reached, hidden);
    drop_list_faults_at_hidden_blocks(s, before);
    const std::vector<std::size_t> blamed = blame_lost_entries(s);
    const auto cache = std::make_unique<block_cache>(s.in.file);
    const std::vector<hidden_tree_block> trees = hidden_tree_blocks(s, hidden.others, *cache);
    fold_hidden_blocks(s, blamed, trees);
    propose_mends(s, trees, *cache);
    count_unreadable_blocks(s, s.unreadable);
}

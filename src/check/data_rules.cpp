// The data blocks that the tree reaches: a level 3 word's block holds its id; the head's
// links lie inside "Blocks" and its count of entries matches the slots in use; and each
// entry is the one that a lookup of its id finds.
#include <array>
#include <map>
#include <utility>

#include "check/rules.hpp"
#include "interrupts.hpp"
#include "quota_roles.hpp"

void slot_table::fill(std::uint32_t number, const block_bytes& bytes, const entry_layout& layout) {
    fill(number, scan_slots(bytes, layout));
}

void slot_table::fill(std::uint32_t number, const block_slots& slots) {
    static_cast<block_slots&>(*this) = slots;
    block = number;
    std::optional<std::uint32_t> highest;  // of the slots in use so far
    for (std::size_t slot = 0; slot < per_block; ++slot) {
        if (!in_use[slot]) continue;
        // Ids in ascending order, as the kernel and e2fsprogs fill a block, need no search.
        first_of_its_id[slot] = !highest || id[slot] > *highest || first_slot_of(id[slot]) == slot;
        if (!highest || id[slot] > *highest) highest = id[slot];
    }
}

std::optional<std::size_t> slot_table::first_slot_of(std::uint32_t wanted) const {
    for (std::size_t slot = 0; slot < per_block; ++slot)
        if (in_use[slot] && id[slot] == wanted) return slot;
    return std::nullopt;
}

namespace {

// A finding about data block `block`'s head field at `byte`, which holds `value`.
check_finding at_head(finding_code code, std::uint32_t block, std::uint16_t byte,
                      std::uint64_t value, std::uint32_t count = 0) {
    return {.code = code, .byte = byte, .block = block, .value = u32(value), .count = count};
}

void check_head(check_state& s, std::uint32_t block, const block_bytes& bytes) {
    const quota_block_head head = decode_quota_block_head(bytes);
    const std::uint32_t blocks = s.in.file.blocks;
    if (head.next_block >= blocks)
        s.add(at_head(finding_code::next_out_of_range, block, next_byte, head.next_block));
    if (head.prev_block >= blocks)
        s.add(at_head(finding_code::previous_out_of_range, block, prev_byte, head.prev_block));

    const std::uint32_t used = u32(s.slots.used);
    if (head.entries > s.layout.per_block)
        s.add(at_head(finding_code::entries_past_slots, block, entries_byte, head.entries, used));
    else if (head.entries > used)
        s.add(at_head(finding_code::entries_above_used, block, entries_byte, head.entries, used));
    else if (head.entries < used)
        s.add(at_head(finding_code::entries_below_used, block, entries_byte, head.entries, used));

    s.data_roles.push_back({block, data_level, static_cast<std::uint16_t>(head.entries)});
}

// Why the lookup of an entry's id does not end at the entry: another entry of the id comes
// first, or the lookup stops on the way.
check_finding unreachable_entry(const lookup& own, std::uint32_t id) {
    const tree_step& last = own.steps[own.step_count - 1];
    if (own.entry)
        return {.code = finding_code::entry_shadowed,
                .slot = static_cast<std::uint16_t>(own.entry->slot),
                .target = own.entry->block,
                .id = id};
    if (last.level < 0) return {.code = finding_code::entry_path_missing, .id = id};
    if (last.verdict == reference_verdict::none)
        return {.code = finding_code::entry_path_ends,
                .word = last.word,
                .id = id,
                .path_block = last.block};
    if (last.verdict == reference_verdict::absent)
        return {.code = finding_code::entry_path_misses, .target = last.target, .id = id};
    return {.code = finding_code::entry_path_stops,
            .trouble = last.verdict,
            .word = last.word,
            .target = last.target,
            .id = id,
            .path_block = last.block};
}

// An entry is seen only where its own id's path leads, and only the first of that id there:
// the lookup of its id says.
void look_up_entry_place(check_state& s, std::uint32_t block, const block_bytes& bytes,
                         std::size_t slot) {
    const std::uint32_t id = s.slots.id[slot];
    // Most lookups of this block's ids end in it: hand it to them instead of a read.
    seed_lookup_cache(*s.cache, block, bytes);
    const lookup own = find_entry(s.in.file, id, *s.cache);
    if (own.entry && own.entry->block == block && own.entry->slot == slot) return;
    check_finding f = unreachable_entry(own, id);
    f.block = block;
    f.byte = static_cast<std::uint16_t>(entry_offset(s.layout, slot));
    // A second entry of an id is wrong where it lies, unless the first one lies in a block
    // that the walk takes as a tree block, whose words only read as an entry; any other is
    // lost through a word on its id's way, which check_hidden_entries looks for before it
    // blames the entry (and it says which is which, once the walk has shown every role).
    s.lost.push_back(
        {id, block, static_cast<std::uint8_t>(slot), has_limits(bytes, s.layout, slot), f});
}

void check_entry_place(check_state& s, std::uint32_t block, const block_bytes& bytes,
                       std::size_t slot) {
    // An id under the level 3 block that named this data block follows the same words
    // from the root down to it: its own word there decides, with no lookup.
    const bool first_of_its_id = s.slots.first_of_its_id[slot];
    if (s.level_3.data_block_of(s.slots.id[slot]) == block && first_of_its_id) return;
    if (!s.deferred.walk_shows) return look_up_entry_place(s, block, bytes, slot);
    deferred_places::waiting& w = s.deferred.by_block.at(block);
    if (w.slots == 0) w.order = s.deferred.blocks++;
    w.slots |= std::uint32_t{1} << slot;
}

// A level 3 word that the walk follows to a data block reached before, which holds its id:
// the first entry of that id there is where its lookup ends.
void show_entry_place(check_state& s, const tree_step& via, const block_bytes& bytes) {
    deferred_places::waiting* w = s.deferred.by_block.find(via.target);
    if (w == nullptr || w->slots == 0) return;
    for (std::size_t slot = 0; slot < s.layout.per_block; ++slot)
        if (slot_id(bytes, s.layout, slot) == via.id && !is_free_slot(bytes, s.layout, slot)) {
            w->slots &= ~(std::uint32_t{1} << slot);
            return;
        }
}

// The head and the entries of a data block, the first time the tree reaches it.
void check_data_block(check_state& s, std::uint32_t block, const block_bytes& bytes) {
    check_head(s, block, bytes);
    ++s.report.seen.data_blocks;
    s.report.seen.entries += s.slots.used;
    for (std::size_t slot = 0; slot < s.layout.per_block; ++slot)
        if (s.slots.in_use[slot]) check_entry_place(s, block, bytes, slot);
}

}  // namespace

void check_data_word(check_state& s, const tree_step& via, const block_bytes& bytes,
                     const block_slots& slots, bool first) {
    if (!first) {
        if (s.deferred.walk_shows) show_entry_place(s, via, bytes);
        return;
    }
    s.slots.fill(via.target, slots);
    check_data_block(s, via.target, bytes);
}

void check_deferred_places(check_state& s) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> waiting;  // (order, block)
    s.deferred.by_block.for_each([&](std::uint32_t block, const deferred_places::waiting& w) {
        if (w.slots != 0) waiting.emplace_back(w.order, block);
    });
    std::sort(waiting.begin(), waiting.end());
    const auto bytes = std::make_unique<block_bytes>();
    for (const auto& [order, block] : waiting) {
        // A signal stops check before it prints anything: nothing more to judge.
        if (interrupted()) break;
        const std::uint32_t slots = s.deferred.by_block.find(block)->slots;
        // The walk read the block whole a moment ago, and the file has not changed since; a
        // block that fails now leaves its waiting entries as the walk left them, unjudged.
        if (read_file_block(*s.in.file.source, block, *bytes) != 0) continue;
        s.slots.fill(block, *bytes, s.layout);
        for (std::size_t slot = 0; slot < s.layout.per_block; ++slot)
            if ((slots >> slot & 1) != 0) look_up_entry_place(s, block, *bytes, slot);
    }
    s.deferred = {};
}

namespace {

// What a block's bytes show of what became of it, when words name it as a data block and it
// holds none of their ids.
struct damage_diagnosis {
    finding_code code;
    std::uint32_t like = 0;  // for a torn block: the block that its half repeats
    std::uint16_t half = 0;  // 0: the first, 1: the second
};

bool all_zero(const unsigned char* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

// Bytes with nearly every value (1024 random bytes show some 250 of the 256): neither
// entries nor tree words, whose bytes are mostly 0 and small.
bool random_bytes(const block_bytes& bytes) {
    std::array<bool, 256> seen{};
    std::size_t values = 0;
    for (const unsigned char b : bytes) values += !std::exchange(seen[b], true);
    return values >= 200;
}

constexpr std::size_t half_block = block_size / 2;

// The hash of a half block, for the search of a block whose half another one repeats.
std::uint64_t half_hash(const unsigned char* bytes) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < half_block; ++i) h = (h ^ bytes[i]) * 0x100000001b3u;
    return h;
}

// For each block, torn by a write that stopped halfway: the other block whose same half it
// repeats, found in one pass over the file's blocks.
std::map<std::uint32_t, damage_diagnosis> torn_blocks(const check_state& s,
                                                      const std::vector<std::uint32_t>& blocks) {
    std::map<std::uint32_t, damage_diagnosis> found;
    // The halves looked for, that hold something: (hash, half) -> blocks.
    std::map<std::pair<std::uint64_t, std::uint16_t>, std::vector<std::uint32_t>> wanted;
    std::map<std::uint32_t, block_bytes> copies;
    for (const std::uint32_t b : blocks) {
        block_bytes& bytes = copies[b];
        if (read_file_block(*s.in.file.source, b, bytes) != 0) continue;
        for (std::uint16_t half = 0; half < 2; ++half) {
            const unsigned char* at = bytes.data() + half * half_block;
            if (!all_zero(at, half_block)) wanted[{half_hash(at), half}].push_back(b);
        }
    }
    if (wanted.empty()) return found;
    block_cache cache(s.in.file);
    for (std::uint64_t b = first_free_block; b < s.in.file.whole_blocks; ++b) {
        if (interrupted()) break;
        int error = 0;
        const block_bytes* bytes = cache.read(u32(b), error);
        if (bytes == nullptr) continue;
        for (std::uint16_t half = 0; half < 2; ++half) {
            const unsigned char* at = bytes->data() + half * half_block;
            const auto it = wanted.find({half_hash(at), half});
            if (it == wanted.end()) continue;
            for (const std::uint32_t torn : it->second)
                if (torn != b && found.count(torn) == 0 &&
                    std::equal(at, at + half_block, copies[torn].data() + half * half_block))
                    found[torn] = {finding_code::data_block_torn, u32(b), half};
        }
    }
    return found;
}

}  // namespace

// The blocks that hold an entry that another entry of its id comes before.
static std::unordered_set<std::uint32_t> blocks_with_shadowed(const std::vector<lost_entry>& lost) {
    std::unordered_set<std::uint32_t> blocks;
    for (const lost_entry& e : lost)
        if (e.own && e.own->code == finding_code::entry_shadowed) blocks.insert(e.block);
    return blocks;
}

void check_absent_targets(check_state& s) {
    // The targets of words that find none of their ids, each with its findings.
    std::map<std::uint32_t, std::vector<std::size_t>> named;
    std::vector<check_finding>& findings = s.report.findings;
    for (std::size_t i = 0; i < findings.size(); ++i)
        if (findings[i].code == finding_code::id_not_present && findings[i].target != 0 &&
            findings[i].mend_width == 0)
            named[findings[i].target].push_back(i);
    std::map<std::uint32_t, damage_diagnosis> diagnosed;
    std::vector<std::uint32_t> maybe_torn;
    const std::unordered_set<std::uint32_t> shadowed = blocks_with_shadowed(s.lost);
    const auto bytes = std::make_unique<block_bytes>();
    for (const auto& [target, at] : named) {
        if (read_file_block(*s.in.file.source, target, *bytes) != 0) continue;
        if (all_zero(bytes->data(), block_size))
            diagnosed[target] = {finding_code::data_block_all_zero};
        else if (random_bytes(*bytes))
            diagnosed[target] = {finding_code::data_block_random};
        else if (!looks_like_data_block(*bytes, s.layout) || shadowed.count(target) != 0)
            maybe_torn.push_back(target);
    }
    if (!maybe_torn.empty()) diagnosed.merge(torn_blocks(s, maybe_torn));
    for (const auto& [target, d] : diagnosed) {
        check_finding f{.code = d.code,
                        .byte = 0,
                        .slot = d.half,
                        .block = target,
                        .target = target,
                        .value = d.like};
        for (const std::size_t i : named[target]) {
            check_finding& word = findings[i];
            word.folded = true;
            word.cause_block = target;
            if (f.count == 0 || word.block < f.from_block ||
                (word.block == f.from_block && word.word < f.from_word)) {
                f.from_block = word.block;
                f.from_word = word.word;
            }
            const std::uint32_t last = word.id + word.words - 1;
            f.id = f.count == 0 ? word.id : std::min(f.id, word.id);
            f.last_id = f.count == 0 ? last : std::max(f.last_id, last);
            f.count += word.words;
        }
        // The entries of the half that repeats another block are that block's.
        if (d.code == finding_code::data_block_torn)
            for (lost_entry& e : s.lost)
                if (e.block == target && e.own && e.own->code == finding_code::entry_shadowed &&
                    (e.own->byte >= half_block) == (d.half == 1)) {
                    e.own->folded = true;
                    e.own->cause_block = target;
                }
        f.unreachable = f.count;
        findings.push_back(f);
        // The block is accounted for: it is not leaked too.
        s.explained_blocks.push_back(target);
    }
}

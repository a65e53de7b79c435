// set on an id that has no entry: the entry is added as the kernel adds it. Ids added in
// ascending order to an empty tree give the file that the tests' writer lays out for them
// (a new tree block at each level, data blocks that fill and leave the free-entry list); a
// free-block list is reused from its head; every refusal writes nothing.
#include "fixtures.hpp"
#include "quota_writer.hpp"
#include "transcript.hpp"

namespace {

using quota_writer::store;

// Where bhardlimit and itime lie in an entry, and its size: version 0, then version 1.
constexpr std::size_t bhard_at[] = {16, 32}, itime_at[] = {40, 64}, entry_size[] = {48, 72};
constexpr std::size_t per_block[] = {21, 14};

quota_writer::options version(int v) {
    quota_writer::options how;
    how.version = v;
    return how;
}

quota_writer::entry with_bhard(std::uint32_t id, std::uint64_t limit) {
    quota_writer::entry e{id};
    e.bhardlimit = limit;
    return e;
}

// "set ID bhardlimit ID+1" for each id in turn, and what it prints where the writer put the
// entry.
struct insertions {
    std::string input;
    std::vector<std::string> answers;
    std::vector<quota_writer::entry> entries;
};

insertions bhard_limits(const std::vector<std::uint32_t>& ids, int v) {
    insertions out;
    for (std::uint32_t id : ids) out.entries.push_back(with_bhard(id, id + 1ull));
    const quota_writer::file want = quota_writer::write(out.entries, version(v));
    for (const quota_writer::placement& p : want.placed) {
        out.input +=
            "set " + std::to_string(p.id) + " bhardlimit " + std::to_string(p.id + 1ull) + "\n";
        out.answers.push_back(
            "ID " + std::to_string(p.id) + " bhardlimit: 0 -> " + std::to_string(p.id + 1ull) +
            " (block " + std::to_string(p.data_block) + " byte " +
            std::to_string(16 + p.slot * entry_size[v] + bhard_at[v]) + ") (new entry at block " +
            std::to_string(p.data_block) + " slot " + std::to_string(p.slot) + ")\n");
    }
    return out;
}

transcript adding(const std::string& name, const std::string& file, const insertions& added,
                  const std::string& after) {
    std::string out = "Ready to serve.\n";
    for (const std::string& a : added.answers) out += "> " + a;
    return {name, {"{file}"}, added.input + "q\n", file, out + "> ", "", 0, after};
}

class set_adds : public testing::TestWithParam<transcript> {};
TEST_P(set_adds, transcript) { expect_transcript(GetParam()); }

std::vector<transcript> cases() {
    std::vector<transcript> all;
    for (int v : {0, 1}) {
        const std::string suffix = "_version_" + std::to_string(v);
        const std::string empty = quota_writer::write({}, version(v)).bytes;
        // The first id of an empty tree: tree blocks 2, 3 and 4, then data block 5.
        {
            const insertions one = bhard_limits({1000}, v);
            all.push_back(adding("first_id_of_an_empty_tree" + suffix, empty, one,
                                 quota_writer::write(one.entries, version(v)).bytes));
        }
        // A block of ids 1 .. per block fills data block 5, which leaves the free-entry list;
        // then 300 needs a level 3 block, 70000 a level 2 one and 16777216 a level 1 one, and
        // 300 a new data block.
        {
            std::vector<std::uint32_t> ids;
            for (std::uint32_t id = 1; id <= per_block[v]; ++id) ids.push_back(id);
            for (std::uint32_t id : {300u, 70000u, 16777216u}) ids.push_back(id);
            const insertions many = bhard_limits(ids, v);
            all.push_back(adding("new_subtree_at_each_level_and_a_full_block" + suffix, empty, many,
                                 quota_writer::write(many.entries, version(v)).bytes));
        }
        // Ids 1 .. per block fill data block 5 and the next id heads the free-entry list in
        // block 6; deleting 3 puts block 5 back at the list's head, before 6. Adding 3 again
        // fills block 5, which leaves the list: 6 heads it again, its link back 0, as in the
        // file written for the same ids.
        {
            std::vector<quota_writer::entry> entries;
            for (std::uint32_t id = 1; id <= per_block[v] + 1; ++id)
                entries.push_back(with_bhard(id, id + 1ull));
            quota_writer::file f = quota_writer::write(entries, version(v));
            quota_writer::remove(f, 3);
            insertions again;
            again.input = "set 3 bhardlimit 4\n";
            again.answers = {"ID 3 bhardlimit: 0 -> 4 (block 5 byte " +
                             std::to_string(16 + 2 * entry_size[v] + bhard_at[v]) +
                             ") (new entry at block 5 slot 2)\n"};
            all.push_back(adding("full_head_hands_the_list_to_the_next_block" + suffix, f.bytes,
                                 again, quota_writer::write(entries, version(v)).bytes));
        }
        // Id 0 with a limit of 0 would be all zero: its inode time is stored as 1.
        {
            insertions zero;
            zero.input = "set 0 bhardlimit 0\n";
            zero.answers = {"ID 0 bhardlimit: 0 -> 0 (block 5 byte " +
                            std::to_string(16 + bhard_at[v]) + "); itime 0 -> 1 (block 5 byte " +
                            std::to_string(16 + itime_at[v]) +
                            "), so that the entry does not read as free (new entry at block 5 "
                            "slot 0)\n"};
            all.push_back(adding("all_zero_entry" + suffix, empty, zero,
                                 quota_writer::write({{0}}, version(v)).bytes));
        }
        // The four-id tree less 70000, as the kernel deletes: its level 3 block 8, then its
        // level 2 block 7, went to the free-block list (head 7, then 8), and slot 3 of block 5
        // is free. 70001 takes 7 and 8 again, in that order, and slot 3: the file that the
        // writer makes of 1, 2, 300 and 70001.
        {
            quota_writer::file f = four_id_tree(v);
            quota_writer::remove(f, 70000);
            insertions again;
            again.input = "set 70001 bhardlimit 9\n";
            again.answers = {"ID 70001 bhardlimit: 0 -> 9 (block 5 byte " +
                             std::to_string(16 + 3 * entry_size[v] + bhard_at[v]) +
                             ") (new entry at block 5 slot 3)\n"};
            std::vector<quota_writer::entry> entries = marked_ids({1, 2, 300});
            entries.push_back(with_bhard(70001, 9));
            all.push_back(adding("free_blocks_reused_from_the_head" + suffix, f.bytes, again,
                                 quota_writer::write(entries, version(v)).bytes));
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(set, set_adds, testing::ValuesIn(cases()), case_name);

// The four-id tree with a list head changed at byte 24 (first free block) or 28 (first block
// with a free entry) of block 0.
std::string with_head(std::size_t at, std::uint32_t block) {
    std::string bytes = four_id_tree().bytes;
    store(bytes, at, 4, block);
    return bytes;
}

// A full block 5 (ids 1 .. 14) still heads the free-entry list.
std::string full_block_on_the_list() {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 1; id <= 14; ++id) ids.push_back(id);
    std::string bytes = quota_writer::write(marked_ids(ids)).bytes;
    store(bytes, 28, 4, 5);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    refused, set_adds,
    testing::Values(
        writing_session("free_entry_head_past_blocks", with_head(28, 9), "set 3 bhardlimit 1\n",
                        {"Can't add an entry for id 3: the first block with a free entry, block "
                         "9, is past the end of the file; nothing was written\n"}),
        writing_session("free_entry_head_on_the_path", with_head(28, 4), "set 3 bhardlimit 1\n",
                        {"Can't add an entry for id 3: the first block with a free entry, block "
                         "4, is on the id's path or taken already; nothing was written\n"}),
        writing_session(
            "free_block_head_is_the_root", with_head(24, 1), "set 16777216 bhardlimit 1\n",
            {"Can't add an entry for id 16777216: the first free block, block 1, is block "
             "0 or the root; nothing was written\n"}),
        writing_session("full_block_heads_the_free_entry_list", full_block_on_the_list(),
                        "set 15 bhardlimit 1\n",
                        {"Can't add an entry for id 15: the first block with a free entry, block "
                         "5, holds 14 entries and 14 used slots of 14; nothing was written\n"}),
        // Id 300's level 3 word names block 5, which holds none of it: find's stop line.
        writing_session("absent_from_its_data_block",
                        [] {
                            std::string bytes = four_id_tree().bytes;
                            store(bytes, 5 * 1024 + 16 + 2 * 72, 4, 301);
                            return bytes;
                        }(),
                        "set 300 bhardlimit 1\n",
                        {"Level 3: block 6 word 44 -> block 5: id 300 not present\n"})),
    case_name);

// A list link that names a block the list may not hand out, as check sees it: a tree block,
// a free block, a block that the tree does not reach, or a neighbour of the block that fills.
// The kernel would follow it and overwrite the block; set refuses, and the file stays as it
// was, byte for byte.
std::vector<transcript> list_refusals() {
    std::vector<transcript> all;
    const auto refused = [](std::uint32_t id, const std::string& why) {
        return "Can't add an entry for id " + std::to_string(id) + ": " + why +
               "; repair the file first; nothing was written\n";
    };
    // The same where check mends the link: no block is free, so the head is 0.
    const auto refused_head_0 = [](std::uint32_t id, const std::string& why) {
        return "Can't add an entry for id " + std::to_string(id) + ": " + why +
               "; repair the file first (mend: wl 0 24 0); nothing was written\n";
    };
    const auto at = [](std::string bytes, std::size_t byte, std::uint32_t value) {
        store(bytes, byte, 4, value);
        return bytes;
    };
    // The sample: its level 2 block 3 at the head of the free-block list, its level 3 block 6
    // at the head of the free-entry list (block 11 holds the free slots that it should name).
    all.push_back(writing_session(
        "sample_free_block_head_names_a_tree_block", at(sample_bytes(), 24, 3),
        "set 3000000 bsoftlimit 1\n",
        {refused_head_0(3000000, "the free-block list's head names block 3, a level 2 tree "
                                 "block: adding an entry would overwrite it")}));
    all.push_back(writing_session(
        "sample_free_entry_head_names_a_tree_block", at(sample_bytes(), 28, 6),
        "set 6 bsoftlimit 1\n",
        {"Can't add an entry for id 6: the free-entry list's head names block 6, a level 3 tree "
         "block: adding an entry would overwrite it; repair the file first (mend: wl 0 28 11); "
         "nothing was written\n"}));
    for (int v : {0, 1}) {
        const std::string suffix = "_version_" + std::to_string(v);
        const std::string four = four_id_tree(v).bytes;
        // Id 16777216 needs three tree blocks: the first from the list's head, level 2 block 3.
        all.push_back(writing_session(
            "free_block_head_names_a_tree_block" + suffix, at(four, 24, 3),
            "set 16777216 bhardlimit 1\n",
            {refused_head_0(16777216, "the free-block list's head names block 3, a level 2 tree "
                                      "block: adding an entry would overwrite it")}));
        // Less 70000, the free-block list is 7, 8: block 8's next link now names block 3.
        quota_writer::file less = four_id_tree(v);
        quota_writer::remove(less, 70000);
        all.push_back(writing_session(
            "next_free_block_names_a_tree_block" + suffix, at(less.bytes, 8 * 1024, 3),
            "set 16777216 bhardlimit 1\n",
            {refused(16777216, "free block 8's next link names block 3, a level 2 tree block: "
                               "adding an entry would overwrite it")}));
        all.push_back(writing_session(
            "free_entry_head_names_a_free_block" + suffix, at(less.bytes, 28, 7),
            "set 3 bhardlimit 1\n",
            {"Can't add an entry for id 3: the free-entry list's head names block 7, a free "
             "block: adding an entry would overwrite it; repair the file first (mend: wl 0 28 "
             "5); nothing was written\n"}));
        all.push_back(writing_session(
            "free_entry_head_names_a_tree_block" + suffix, at(four, 28, 7), "set 3 bhardlimit 1\n",
            {"Can't add an entry for id 3: the free-entry list's head names block 7, a level 2 "
             "tree block: adding an entry would overwrite it; repair the file first (mend: wl 0 "
             "28 5); nothing was written\n"}));
        // Block 9, zeros past the tree, inside "Blocks".
        std::string zeros = four + std::string(1024, '\0');
        store(zeros, 20, 4, 10);
        all.push_back(writing_session(
            "free_entry_head_names_an_unreached_block" + suffix, at(zeros, 28, 9),
            "set 3 bhardlimit 1\n",
            {"Can't add an entry for id 3: the free-entry list's head names block 9, a block that "
             "the tree does not reach: adding an entry would overwrite it; repair the file first "
             "(mend: wl 0 28 5); nothing was written\n"}));
        // Ids 1 .. two less than a block holds, and 70000 (by level 2 block 6 and level 3
        // block 7), all in block 5: the entry of the id before the last fills it, it leaves
        // the list, and its links are followed.
        const auto last = static_cast<std::uint32_t>(per_block[v] - 1);
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id = 1; id < last; ++id) ids.push_back(id);
        ids.push_back(70000);
        const std::string nearly_full = quota_writer::write(marked_ids(ids), version(v)).bytes;
        const std::string set_last = "set " + std::to_string(last) + " bhardlimit 1\n";
        all.push_back(writing_session(
            "next_free_entry_names_a_tree_block" + suffix, at(nearly_full, 5 * 1024, 6), set_last,
            {refused(last, "block 5's next link on the free-entry list names block 6, a level 2 "
                           "tree block: adding an entry fills block 5 and would write into it")}));
        all.push_back(writing_session(
            "free_entry_head_links_back" + suffix, at(nearly_full, 5 * 1024 + 4, 6), set_last,
            {refused(last, "block 5 heads the free-entry list but links back to block 6: adding "
                           "an entry fills it and would write into block 6")}));
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(refused_over_the_lists, set_adds, testing::ValuesIn(list_refusals()),
                         case_name);

}  // namespace

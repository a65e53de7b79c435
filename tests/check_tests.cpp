// check: exact transcripts on clean files (the sample that e2fsprogs wrote, files of both
// versions from the tests' own writer, and the state the kernel leaves after deletions), and
// on copies of them with one fault planted at a position spelled out here, for each rule.
#include <filesystem>
#include <functional>

#include "fixtures.hpp"
#include "quota_writer.hpp"
#include "transcript.hpp"

namespace {

using quota_writer::load;
using quota_writer::store;

const std::string& sample = sample_bytes();

std::string seen(int l0, int l1, int l2, int l3, int data, int free, int entries) {
    return "Seen: tree blocks " + std::to_string(l0) + ", " + std::to_string(l1) + ", " +
           std::to_string(l2) + ", " + std::to_string(l3) + " (levels 0 to 3); data blocks " +
           std::to_string(data) + "; free blocks " + std::to_string(free) + "; entries " +
           std::to_string(entries) + "\n";
}
// The summary line: the findings that stand on their own, and the ids out of the kernel's
// reach when there are any.
std::string totals(int faults, int warnings, int unreachable = 0, int limited = 0) {
    std::string line = std::to_string(faults) + (faults == 1 ? " fault, " : " faults, ") +
                       std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
    if (unreachable != 0)
        line += "; " + std::to_string(unreachable) + (unreachable == 1 ? " id" : " ids") +
                " the kernel cannot reach, " + std::to_string(limited) + " of them with limits";
    return line + "\n";
}

// Each version's entries as the tests spell them: 48-byte entries, 21 a block (version 0),
// or 72-byte entries, 14 a block (version 1), after the 16-byte head of a data block.
int slots(int version) { return version == 0 ? 21 : 14; }
std::string num(long long v) { return std::to_string(v); }

void add_blocks(std::string& bytes, std::size_t n) { bytes.resize(bytes.size() + n * 1024, '\0'); }

class check_command : public testing::TestWithParam<transcript> {};
TEST_P(check_command, transcript) { expect_transcript(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    clean, check_command,
    testing::Values(
        read_only_session("sample", sample, "check\n", {seen(1, 1, 1, 12, 3, 0, 38) + totals(0, 0)}),
        read_only_session("sample_version_given", sample, "check 1\n",
                {seen(1, 1, 1, 12, 3, 0, 38) + totals(0, 0)}),
        // id 0 is stored with an inode time of 1; the ids spread over every level.
        read_only_session("version_0", written({0, 1, 2, 255, 256, 65536, 16777216, 4294967295u}, 0).bytes,
                "check\n", {seen(1, 3, 4, 5, 1, 0, 8) + totals(0, 0)}),
        read_only_session("version_1_full_blocks", written(count_up(100, 141), 1).bytes, "check\n",
                {seen(1, 1, 1, 1, 3, 0, 42) + totals(0, 0)}),
        read_only_session("version_0_full_block_and_one_more", written(count_up(0, 21), 0).bytes, "check\n",
                {seen(1, 1, 1, 1, 2, 0, 22) + totals(0, 0)}),
        read_only_session("root_only", written({}, 1).bytes, "check\n",
                {seen(1, 0, 0, 0, 0, 0, 0) + totals(0, 0)})),
    case_name);

// The example of the README and the manual page: damage the sample, check, mend what check
// reports with wl, check again, and the file is the sample again.
TEST(check_example, damage_check_mend_check) {
    const std::string found =
        "Fault at block 8 byte 928: word 232 names data block 5, which holds no entry of id 1000 "
        "(referenced but not present): looking up id 1000 fails; 1 id out of the kernel's reach, "
    "none with limits; mend: wl 8 928 7\n"
        "Warning at block 11 byte 0: data block 11 has 4 free slots but is not on the free-entry "
        "list: they are never reused; mend: wl 0 28 11\n" +
        seen(1, 1, 1, 12, 3, 0, 38) + totals(1, 1, 1, 0);
    expect_transcript(
        {"example",
         {"{file}"},
         "wl 8 928 5\nwl 0 28 0\ncheck\nwl 8 928 7\nwl 0 28 11\ncheck\n",
         sample,
         served({"", "", found, "", "", seen(1, 1, 1, 12, 3, 0, 38) + totals(0, 0)}) + "> ",
         "",
         0,
         sample});
}

// The sample with word 1 of block 3 (byte 4), the level 2 word of ids 256 to 511, made to
// name data block 7, which level 3 words name soundly: the one fault is that word, and its
// mend is block 6, the level 3 block that nothing names now and that leads to id 500, which
// the word hides.
TEST(check_example, word_naming_a_data_block_blames_itself_alone) {
    std::string damaged = sample;
    store(damaged, 3 * 1024 + 4, 4, 7);
    expect_transcript(read_only_session(
        "sample_word_names_a_data_block", damaged, "check\n",
        {"Fault at block 3 byte 4: word 1 names block 7 as a level 3 tree block, but it is a data "
         "block (reached from block 8 word 231): looking up any id from 256 to 511 reads entries "
         "as tree words; hides block 6: 1 id out of the kernel's reach, none with limits; mend: "
         "wl 3 4 6\n" +
         seen(1, 1, 1, 11, 3, 0, 38) + totals(1, 0, 1, 0)}));
}

// One wrong tree word of the sample that names a block of another level or of another
// subtree: the fault stands at that word and never at the sound word above it, and its mend
// is the one hidden tree block (or data block) whose ids match; typing the mend gives back
// the sample byte for byte. Sample: root 1 -> level 1 block 2 -> level 2 block 3, whose words
// name the level 3 blocks (block 14 for ids 4864 to 5119, word 19); data blocks 5, 7 and 11.
TEST(check_example, one_wrong_tree_word_is_blamed_and_mended_alone) {
    const std::string hides_all =
        "; hides blocks 3 to 18: 38 ids out of the kernel's reach, none with limits; mend: wl 2 0 "
        "3\n";
    const std::string all_hidden =
        seen(1, 1, 0, 0, 0, 0, 0) + totals(1, 0, 38, 0);
    const std::string hides_14 =
        "; hides block 14: 1 id out of the kernel's reach, none with limits; mend: wl 3 76 14\n";
    const std::string one_hidden = seen(1, 1, 1, 11, 3, 0, 38) + totals(1, 0, 1, 0);
    const struct {
        std::string name, damage, found, mend;
    } rows[] = {
        // Level 1 word 0 naming a level 3 block of another subtree: the level 1 block stays
        // the root's, whatever its one word says.
        {"level_1_word_names_a_level_3_block", "wl 2 0 14",
         "Fault at block 2 byte 0: word 0 names block 14, a level 3 tree block by its words: "
         "looking up any id from 0 to 65535 reads the other path's words, and adding one writes "
         "into them" + hides_all + all_hidden,
         "wl 2 0 3"},
        {"level_1_word_names_a_data_block", "wl 2 0 11",
         "Fault at block 2 byte 0: word 0 names block 11 as a level 2 tree block, but it is a "
         "data block (by its own bytes): looking up any id from 0 to 65535 reads entries as "
         "tree words" + hides_all + all_hidden,
         "wl 2 0 3"},
        {"level_2_word_names_a_data_block", "wl 3 76 11",
         "Fault at block 3 byte 76: word 19 names block 11 as a level 3 tree block, but it is a "
         "data block (reached from block 10 word 208): looking up any id from 4864 to 5119 reads "
         "entries as tree words" + hides_14 + one_hidden,
         "wl 3 76 14"},
        {"level_2_word_names_a_level_3_block_of_another_range", "wl 3 76 13",
         "Fault at block 3 byte 76: word 19 names block 13, a level 3 tree block already reached "
         "from block 3 word 16: looking up any id from 4864 to 5119 reads the other path's "
         "words, and adding one writes into them" + hides_14 + one_hidden,
         "wl 3 76 14"},
        // Level 3 word 136 of block 14 (id 5000) naming block 17, a level 3 tree block.
        {"level_3_word_names_a_tree_block", "wl 14 544 17",
         "Fault at block 14 byte 544: word 136 names block 17 as a data block, but it is a level "
         "3 tree block (reached from block 3 word 117): looking up id 5000 fails, and so does "
         "adding it; 1 id out of the kernel's reach, none with limits; mend: wl 14 544 11\n" +
             seen(1, 1, 1, 12, 3, 0, 38) + totals(1, 0, 1, 0),
         "wl 14 544 11"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expect_transcript({row.name,
                           {"{file}"},
                           row.damage + "\ncheck\n" + row.mend + "\ncheck\n",
                           sample,
                           served({"", row.found, "", seen(1, 1, 1, 12, 3, 0, 38) + totals(0, 0)}) +
                               "> ",
                           "",
                           0,
                           sample});
    }
}

// Every word of block 4, the level 3 block of ids 0 to 255, names data block 5, which holds
// ids 1 and 2 of them: the words around those two make one finding each.
TEST(check_flood, consecutive_words_of_one_kind_fold_into_one_line) {
    std::string bytes = written({1, 2, 300, 70000}, 1).bytes;
    for (std::uint32_t w = 0; w < 256; ++w) put_word(bytes, 4, 4 * w, 5);
    expect_transcript(read_only_session(
        "level_3_words_all_name_one_data_block", bytes, "check\n",
        {"Fault at block 4 byte 0: word 0 names data block 5, which holds no entry of id 0 "
         "(referenced but not present): looking up id 0 fails\n"
         "Fault at block 4 byte 12: words 3 to 255 of block 4 name data block 5, which holds no "
         "entry of their ids (referenced but not present): looking up ids 3 to 255 fails\n" +
         seen(1, 1, 2, 3, 1, 0, 4) + totals(2, 0)}));
}

// Ids 1 to 15 lie in data blocks 5 (1 to 14) and 6 (15); words 16 to 255 of block 4 name
// blocks 5 and 6 in turn, neither holding their ids: still one finding, which names neither.
TEST(check_flood, words_alternating_between_two_blocks_fold_into_one_line) {
    std::string bytes = written(count_up(1, 15), 1).bytes;
    for (std::uint32_t w = 16; w < 256; ++w) put_word(bytes, 4, 4 * w, w % 2 == 0 ? 5 : 6);
    expect_transcript(read_only_session(
        "level_3_words_alternate", bytes, "check\ndump\n",
        {"Fault at block 4 byte 64: words 16 to 255 of block 4 name data blocks that hold no "
         "entry of their ids (referenced but not present): looking up ids 16 to 255 fails\n" +
             seen(1, 1, 1, 1, 2, 0, 15) + totals(1, 0),
         [] {
             std::string dumped;
             for (std::uint32_t id = 1; id <= 15; ++id)
                 dumped += "block " + num(id <= 14 ? 5 : 6) + " slot " +
                           num(id <= 14 ? id - 1 : 0) + ": ID: " + num(id) + " B: " +
                           num(1024 * id) + "/" + num(20 + id) + "(0)/" + num(10 + id) +
                           " I: 5/4(0)/3\n";
             return dumped +
                    "ids 16 to 255: referenced by block 4 words 16 to 255 but not present\n"
                    "15 entries listed, 0 bad references skipped\n";
         }()}));
}

// Arguments, and files whose header or base information cannot be had.
const std::string unknown_magic_0x111fc0d9 =
    "Fault at block 0 byte 0: magic 0x111fc0d9 names no quota type (user 0xd9c01f11, group "
    "0xd9c01927, project 0xd9c03f14): quota on refuses the file\n";
std::string with_header(std::uint32_t magic, std::uint32_t version,
                        const std::vector<std::uint32_t>& ids = {1}) {
    std::string bytes = written(ids, 1).bytes;
    store(bytes, 0, 4, magic);
    store(bytes, 4, 4, version);
    return bytes;
}
INSTANTIATE_TEST_SUITE_P(
    arguments, check_command,
    testing::Values(
        read_only_session("bad_versions", sample, "check 2\ncheck -1\ncheck \ncheck x\ncheck 0x1 \n",
                {"Bad version: 2\n", "Bad version: -1\n", "Bad version: \n", "Bad version: x\n",
                 "Bad field: \n"}),
        // An unknown magic is a fault, and the version of the header serves.
        read_only_session("unknown_magic_is_a_fault", with_header(0x111fc0d9, 1), "check\ncheck 1\n",
                {unknown_magic_0x111fc0d9 + seen(1, 1, 1, 1, 1, 0, 1) + totals(1, 0),
                 unknown_magic_0x111fc0d9 + seen(1, 1, 1, 1, 1, 0, 1) + totals(1, 0)}),
        // Without a known version, and no data block to show one, no entry can be read: the
        // check ends after the header.
        read_only_session("unknown_version_stops_after_the_header", with_header(0xd9c03f14, 2, {}),
                "check\ncheck 01\n",
                {"Fault at block 0 byte 4: version 2 is neither 0 nor 1, so check reads nothing "
                 "past the header (give the version, 0 or 1, as the last argument): quota on "
                 "refuses the file\n" +
                     seen(0, 0, 0, 0, 0, 0, 0) + totals(1, 0),
                 "Fault at block 0 byte 4: version 2 is neither 0 nor 1: quota on refuses the "
                 "file\n" +
                     seen(1, 0, 0, 0, 0, 0, 0) + totals(1, 0)}),
        // A data block shows the version: it is read as that one, which is the mend.
        read_only_session("unknown_version_read_as_the_entries_show", with_header(0xd9c03f14, 2),
                "check\ncheck 01\n",
                {"Fault at block 0 byte 4: version 2 is neither 0 nor 1: quota on refuses the "
                 "file; mend: wl 0 4 1\n" +
                     seen(1, 1, 1, 1, 1, 0, 1) + totals(1, 0),
                 "Fault at block 0 byte 4: version 2 is neither 0 nor 1: quota on refuses the "
                 "file; mend: wl 0 4 1\n" +
                     seen(1, 1, 1, 1, 1, 0, 1) + totals(1, 0)}),
        read_only_session("unknown_magic_and_version", with_header(0x111fc0d9, 7, {}), "check\n",
                {unknown_magic_0x111fc0d9 +
                 "Fault at block 0 byte 4: version 7 is neither 0 nor 1, so check reads nothing "
                 "past the header (give the version, 0 or 1, as the last argument): quota on "
                 "refuses the file\n" +
                 seen(0, 0, 0, 0, 0, 0, 0) + totals(2, 0)}),
        read_only_session("header_needs_8_bytes", sample.substr(0, 7), "check\ncheck 1\n",
                {"Can't read header: No data available\n",
                 "Can't read base info: No data available\n"}),
        read_only_session("base_info_needs_32_bytes", sample.substr(0, 31), "check\n",
                {"Can't read base info: No data available\n"})),
    case_name);

// One fault planted in a clean file of each version. Unless a row says otherwise, the file
// is the four-id tree (fixtures.hpp: ids 1, 2, 300 and 70000, all in data block 5, with
// "Blocks" 9, block 5 at the head of the free-entry list), its entries filled by written().
struct planted {
    std::string name;
    std::function<void(std::string& bytes, int version)> plant;
    std::function<std::string(int version)> expected;  // check's answer
    std::vector<std::uint32_t> ids = four_ids;
    bool give_version = false;    // "check 0" or "check 1" instead of "check"
    bool one_full_block = false;  // ids 1 to 14 (version 1) or 21 (version 0) instead
};

const std::string clean_seen = seen(1, 1, 2, 3, 1, 0, 4);
// The same with id 300's or id 70000's way cut off above its level 3 block.
const std::string seen_without_300 = seen(1, 1, 2, 2, 1, 0, 4);
std::string unreachable(int version, int slot, std::uint32_t id, const std::string& why) {
    return "Fault at block 5 byte " + num(slot_byte(version, slot)) + ": entry of id " + num(id) +
           " is unreachable (" + why + "): the kernel never sees its limits\n";
}

const std::vector<planted> planted_faults = {
    // 1. The header.
    {"magic",
     [](std::string& b, int) { store(b, 0, 4, 0x12345678); },
     [](int) {
         return "Fault at block 0 byte 0: magic 0x12345678 names no quota type (user 0xd9c01f11, "
                "group 0xd9c01927, project 0xd9c03f14): quota on refuses the file\n" +
                clean_seen + totals(1, 0);
     },
     four_ids,
     true},
    {"version",
     [](std::string& b, int) { store(b, 4, 4, 7); },
     [](int v) {
         // The entries show their version: the mend.
         return "Fault at block 0 byte 4: version 7 is neither 0 nor 1: quota on refuses the "
                "file; mend: wl 0 4 " +
                num(v) + "\n" + clean_seen + totals(1, 0);
     },
     four_ids,
     true},
    // 2. The base information.
    {"blocks_past_the_file", [](std::string& b, int) { store(b, 20, 4, 10); },
     [](int) {
         return "Fault at block 0 byte 20: Blocks 10 is more than the file's 9 whole blocks: "
                "quota on refuses the file\n" +
                clean_seen + totals(1, 0);
     }},
    // The tree uses blocks up to 8: the one fault is "Blocks", and the rest is read as if
    // it were mended.
    {"blocks_below_2", [](std::string& b, int) { store(b, 20, 4, 1); },
     [](int) {
         return "Fault at block 0 byte 20: Blocks 1 is less than 2 (the header and the root "
                "block): adding an entry fails, as the kernel takes the root block for not "
                "allocated; mend: wl 0 20 9\n" +
                clean_seen + totals(1, 0);
     }},
    {"blocks_below_2_over_an_empty_tree",  // nothing shows what "Blocks" should be
     [](std::string& b, int) { store(b, 20, 4, 1); },
     [](int) {
         return "Fault at block 0 byte 20: Blocks 1 is less than 2 (the header and the root "
                "block): adding an entry fails, as the kernel takes the root block for not "
                "allocated\n" +
                seen(1, 0, 0, 0, 0, 0, 0) + totals(1, 0);
     },
     {}},
    {"first_free_block_past_blocks", [](std::string& b, int) { store(b, 24, 4, 9); },
     [](int) {
         return "Fault at block 0 byte 24: first free block 9 is neither 0 nor inside 2 .. 8 "
                "(Blocks 9): quota on refuses the file\n" +
                clean_seen + totals(1, 0);
     }},
    {"first_free_entry_is_the_root", [](std::string& b, int) { store(b, 28, 4, 1); },
     [](int v) {
         return "Fault at block 0 byte 28: first block with a free entry 1 is neither 0 nor "
                "inside 2 .. 8 (Blocks 9): quota on refuses the file; mend: wl 0 28 5\n"
                "Warning at block 5 byte 0: data block 5 has " +
                num(slots(v) - 4) +
                " free slots but is not on the free-entry list: they are never reused\n" +
                clean_seen + totals(1, 1);
     }},
    // 3. Tree words: past "Blocks", past the end of the file, a loop.
    {"word_past_blocks",
     [](std::string& b, int) {  // block 9 lies in the file, but "Blocks" is 9
         add_blocks(b, 1);
         put_word(b, 3, 4, 9);
     },
     [](int) {
         // Block 6, the level 3 block of ids 256 to 511 that nothing names now, is the mend,
         // and what the word hides.
         return "Fault at block 3 byte 4: word 1 names block 9, at or past Blocks (9): looking "
                "up any id from 256 to 511 fails; hides block 6: 1 id out of the kernel's "
                "reach, 1 of them with limits; mend: wl 3 4 6\n" +
                seen_without_300 + totals(1, 0, 1, 1);
     }},
    {"word_past_the_end_of_the_file", [](std::string& b, int) { put_word(b, 8, 448, 0x12345678); },
     [](int) {
         return "Fault at block 8 byte 448: word 112 names block 305419896, past the end of the "
                "file (9 whole blocks): looking up id 70000 fails; 1 id out of the kernel's "
                "reach, 1 of them with limits; mend: wl 8 448 5\n" +
                clean_seen + totals(1, 0, 1, 1);
     }},
    {"loop_back_to_the_root", [](std::string& b, int) { put_word(b, 4, 8, 1); },
     [](int) {
         return "Fault at block 4 byte 8: word 2 names block 1, which is already on its path at "
                "level 0 (a loop): looking up id 2 fails; 1 id out of the kernel's reach, 1 "
                "of them with limits; mend: wl 4 8 5\n" +
                clean_seen + totals(1, 0, 1, 1);
     }},
    // 4. A level 3 word whose data block does not hold its id.
    {"referenced_but_not_present", [](std::string& b, int) { put_word(b, 4, 12, 5); },
     [](int) {
         return "Fault at block 4 byte 12: word 3 names data block 5, which holds no entry of id "
                "3 (referenced but not present): looking up id 3 fails\n" +
                clean_seen + totals(1, 0);
     }},
    // 5. A data block's head.
    {"next_past_blocks", [](std::string& b, int) { put_word(b, 5, 0, 9); },
     [](int) {
         return "Fault at block 5 byte 0: next block 9 is outside 0 .. 8 (Blocks 9): adding or "
                "deleting an entry here fails\n" +
                clean_seen + totals(1, 0);
     }},
    {"previous_past_blocks", [](std::string& b, int) { put_word(b, 5, 4, 100); },
     [](int) {
         return "Fault at block 5 byte 4: previous block 100 is outside 0 .. 8 (Blocks 9): adding "
                "or deleting an entry here fails\n" +
                clean_seen + totals(1, 0);
     }},
    {"entries_past_the_slots",
     [](std::string& b, int v) { store(b, 5 * 1024 + 8, 2, static_cast<unsigned>(slots(v) + 1)); },
     [](int v) {
         return "Fault at block 5 byte 8: entries in use " + num(slots(v) + 1) +
                " is more than the " + num(slots(v)) +
                " slots of a block: adding or deleting an entry here fails; mend: ww 5 8 4\n" +
                clean_seen + totals(1, 0);
     }},
    // 6. Blocks reached twice.
    {"tree_block_from_two_places", [](std::string& b, int) { put_word(b, 3, 20, 6); },
     [](int) {
         return "Fault at block 3 byte 20: word 5 names block 6, a level 3 tree block already "
                "reached from block 3 word 1: looking up any id from 1280 to 1535 reads the "
                "other path's words, and adding one writes into them\n" +
                clean_seen + totals(1, 0);
     }},
    {"tree_block_used_as_a_data_block", [](std::string& b, int) { put_word(b, 8, 452, 3); },
     [](int) {
         return "Fault at block 8 byte 452: word 113 names block 3 as a data block, but it is a "
                "level 2 tree block (reached from block 2 word 0): looking up id 70001 fails, "
                "and so does adding it\n" +
                clean_seen + totals(1, 0);
     }},
    {"data_block_used_as_a_tree_block", [](std::string& b, int) { put_word(b, 7, 72, 5); },
     [](int) {
         return "Fault at block 7 byte 72: word 18 names block 5 as a level 3 tree block, but it "
                "is a data block (reached from block 4 word 1): looking up any id from 70144 to "
                "70399 reads entries as tree words\n" +
                clean_seen + totals(1, 0);
     }},
    // 7. The count of entries in use.
    {"entries_below_the_slots_in_use", [](std::string& b, int) { store(b, 5 * 1024 + 8, 2, 3); },
     [](int) {
         return "Fault at block 5 byte 8: entries in use 3, but 4 slots hold an entry: the "
                "kernel frees the block when the count reaches 0, with entries still in it; "
                "mend: ww 5 8 4\n" +
                clean_seen + totals(1, 0);
     }},
    {"entries_above_the_slots_in_use", [](std::string& b, int) { store(b, 5 * 1024 + 8, 2, 5); },
     [](int) {
         return "Fault at block 5 byte 8: entries in use 5, but 4 slots hold an entry: the block "
                "is never freed when they go; mend: ww 5 8 4\n" +
                clean_seen + totals(1, 0);
     }},
    // 8. Entries out of their place: another id, and the same id twice.
    {"entry_of_another_id",
     [](std::string& b, int v) { store(b, 5 * 1024 + slot_byte(v, 2), 4, 301); },
     [](int v) {
         // Word 44 names block 5 for id 300, which it lacks, and no word leads to 301: the
         // entry's id is the one fault, and its mend.
         return "Fault at block 5 byte " + num(slot_byte(v, 2)) +
                ": entry in slot 2 holds id 301, which no word leads to here, but word 44 of "
                "block 6 names this block for id 300, which it does not hold (the entry's id is "
                "damaged): looking up id 300 fails; 1 id out of the kernel's reach, 1 of them "
                "with limits; mend: wl 5 " +
                num(slot_byte(v, 2)) + " 300\n" + clean_seen + totals(1, 0, 1, 1);
     }},
    // Block 3 word 1 (ids 256 to 511) zeroed: the entry of id 300 below it shows that it
    // named block 6, which nothing reaches now.
    {"tree_word_of_0_with_an_entry_below", [](std::string& b, int) { store(b, 3 * 1024 + 4, 4, 0); },
     [](int) {
         return "Fault at block 3 byte 4: word 1 is 0, but the tree below it holds 1 entry of id "
                "300: the kernel never sees their limits; hides block 6; mend: wl 3 4 6\n" +
                seen(1, 1, 2, 2, 1, 0, 4) + totals(1, 0, 1, 1);
     }},
    {"two_entries_of_one_id",
     [](std::string& b, int v) { store(b, 5 * 1024 + slot_byte(v, 3), 4, 2); },
     [](int v) {
         return unreachable(v, 3, 2, "its id leads to block 5 slot 1, another entry of id 2") +
                "Fault at block 8 byte 448: word 112 names data block 5, which holds no entry of "
                "id 70000 (referenced but not present): looking up id 70000 fails\n" +
                clean_seen + totals(2, 0);
     }},
    // 9. The free-block list.
    {"free_block_in_use_by_the_tree", [](std::string& b, int) { store(b, 24, 4, 6); },
     [](int) {
         return "Fault at block 0 byte 24: free block 6 is a level 3 tree block: the kernel hands "
                "it out as a new block and overwrites it; mend: wl 0 24 0\n" +
                clean_seen + totals(1, 0);
     }},
    {"free_block_list_loops",
     [](std::string& b, int) {  // blocks 9 and 10, each the other's next
         add_blocks(b, 2);
         store(b, 20, 4, 11);
         store(b, 24, 4, 9);
         put_word(b, 9, 0, 10);
         put_word(b, 10, 0, 9);
     },
     [](int) {
         return "Fault at block 10 byte 0: free block 9 is already on the free-block list (a "
                "loop): adding an entry fails when the kernel hands the block out a second "
                "time (free block already used in the tree)\n" +
                seen(1, 1, 2, 3, 1, 2, 4) + totals(1, 0);
     }},
    {"next_free_block_past_blocks",
     [](std::string& b, int) {
         add_blocks(b, 1);
         store(b, 20, 4, 10);
         store(b, 24, 4, 9);
         put_word(b, 9, 0, 10);
     },
     [](int) {
         return "Fault at block 9 byte 0: next free block 10 is outside 2 .. 9 (Blocks 10): adding "
                "a block fails once the list reaches it\n" +
                seen(1, 1, 2, 3, 1, 1, 4) + totals(1, 0);
     }},
    {"free_block_head_not_empty",
     [](std::string& b, int) {
         add_blocks(b, 1);
         store(b, 20, 4, 10);
         store(b, 24, 4, 9);
         put_word(b, 9, 4, 5);
         store(b, 9 * 1024 + 8, 2, 2);
     },
     [](int) {
         return "Warning at block 9 byte 4: free block 9 has previous block 5, not 0\n"
                "Warning at block 9 byte 8: free block 9 counts 2 entries in use, not 0\n" +
                seen(1, 1, 2, 3, 1, 1, 4) + totals(0, 2);
     }},
    // 10. The free-entry list.
    {"full_block_on_the_free_entry_list",
     [](std::string& b, int) { store(b, 28, 4, 5); },  // the writer left it 0: block 5 is full
     [](int v) {
         // No block has a free slot: the head is 0.
         return "Fault at block 0 byte 28: first block with a free entry 5 is full (" +
                num(slots(v)) + " entries in use of " + num(slots(v)) +
                "): adding an entry fails (data block full); mend: wl 0 28 0\n" +
                seen(1, 1, 1, 1, 1, 0, slots(v)) + totals(1, 0);
     },
     {},
     false,
     true},
    {"block_with_free_slots_off_the_list", [](std::string& b, int) { store(b, 28, 4, 0); },
     [](int v) {
         return "Warning at block 5 byte 0: data block 5 has " + num(slots(v) - 4) +
                " free slots but is not on the free-entry list: they are never reused; mend: wl "
                "0 28 5\n" +
                clean_seen + totals(0, 1);
     }},
    {"free_entry_list_head_links_back", [](std::string& b, int) { put_word(b, 5, 4, 4); },
     [](int) {
         return "Fault at block 5 byte 4: previous block 4 should be 0, as it heads the "
                "free-entry list: unlinking the block when it fills breaks the list\n" +
                clean_seen + totals(1, 0);
     }},
    {"free_entry_list_names_a_tree_block", [](std::string& b, int) { store(b, 28, 4, 3); },
     [](int) {
         // The list is read from the head that the mend gives it.
         return std::string("Fault at block 0 byte 28: block 3 on the free-entry list is a level 2 "
                            "tree block, not a data block of the tree: adding an entry writes "
                            "into it; mend: wl 0 28 5\n") +
                clean_seen + totals(1, 0);
     }},
    {"empty_block_on_the_free_entry_list",
     [](std::string& b, int) { store(b, 5 * 1024 + 8, 2, 0); },
     [](int) {
         return "Fault at block 5 byte 8: entries in use 0, but 4 slots hold an entry: the "
                "kernel frees the block when the count reaches 0, with entries still in it; "
                "mend: ww 5 8 4\n"
                "Fault at block 5 byte 8: data block 5 on the free-entry list counts 0 entries in "
                "use: an empty block belongs on the free-block list\n" +
                clean_seen + totals(2, 0);
     }},
    {"lists_past_the_end_of_the_file",
     [](std::string& b, int) {
         store(b, 20, 4, 12);
         store(b, 24, 4, 10);
         store(b, 28, 4, 11);
     },
     [](int v) {
         return "Fault at block 0 byte 20: Blocks 12 is more than the file's 9 whole blocks: "
                "quota on refuses the file\n"
                "Fault at block 0 byte 24: free block 10 lies past the end of the file (9 whole "
                "blocks)\n"
                "Fault at block 0 byte 28: block 11 on the free-entry list lies past the end of "
                "the file (9 whole blocks); mend: wl 0 28 5\n"
                "Warning at block 5 byte 0: data block 5 has " +
                num(slots(v) - 4) +
                " free slots but is not on the free-entry list: they are never reused\n" +
                clean_seen + totals(3, 1);
     }},
    {"free_entry_list_loops", [](std::string& b, int) { put_word(b, 5, 0, 5); },
     [](int) {
         return "Fault at block 5 byte 0: block 5 is already on the free-entry list (a loop): "
                "once the list comes round, adding an entry meets a full block (data block "
                "full)\n" +
                clean_seen + totals(1, 0);
     }},
    // 11. A block that nothing uses, and a tree block that holds nothing.
    {"leaked_block",
     [](std::string& b, int) {
         add_blocks(b, 1);
         store(b, 20, 4, 10);
     },
     [](int) {
         return "Warning at block 9 byte 0: block 9 is neither a tree block, a data block nor a "
                "free block (leaked: it is never reused)\n" +
                clean_seen + totals(0, 1);
     }},
    {"empty_tree_block",
     [](std::string& b, int) {
         add_blocks(b, 1);
         store(b, 20, 4, 10);
         put_word(b, 3, 8, 9);
     },
     [](int) {
         return "Warning at block 3 byte 8: word 2 names tree block 9 of level 3, whose words are "
                "all 0 (the kernel frees such a block when its last word goes)\n" +
                seen(1, 1, 2, 4, 1, 0, 4) + totals(0, 1);
     }},
    // Combinations.
    {"found_out_of_order",  // the walk meets block 8's loop before the lists' faults
     [](std::string& b, int) {
         put_word(b, 8, 452, 2);
         store(b, 28, 4, 3);
     },
     [](int) {
         return std::string("Fault at block 0 byte 28: block 3 on the free-entry list is a level 2 "
                            "tree block, not a data block of the tree: adding an entry writes "
                            "into it; mend: wl 0 28 5\n"
                            "Fault at block 8 byte 452: word 113 names block 2, which is already "
                            "on its path at level 1 (a loop): looking up id 70001 fails\n") +
                clean_seen + totals(2, 0);
     }},
    {"truncated_in_the_tree", [](std::string& b, int) { b.resize(6 * 1024); },
     [](int) {
         return std::string(
                    "Fault at block 0 byte 20: Blocks 9 is more than the file's 6 whole blocks: "
                    "quota on refuses the file\n"
                    "Fault at block 2 byte 4: word 1 names block 7, past the end of the file (6 "
                    "whole blocks): looking up any id from 65536 to 131071 fails; 1 id out of "
                    "the kernel's reach, 1 of them with limits\n"
                    "Fault at block 3 byte 4: word 1 names block 6, past the end of the file (6 "
                    "whole blocks): looking up any id from 256 to 511 fails; 1 id out of the "
                    "kernel's reach, 1 of them with limits\n") +
                seen(1, 1, 1, 1, 1, 0, 4) + totals(3, 0, 2, 2);
     }},
    // Block 5 holds none of the ids that name it, and is no data block by its own bytes:
    // the tree does not reach it, and its bytes are never read as entries.
    {"data_block_all_0xff",
     [](std::string& b, int) { std::fill_n(b.begin() + 5 * 1024, 1024, '\xff'); },
     [](int) {
         return std::string(
                    "Fault at block 0 byte 28: block 5 on the free-entry list is a block that the "
                    "tree does not reach, not a data block of the tree: adding an entry writes "
                    "into it\n"
                    "Fault at block 4 byte 4: words 1 to 2 of block 4 name data block 5, which "
                    "holds no entry of their ids (referenced but not present): looking up ids 1 "
                    "to 2 fails\n"
                    "Fault at block 6 byte 176: word 44 names data block 5, which holds no entry "
                    "of id 300 (referenced but not present): looking up id 300 fails\n"
                    "Fault at block 8 byte 448: word 112 names data block 5, which holds no entry "
                    "of id 70000 (referenced but not present): looking up id 70000 fails\n") +
                seen(1, 1, 2, 3, 0, 0, 0) + totals(4, 0);
     }},
};

std::vector<transcript> planted_cases() {
    std::vector<transcript> cases;
    for (const planted& p : planted_faults) {
        for (int version : {0, 1}) {
            quota_writer::file w = written(
                p.one_full_block ? count_up(1, static_cast<std::uint32_t>(slots(version))) : p.ids,
                version);
            p.plant(w.bytes, version);
            const std::string command = p.give_version ? "check " + num(version) + "\n" : "check\n";
            cases.push_back(read_only_session(p.name + "_version_" + num(version), w.bytes, command,
                                    {p.expected(version)}));
        }
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(planted, check_command, testing::ValuesIn(planted_cases()), case_name);

// The state the kernel leaves after deletions, for a version with `s` slots a block: ids
// 1 .. 4s + 4 and 70000 .. 70002 in data blocks 5 (1 .. s), 6, 7, 8 and 9 (the last 4 and
// 70000 .. 70002), with tree blocks 2, 3, 4 and, for 70000 .. 70002, 10 and 11. Deleting
// ids 3 and 4 puts full block 5 on the free-entry list, id s + 5 puts block 6 before it,
// ids 2s + 1 .. 3s empty block 7 and 70000 .. 70002 empty blocks 11 and 10, which go to the
// free-block list in that order: free blocks 10 -> 11 -> 7, free entries 6 -> 5 -> 9.
quota_writer::file after_deletions(int version) {
    const auto s = static_cast<std::uint32_t>(slots(version));
    std::vector<std::uint32_t> ids = count_up(1, 4 * s + 4);
    for (std::uint32_t id : {70000u, 70001u, 70002u}) ids.push_back(id);
    quota_writer::file w = written(ids, version);
    std::vector<std::uint32_t> gone = {3, 4, s + 5};
    for (std::uint32_t id = 2 * s + 1; id <= 3 * s; ++id) gone.push_back(id);
    for (std::uint32_t id : {70000u, 70001u, 70002u}) gone.push_back(id);
    for (std::uint32_t id : gone) quota_writer::remove(w, id);
    return w;
}

std::vector<transcript> kernel_state_cases() {
    std::vector<transcript> cases;
    const std::string lists =
        "Flags: 00000000\nBlocks: 12 = c\nFree block: a\nFree entry: 6\n"
        "BGrace: 604800\nIGrace: 604800\n";
    for (int version : {0, 1}) {
        const quota_writer::file w = after_deletions(version);
        const std::string v = "_version_" + num(version);
        const std::string state_seen = seen(1, 1, 1, 1, 4, 3, 3 * slots(version) + 1);
        cases.push_back(read_only_session("after_deletions" + v, w.bytes, "pi\ncheck\n",
                                {lists, state_seen + totals(0, 0)}));
        // The kernel's links, each broken in turn.
        std::string bytes = w.bytes;
        put_word(bytes, 5, 4, 0);  // block 6 comes before block 5 on the free-entry list
        cases.push_back(read_only_session("after_deletions_back_link_lost" + v, bytes, "check\n",
                                {"Fault at block 5 byte 4: previous block 0 should be block 6, "
                                 "which comes before it on the free-entry list: the kernel "
                                 "writes the link anew when the block before it leaves the "
                                 "list; deleting the block's last entry before then breaks the "
                                 "list\n" +
                                 state_seen + totals(1, 0)}));
        bytes = w.bytes;
        put_word(bytes, 7, 0, 10);  // the last free block back to the first
        cases.push_back(read_only_session("after_deletions_free_blocks_loop" + v, bytes, "check\n",
                                {"Fault at block 7 byte 0: free block 10 is already on the "
                                 "free-block list (a loop): adding an entry fails when the "
                                 "kernel hands the block out a second time (free block already "
                                 "used in the tree)\n" +
                                 state_seen + totals(1, 0)}));
        bytes = w.bytes;
        put_word(bytes, 11, 0, 0);  // the free-block list ends early: block 7 leaks
        cases.push_back(read_only_session("after_deletions_free_block_dropped" + v, bytes, "check\n",
                                {"Warning at block 7 byte 0: block 7 is neither a tree block, a "
                                 "data block nor a free block (leaked: it is never reused)\n" +
                                 seen(1, 1, 1, 1, 4, 2, 3 * slots(version) + 1) + totals(0, 1)}));
        bytes = w.bytes;
        store(bytes, 28, 4, 5);  // the free-entry list loses its head, block 6
        cases.push_back(read_only_session("after_deletions_free_entry_dropped" + v, bytes, "check\n",
                                {"Fault at block 5 byte 4: previous block 6 should be 0, as it "
                                 "heads the free-entry list: unlinking the block when it fills "
                                 "breaks the list\n"
                                 "Warning at block 6 byte 0: data block 6 has 1 free slot but is "
                                 "not on the free-entry list: it is never reused\n" +
                                 state_seen + totals(1, 1)}));
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(kernel_state, check_command, testing::ValuesIn(kernel_state_cases()),
                         case_name);

// A sparse file of 2 TiB whose "Blocks" is the largest there is: check reads the few blocks
// that the file names, reports the rest as one leaked run, and ends.
TEST(check_hostile, sparse_2_tib_file_with_huge_blocks) {
    scratch_dir dir;
    const std::filesystem::path file = dir.path("sparse");
    std::string head = written({}, 1).bytes;
    store(head, 20, 4, 0xffffffff);     // Blocks
    store(head, 24, 4, 5);              // a free block, all zero: the list ends there
    put_word(head, 1, 0, 0x7fffffff);   // the last block of the file: a tree block of zeros
    put_word(head, 1, 4, 3000000000u);  // past the end of the file
    write_file(file, head);
    std::error_code error;
    std::filesystem::resize_file(file, std::uint64_t{2} << 40, error);
    if (error) GTEST_SKIP() << "this file system holds no 2 TiB sparse file: " << error.message();
    tool_run how;
    how.argv = {"tallyprobe", "-r", file.string()};
    how.input = "check\nq\n";
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out,
              served({"Fault at block 0 byte 20: Blocks 4294967295 is more than the file's "
                      "2147483648 whole blocks: quota on refuses the file\n"
                      "Warning at block 1 byte 0: word 0 names tree block 2147483647 of level 1, "
                      "whose words are all 0 (the kernel frees such a block when its last word "
                      "goes)\n"
                      "Fault at block 1 byte 4: word 1 names block 3000000000, past the end of "
                      "the file (2147483648 whole blocks): looking up any id from 16777216 to "
                      "33554431 fails\n"
                      "Warning at block 2 byte 0: blocks 2 to 4 (3 blocks) are neither tree "
                      "blocks, data blocks nor free blocks (leaked: they are never reused)\n"
                      "Warning at block 6 byte 0: blocks 6 to 2147483646 (2147483641 blocks) are "
                      "neither tree blocks, data blocks nor free blocks (leaked: they are never "
                      "reused)\n" +
                      seen(1, 1, 0, 0, 0, 1, 0) + totals(2, 3)}) +
                  "> ");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace

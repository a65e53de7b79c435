// ph, find and dump: exact transcripts on the sample that e2fsprogs wrote, on clean files of
// both versions made by the tests' own writer, and on copies of those with damage planted
// at positions spelled out here.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fixtures.hpp"
#include "quota_writer.hpp"
#include "shell.hpp"
#include "transcript.hpp"

namespace {

const std::string& sample = sample_bytes();

// Takes one transcript row as its parameter, so a new case is a row in a list below and not a new
// test body. gtest names the case by the row's name, which must be unique in its list and made of
// letters, digits and underscores.
class tree_command : public testing::TestWithParam<transcript> {};
TEST_P(tree_command, transcript) { expect_transcript(GetParam()); }

using quota_writer::load;
using quota_writer::store;

// One block of zeros but for the magic at byte 0 and the version at byte 4, enough for ph. Cut to
// 7 bytes it lacks the version's last byte, so the header cannot be read.
std::string header(std::uint32_t magic, std::uint32_t version) {
    std::string bytes(1024, '\0');
    store(bytes, 0, 4, magic);
    store(bytes, 4, 4, version);
    return bytes;
}

// Magic and version are judged apart: the group magic with version 2 still prints (group). The
// entries per block come from 1024 bytes less the 16 before slot 0: 1008 / 72 = 14 and 1008 / 48 =
// 21. In the short file find and dump fail at the header too, as no version is typed.
INSTANTIATE_TEST_SUITE_P(
    ph, tree_command,
    testing::Values(
        read_only_session("user_version_1", header(0xd9c01f11, 1), "ph\n",
                {"Magic: 0xd9c01f11 (user)\nVersion: 1 (72-byte entries, 14 per block)\n"}),
        read_only_session("group_version_0", header(0xd9c01927, 0), "ph\n",
                {"Magic: 0xd9c01927 (group)\nVersion: 0 (48-byte entries, 21 per block)\n"}),
        read_only_session("project_version_1", header(0xd9c03f14, 1), "ph\n",
                {"Magic: 0xd9c03f14 (project)\nVersion: 1 (72-byte entries, 14 per block)\n"}),
        read_only_session("user_version_0", header(0xd9c01f11, 0), "ph\n",
                {"Magic: 0xd9c01f11 (user)\nVersion: 0 (48-byte entries, 21 per block)\n"}),
        read_only_session("unknown_magic_and_version", header(0x11c0d9d9, 0xffffffff), "ph\n",
                {"Magic: 0x11c0d9d9 (unknown)\nVersion: 4294967295 (unknown)\n"}),
        read_only_session("known_magic_unknown_version", header(0xd9c01927, 2), "ph\n",
                {"Magic: 0xd9c01927 (group)\nVersion: 2 (unknown)\n"}),
        read_only_session("sample", sample, "ph\n",
                {"Magic: 0xd9c01f11 (user)\nVersion: 1 (72-byte entries, 14 per block)\n"}),
        read_only_session("header_needs_8_bytes", header(0xd9c01f11, 1).substr(0, 7), "ph\nfind 1\ndump\n",
                {"Can't read header: No data available\n", "Can't read header: No data available\n",
                 "Can't read header: No data available\n"})),
    case_name);

// Each level takes one byte of the id, highest first, as its word number: 1000 is 0x000003e8, so
// words 0, 0, 3 and, at level 3, 0xe8 = 232. The level 3 line is left out because it varies with
// the id sought.
const std::string path_to_1000 =
    "Level 0: block 1 word 0 -> block 2\n"
    "Level 1: block 2 word 0 -> block 3\n"
    "Level 2: block 3 word 3 -> block 8\n";
// Version 1 slot fields: id 0, ihard 8, isoft 16, icur 24, bhard 32, bsoft 40, space 48,
// btime 56, itime 64.
const std::string entry_1000 =
    "Level 3: block 8 word 232 -> block 7\n"
    "Entry: block 7 slot 2 byte 160\n"
    "ID: 1000 B: 19456/0(0)/0 I: 2/0(0)/0\n"
    "Field id at byte 160 (4 bytes): 1000\n"
    "Field ihardlimit at byte 168 (8 bytes): 0\n"
    "Field isoftlimit at byte 176 (8 bytes): 0\n"
    "Field curinodes at byte 184 (8 bytes): 2\n"
    "Field bhardlimit at byte 192 (8 bytes): 0\n"
    "Field bsoftlimit at byte 200 (8 bytes): 0\n"
    "Field curspace at byte 208 (8 bytes): 19456\n"
    "Field btime at byte 216 (8 bytes): 0\n"
    "Field itime at byte 224 (8 bytes): 0\n";
// The first three steps for ids 0 to 255, whose upper three bytes are zero. The text serves the
// sample, the four-id tree and the version 0 file alike, because these tree blocks are 2, 3 and 4
// in all three.
const std::string to_block_4 =
    "Level 0: block 1 word 0 -> block 2\n"
    "Level 1: block 2 word 0 -> block 3\n"
    "Level 2: block 3 word 0 -> block 4\n";

// The absent ids each stop one level further down, at the first word that is 0: 16777216 is
// 0x01000000 (word 1 of the root), 70000 is 0x00011170 (word 1 at level 1), 512 is 0x0200 (word 2
// at level 2), and 6 fails at level 3. A single space separates arguments, so two spaces before
// the 1 make an empty id and a version 1, and a space after it makes an empty version.
INSTANTIATE_TEST_SUITE_P(
    find_in_the_sample, tree_command,
    testing::Values(
        read_only_session("present_id", sample, "find 1000\n", {path_to_1000 + entry_1000}),
        read_only_session("number_forms", sample, "find 0x3e8\nfind 01750\n",
                {path_to_1000 + entry_1000, path_to_1000 + entry_1000}),
        read_only_session("version_named", sample, "find 1000 1\n", {path_to_1000 + entry_1000}),
        read_only_session("id_0", sample, "find 0\n",
                {to_block_4 + "Level 3: block 4 word 0 -> block 5\n"
                              "Entry: block 5 slot 0 byte 16\n"
                              "ID: 0 B: 17408/0(0)/0 I: 4/0(0)/0\n"
                              "Field id at byte 16 (4 bytes): 0\n"
                              "Field ihardlimit at byte 24 (8 bytes): 0\n"
                              "Field isoftlimit at byte 32 (8 bytes): 0\n"
                              "Field curinodes at byte 40 (8 bytes): 4\n"
                              "Field bhardlimit at byte 48 (8 bytes): 0\n"
                              "Field bsoftlimit at byte 56 (8 bytes): 0\n"
                              "Field curspace at byte 64 (8 bytes): 17408\n"
                              "Field btime at byte 72 (8 bytes): 0\n"
                              "Field itime at byte 80 (8 bytes): 0\n"}),
        read_only_session("absent_at_each_level", sample, "find 16777216\nfind 70000\nfind 512\nfind 6\n",
                {"Level 0: block 1 word 1 -> none\n",
                 "Level 0: block 1 word 0 -> block 2\nLevel 1: block 2 word 1 -> none\n",
                 "Level 0: block 1 word 0 -> block 2\nLevel 1: block 2 word 0 -> block 3\n"
                 "Level 2: block 3 word 2 -> none\n",
                 to_block_4 + "Level 3: block 4 word 6 -> none\n"}),
        read_only_session("largest_id", sample, "find 4294967295\n", {"Level 0: block 1 word 255 -> none\n"}),
        // Version 0 slot 3 starts at byte 160 as version 1 slot 2 does: the same id, and the
        // version 1 fields seen through the version 0 offsets (curinodes lies at 184).
        read_only_session("data_block_read_as_version_0", sample, "find 1000 0\n",
                {path_to_1000 + "Level 3: block 8 word 232 -> block 7\n"
                                "Entry: block 7 slot 3 byte 160\n"
                                "ID: 1000 B: 2/0(0)/0 I: 0/0(0)/0\n"
                                "Field id at byte 160 (4 bytes): 1000\n"
                                "Field ihardlimit at byte 164 (4 bytes): 0\n"
                                "Field isoftlimit at byte 168 (4 bytes): 0\n"
                                "Field curinodes at byte 172 (4 bytes): 0\n"
                                "Field bhardlimit at byte 176 (4 bytes): 0\n"
                                "Field bsoftlimit at byte 180 (4 bytes): 0\n"
                                "Field curspace at byte 184 (8 bytes): 2\n"
                                "Field btime at byte 192 (8 bytes): 0\n"
                                "Field itime at byte 200 (8 bytes): 0\n"}),
        read_only_session("absent_when_read_as_version_0", sample, "find 1001 0\n",
                {path_to_1000 + "Level 3: block 8 word 233 -> block 7: id 1001 not present\n"}),
        read_only_session("bad_ids", sample, "find 4294967296\nfind -1\nfind \nfind 12x\nfind 0x\nfind  1\n",
                {"Bad id: 4294967296\n", "Bad id: -1\n", "Bad id: \n", "Bad id: 12x\n",
                 "Bad id: 0x\n", "Bad id: \n"}),
        read_only_session("bad_versions_and_counts", sample,
                "find 1 2\nfind 1 \nfind 1 -1\nfind 1 1 1\nfind\ndump 1 1\ndump 2\ndump \n",
                {"Bad version: 2\n", "Bad version: \n", "Bad version: -1\n",
                 "Bad number of arguments.\n", "Bad number of arguments.\n",
                 "Bad number of arguments.\n", "Bad version: 2\n", "Bad version: \n"})),
    case_name);

// The damaged files below start from the four-id tree of version 1 (fixtures.hpp: ids 1, 2,
// 300 and 70000 in data block 5, "Blocks" 9).
const quota_writer::file small = four_id_tree();

// The four-id tree with single words replaced, each given as block, word in the block and new
// value: {3, 1, 9} writes 9 at byte 3 * 1024 + 4 = 3076. The base information still says 9 blocks,
// so asking for 10 gives a block 9 that lies in the file and yet is past Blocks.
std::string with_words(std::initializer_list<std::array<std::uint32_t, 3>> words,
                       std::size_t blocks = 9) {
    std::string bytes = small.bytes;
    // The resize comes first so that the words may lie in the added zero blocks; a count below 9
    // would cut the tree short.
    bytes.resize(blocks * 1024, '\0');
    for (const auto& [block, word, value] : words) store(bytes, block * 1024 + 4 * word, 4, value);
    return bytes;
}

// The marks are the id times 100 plus 1 to 8, a different number for each field, so swapped fields
// would show. The slot's line orders them as use/soft(time)/hard, hence 30003/30002(30007)/30001.
// Slot 2 starts at byte 16 + 2 * 72 = 160.
const std::string entry_300 =
    "Level 3: block 6 word 44 -> block 5\n"
    "Entry: block 5 slot 2 byte 160\n"
    "ID: 300 B: 30003/30002(30007)/30001 I: 30006/30005(30008)/30004\n"
    "Field id at byte 160 (4 bytes): 300\n"
    "Field ihardlimit at byte 168 (8 bytes): 30004\n"
    "Field isoftlimit at byte 176 (8 bytes): 30005\n"
    "Field curinodes at byte 184 (8 bytes): 30006\n"
    "Field bhardlimit at byte 192 (8 bytes): 30001\n"
    "Field bsoftlimit at byte 200 (8 bytes): 30002\n"
    "Field curspace at byte 208 (8 bytes): 30003\n"
    "Field btime at byte 216 (8 bytes): 30007\n"
    "Field itime at byte 224 (8 bytes): 30008\n";
// 300 is 0x012c: its third byte is 1, so its way parts from that of ids 0 to 255 at block 3, and
// 0x2c = 44 is the level 3 word in entry_300.
const std::string to_block_6 =
    "Level 0: block 1 word 0 -> block 2\nLevel 1: block 2 word 0 -> block 3\n"
    "Level 2: block 3 word 1 -> block 6\n";

// Leaves version 1 in place, so the unknown magic alone makes find and dump ask for a version;
// with 1 typed, the same file is read as usual.
std::string bad_magic() {
    std::string bytes = small.bytes;
    store(bytes, 0, 4, 0xd9c01f12);
    return bytes;
}

// Where two verdicts fit, the end of the file comes first: in 9 blocks a word naming block 9 is
// past the end, and it takes a tenth block for Blocks to be reported. A block already on the way
// down is a loop; block 8, a tree block that is not on it, is searched as a data block and the id
// is not present. The 2047-byte file ends one byte before block 1 does, and a partial block counts
// as missing.
INSTANTIATE_TEST_SUITE_P(
    find_in_damaged_files, tree_command,
    testing::Values(
        read_only_session("clean", small.bytes, "find 300\n", {to_block_6 + entry_300}),
        read_only_session("word_past_blocks", with_words({{3, 1, 9}}, 10), "find 300\n",
                {"Level 0: block 1 word 0 -> block 2\nLevel 1: block 2 word 0 -> block 3\n"
                 "Level 2: block 3 word 1 -> block 9: at or past Blocks (9)\n"}),
        read_only_session("word_past_the_end", with_words({{2, 1, 9}}), "find 70000\n",
                {"Level 0: block 1 word 0 -> block 2\n"
                 "Level 1: block 2 word 1 -> block 9: past the end of the file\n"}),
        read_only_session("word_far_past_the_end", with_words({{1, 0, 0xffffffff}}), "find 1\n",
                {"Level 0: block 1 word 0 -> block 4294967295: past the end of the file\n"}),
        read_only_session("loop_back_to_the_root", with_words({{2, 0, 1}, {4, 2, 1}}), "find 2\nfind 70000\n",
                {"Level 0: block 1 word 0 -> block 2\n"
                 "Level 1: block 2 word 0 -> block 1: a loop back to level 0\n",
                 "Level 0: block 1 word 0 -> block 2\nLevel 1: block 2 word 1 -> block 7\n"
                 "Level 2: block 7 word 17 -> block 8\nLevel 3: block 8 word 112 -> block 5\n"
                 "Entry: block 5 slot 3 byte 232\n"
                 "ID: 70000 B: 7000003/7000002(7000007)/7000001 "
                 "I: 7000006/7000005(7000008)/7000004\n"
                 "Field id at byte 232 (4 bytes): 70000\n"
                 "Field ihardlimit at byte 240 (8 bytes): 7000004\n"
                 "Field isoftlimit at byte 248 (8 bytes): 7000005\n"
                 "Field curinodes at byte 256 (8 bytes): 7000006\n"
                 "Field bhardlimit at byte 264 (8 bytes): 7000001\n"
                 "Field bsoftlimit at byte 272 (8 bytes): 7000002\n"
                 "Field curspace at byte 280 (8 bytes): 7000003\n"
                 "Field btime at byte 288 (8 bytes): 7000007\n"
                 "Field itime at byte 296 (8 bytes): 7000008\n"}),
        read_only_session("data_block_that_is_the_way_down", with_words({{4, 2, 3}}), "find 2\n",
                {to_block_4 + "Level 3: block 4 word 2 -> block 3: a loop back to level 2\n"}),
        read_only_session("data_block_without_the_id", with_words({{4, 1, 8}}), "find 1\n",
                {to_block_4 + "Level 3: block 4 word 1 -> block 8: id 1 not present\n"}),
        // Id 0's word naming block 5, whose free slots are all zero like an entry of id 0:
        // the kernel never takes a free slot for id 0's entry, nor does find.
        read_only_session("free_slot_is_no_entry_of_id_0", with_words({{4, 0, 5}}), "find 0\n",
                {to_block_4 + "Level 3: block 4 word 0 -> block 5: id 0 not present\n"}),
        read_only_session("root_past_the_end", small.bytes.substr(0, 1024), "find 1\n",
                {"Level 0: block 1: past the end of the file\n"}),
        read_only_session("root_in_a_partial_block", small.bytes.substr(0, 2047), "find 1\n",
                {"Level 0: block 1: past the end of the file\n"}),
        read_only_session("base_info_needs_32_bytes", small.bytes.substr(0, 31), "find 1 1\ndump 1\n",
                {"Can't read base info: No data available\n",
                 "Can't read base info: No data available\n"}),
        read_only_session("bad_magic_needs_the_version", bad_magic(), "find 300\ndump\nfind 300 1\n",
                {"Unknown header: magic 0xd9c01f12, version 1 (give the version, 0 or 1, as "
                 "the last argument)\n",
                 "Unknown header: magic 0xd9c01f12, version 1 (give the version, 0 or 1, as "
                 "the last argument)\n",
                 to_block_6 + entry_300})),
    case_name);

// Version 0 slot fields: id 0, ihard 4, isoft 8, icur 12, bhard 16, bsoft 20, space 24,
// btime 32, itime 40; 48 bytes from byte 16. The version 0 id shows signed in the slot's line.
std::string version_0_file() {
    quota_writer::options v0;
    v0.version = 0;
    // An entry of id 0 with all else zero would look like a free slot; in the file it has an inode
    // time of 1, as the find row for id 0 expects. The largest id is given second here but lies
    // after 22, since entries are placed by id.
    std::vector<quota_writer::entry> entries = {{0}, marked(4294967295u)};
    // 21 entries fill a version 0 block, so ids 0 to 20 take block 5, and 21, 22 and the largest
    // id go to block 6.
    for (std::uint32_t id = 1; id <= 22; ++id) entries.push_back(marked(id));
    return quota_writer::write(entries, v0).bytes;
}
const std::string v0_file = version_0_file();

// find 4294967295 on v0_file: its path, then its entry, whose id the slot's line shows as -1.
const std::string path_to_minus_1 =
    "Level 0: block 1 word 255 -> block 7\nLevel 1: block 7 word 255 -> block 8\n"
    "Level 2: block 8 word 255 -> block 9\n";
// All four bytes of 4294967295 are 255, hence word 255 at each level. Slot 2 starts at 16 + 2 * 48
// = 112. The marks begin at 6729501, from the id's last five digits: the whole id times 100 would
// not fit the 4-byte limits.
const std::string find_minus_1 =
    path_to_minus_1 + "Level 3: block 9 word 255 -> block 6\n"
    "Entry: block 6 slot 2 byte 112\n"
    "ID: -1 B: 6729503/6729502(6729507)/6729501 I: 6729506/6729505(6729508)/6729504\n"
    "Field id at byte 112 (4 bytes): 4294967295\n"
    "Field ihardlimit at byte 116 (4 bytes): 6729504\n"
    "Field isoftlimit at byte 120 (4 bytes): 6729505\n"
    "Field curinodes at byte 124 (4 bytes): 6729506\n"
    "Field bhardlimit at byte 128 (4 bytes): 6729501\n"
    "Field bsoftlimit at byte 132 (4 bytes): 6729502\n"
    "Field curspace at byte 136 (8 bytes): 6729503\n"
    "Field btime at byte 144 (8 bytes): 6729507\n"
    "Field itime at byte 152 (8 bytes): 6729508\n";

// Works on its own copy, so v0_file stays as written. The entries keep the version 0 layout, which
// is why "find -1 0" still gives the full entry under a changed magic or version.
std::string with_header(std::string file, std::uint32_t magic, std::uint32_t version) {
    store(file, 0, 4, magic);
    store(file, 4, 4, version);
    return file;
}

// A signed id stands for its 32-bit pattern: -2 is 4294967294, so level 3 looks at word 254, and
// -2147483648 is 0x80000000, word 128 of the root. Whether the sign is allowed is settled before a
// bad version is reported, so "find -1 x" answers Bad id.
INSTANTIATE_TEST_SUITE_P(
    version_0, tree_command,
    testing::Values(
        read_only_session("largest_id_signed_in_the_slot_line", v0_file, "find 4294967295\n",
                {find_minus_1}),
        // The ids that the text prints signed are typed back as printed, as strtoll reads
        // them, down to -2147483648; the entries of version 1 print no such id.
        read_only_session("ids_typed_as_printed", v0_file,
                "find -1\nfind -0x1 0\nfind -2\nfind -2147483648\nfind -2147483649\n"
                "find -1 1\nfind -1 x\nfind 4294967296\n",
                {find_minus_1, find_minus_1,
                 path_to_minus_1 + "Level 3: block 9 word 254 -> none\n",
                 "Level 0: block 1 word 128 -> none\n", "Bad id: -2147483649\n", "Bad id: -1\n",
                 "Bad id: -1\n", "Bad id: 4294967296\n"}),
        // Without a version typed, the header's says: a magic it does not know still lets the
        // open say so; a version it does not know leaves the signed form refused.
        read_only_session("signed_ids_by_the_header", with_header(v0_file, 0x12345678, 0),
                "find -1\nfind -1 0\n",
                {"Unknown header: magic 0x12345678, version 0 (give the version, 0 or 1, as "
                 "the last argument)\n",
                 find_minus_1}),
        read_only_session("signed_ids_need_a_known_version", with_header(v0_file, 0xd9c01f11, 7),
                "find -1\nfind -1 0\n", {"Bad id: -1\n", find_minus_1}),
        read_only_session("signed_ids_refused_on_version_1", sample, "find -2\nfind -2 1\nfind -1\n",
                {"Bad id: -2\n", "Bad id: -2\n", "Bad id: -1\n"}),
        read_only_session("id_0_kept_by_its_inode_time", v0_file, "find 0\n",
                {to_block_4 + "Level 3: block 4 word 0 -> block 5\n"
                              "Entry: block 5 slot 0 byte 16\n"
                              "ID: 0 B: 0/0(0)/0 I: 0/0(1)/0\n"
                              "Field id at byte 16 (4 bytes): 0\n"
                              "Field ihardlimit at byte 20 (4 bytes): 0\n"
                              "Field isoftlimit at byte 24 (4 bytes): 0\n"
                              "Field curinodes at byte 28 (4 bytes): 0\n"
                              "Field bhardlimit at byte 32 (4 bytes): 0\n"
                              "Field bsoftlimit at byte 36 (4 bytes): 0\n"
                              "Field curspace at byte 40 (8 bytes): 0\n"
                              "Field btime at byte 48 (8 bytes): 0\n"
                              "Field itime at byte 56 (8 bytes): 1\n"}),
        read_only_session("dump", v0_file, "dump\n", {[] {
                    std::string out = "block 5 slot 0: ID: 0 B: 0/0(0)/0 I: 0/0(1)/0\n";
                    for (unsigned id = 1; id <= 22; ++id) {
                        const unsigned b = id * 100;
                        char line[160];
                        // Id 20 has the last slot of block 5, slot 20; id 21 is block 6 slot 0 and
                        // id 22 slot 1, which leaves slot 2 to the largest id. The arguments
                        // follow the printed order, not the order of the fields in the file. The
                        // longest line is under 80 characters, so the buffer does not cut it.
                        std::snprintf(line, sizeof line,
                                      "block %u slot %u: ID: %u B: %u/%u(%u)/%u I: %u/%u(%u)/%u\n",
                                      id < 21 ? 5u : 6u, id < 21 ? id : id - 21, id, b + 3, b + 2,
                                      b + 7, b + 1, b + 6, b + 5, b + 8, b + 4);
                        out += line;
                    }
                    return out +
                           "block 6 slot 2: ID: -1 B: 6729503/6729502(6729507)/6729501 "
                           "I: 6729506/6729505(6729508)/6729504\n"
                           "24 entries listed, 0 bad references skipped\n";
                }()})),
    case_name);

// The sample's dump: every entry of its data blocks in id order, with the usage that
// e2fsprogs listed for the sample (aquota.user.lq) at the places the tests' writer gives.
TEST(dump_sample, lists_what_debugfs_listed) {
    // The rows used from the listing give limits and usage but no block or slot, so the entries
    // are written again below to learn where each one lies.
    const quota_table listed =
        parse_lq(read_file(source_file("examples/aquota.user.lq")));
    std::vector<quota_writer::entry> entries;
    for (const auto& [id, row] : listed)
        entries.push_back({static_cast<std::uint32_t>(id), row.block_hard, row.block_soft,
                           row.space, row.inode_hard, row.inode_soft, row.inodes});
    const quota_writer::file w = quota_writer::write(entries);
    // The placements hold for the sample only if the writer rebuilds it byte for byte. If it does
    // not, the test has to end here, as the lines built next would name wrong slots.
    ASSERT_EQ(w.bytes, sample);
    std::string want;
    for (const quota_writer::placement& p : w.placed) {
        const quota_row& row = listed.at(p.id);
        want += "block " + std::to_string(p.data_block) + " slot " + std::to_string(p.slot) +
                ": ID: " + std::to_string(p.id) + " B: " + std::to_string(row.space) + "/" +
                std::to_string(row.block_soft) + "(0)/" + std::to_string(row.block_hard) +
                " I: " + std::to_string(row.inodes) + "/" + std::to_string(row.inode_soft) +
                "(0)/" + std::to_string(row.inode_hard) + "\n";
    }
    want += "38 entries listed, 0 bad references skipped\n";
    expect_transcript(read_only_session("sample", sample, "dump\n", {want}));

    // Word 1 of block 3 (byte 4), the level 2 word of ids 256 to 511, made to name data block
    // 7: the walk meets it before the level 3 words that name block 7 soundly, and it alone is
    // the bad reference. Every entry is still listed, id 500's (block 7 slot 0) as misplaced,
    // since its own way now passes that word.
    std::string damaged = sample;
    // 500 is 0x01f4, so its way goes through this word. Ids from 768 to 1023 go through word 3 of
    // the same block to block 8, and so stay reachable.
    store(damaged, 3 * 1024 + 4, 4, 7);
    // The damaged dump's text is made from the sound one, cut in front of block 7's first slot.
    // The head put back here is 23 characters long, 16 for the place and 7 for the id, which is
    // what the next line skips.
    std::string lines = want.substr(0, want.find("block 7 slot 0: ")) + "block 7 slot 0: ID: 500";
    std::string rest = want.substr(want.find("block 7 slot 0: ID: 500") + 23);
    // rest begins inside id 500's line, so its first newline ends that line, and the mark goes
    // just before it.
    rest.insert(rest.find('\n'), " (misplaced)");
    lines += rest;
    // A replace of length 0 inserts. The bad word's line comes before block 7's entries because
    // the walk reaches word 1 of block 3 before word 3. Block 8 word 231 belongs to id 999 (3 *
    // 256 + 231) and is the sound reference that the line names.
    lines.replace(lines.find("block 7 slot 0: "), 0,
                  "Level 2: block 3 word 1 -> block 7: a data block, named by block 8 word 231\n");
    // 35 is the length of the text searched for, so " skipped" stays; a count of one takes the
    // singular.
    lines.replace(lines.find("38 entries listed, 0 bad references"), 35,
                  "38 entries listed, 1 bad reference");
    expect_transcript(read_only_session("sample_word_names_a_data_block", damaged, "dump\n", {lines}));
}

// Every kind of finding of dump in one file, each at its block and word.
std::string damaged_for_dump() {
    // The damage sits beside the sound words (45 next to id 300's 44, 113 next to id 70000's 112),
    // so the tree's four entries stay reachable. Six of the seven words are bad references; word 3
    // of block 4 names a sound data block and gives an uncounted "not present" line. With 11
    // blocks, block 9 is in the file but past Blocks, and block 11 is the first past the end.
    std::string bytes = with_words({{3, 5, 6},    // level 3 block 6 again
                                    {6, 45, 9},   // past "Blocks"
                                    {6, 46, 11},  // past the end of the file
                                    {8, 113, 3},  // a level 2 tree block as a data block
                                    {8, 114, 2},  // block 2 is on the way down
                                    {7, 18, 5},   // a data block as a level 3 tree block
                                    {4, 3, 5}},   // id 3 is not in block 5
                                   11);
    // An entry of id 500 in slot 4 of block 5 (byte 304): its own path ends at a word of 0.
    store(bytes, 5 * 1024 + 304, 4, 500);
    // Byte 24 of a version 1 slot is the inode count, printed as I: 7/0(0)/0. Id 500's own way
    // leads through block 3 word 1 to block 6, where word 244 (500 - 256) is 0.
    store(bytes, 5 * 1024 + 304 + 24, 8, 7);  // inodes in use
    // An entry of id 4 in slot 5 (byte 376): word 4 of its level 3 block 4 is 0.
    store(bytes, 5 * 1024 + 376, 4, 4);
    return bytes;
}

// The lines follow the walk, depth first and in word order. Block 5 is listed whole at the first
// word that names it, id 1's, so ids 300 and 70000 appear before their own words are reached. Word
// 17 of block 7 leads to block 8 and its two faults before word 18 is looked at. A bad word is not
// followed, so block 6's faults appear once though block 3 names it twice.
INSTANTIATE_TEST_SUITE_P(
    dump, tree_command,
    testing::Values(
        read_only_session("damaged", damaged_for_dump(), "dump\n",
                {"block 5 slot 0: ID: 1 B: 103/102(107)/101 I: 106/105(108)/104\n"
                 "block 5 slot 1: ID: 2 B: 203/202(207)/201 I: 206/205(208)/204\n"
                 "block 5 slot 2: ID: 300 B: 30003/30002(30007)/30001 I: 30006/30005(30008)/30004\n"
                 "block 5 slot 3: ID: 70000 B: 7000003/7000002(7000007)/7000001 "
                 "I: 7000006/7000005(7000008)/7000004\n"
                 "block 5 slot 4: ID: 500 B: 0/0(0)/0 I: 7/0(0)/0 (misplaced)\n"
                 "block 5 slot 5: ID: 4 B: 0/0(0)/0 I: 0/0(0)/0 (misplaced)\n"
                 "id 3: referenced by block 4 word 3 but not present\n"
                 "Level 3: block 6 word 45 -> block 9: at or past Blocks (9)\n"
                 "Level 3: block 6 word 46 -> block 11: past the end of the file\n"
                 "Level 2: block 3 word 5 -> block 6: the level 3 tree block of ids 256 to 511, "
                 "named by block 3 word 1\n"
                 "Level 3: block 8 word 113 -> block 3: a level 2 tree block, named by block 2 "
                 "word 0\n"
                 "Level 3: block 8 word 114 -> block 2: a loop back to level 1\n"
                 "Level 2: block 7 word 18 -> block 5: a data block, named by block 4 word 1\n"
                 "6 entries listed, 6 bad references skipped\n"}),
        // Every word of block 4, the level 3 block of ids 0 to 255, names data block 5,
        // which holds ids 1 and 2 of them: the words around those two make one line each.
        read_only_session("level_3_words_all_name_one_data_block",
                [] {
                    std::string bytes = small.bytes;
                    // Words 1 and 2 named block 5 already, so their ids stay sound. The other 254
                    // words name a real data block that lacks their id: word 0 alone, then the run
                    // 3 to 255. None is a bad reference, hence the count of 0.
                    for (std::size_t w = 0; w < 256; ++w) store(bytes, 4 * 1024 + 4 * w, 4, 5);
                    return bytes;
                }(),
                "dump\n",
                {"id 0: referenced by block 4 word 0 but not present\n"
                 "block 5 slot 0: ID: 1 B: 103/102(107)/101 I: 106/105(108)/104\n"
                 "block 5 slot 1: ID: 2 B: 203/202(207)/201 I: 206/205(208)/204\n"
                 "block 5 slot 2: ID: 300 B: 30003/30002(30007)/30001 I: 30006/30005(30008)/30004\n"
                 "block 5 slot 3: ID: 70000 B: 7000003/7000002(7000007)/7000001 "
                 "I: 7000006/7000005(7000008)/7000004\n"
                 "ids 3 to 255: referenced by block 4 words 3 to 255 but not present\n"
                 "4 entries listed, 0 bad references skipped\n"}),
        read_only_session("root_past_the_end", small.bytes.substr(0, 1024), "dump\n",
                {"Level 0: block 1: past the end of the file\n"
                 "0 entries listed, 1 bad reference skipped\n"}),
        read_only_session("every_word_names_the_root",
                [] {
                    std::string bytes = small.bytes;
                    // Byte 1024 is where block 1, the root, begins. With all its words naming
                    // itself there is no way down to an entry.
                    for (std::size_t w = 0; w < 256; ++w) store(bytes, 1024 + 4 * w, 4, 1);
                    return bytes;
                }(),
                "dump\n", {[] {
                    std::string out;
                    // Bad references get a line each, unlike neighbouring words whose ids are not
                    // present, which are joined into a range.
                    for (int w = 0; w < 256; ++w)
                        out += "Level 0: block 1 word " + std::to_string(w) +
                               " -> block 1: a loop back to level 0\n";
                    return out + "0 entries listed, 256 bad references skipped\n";
                }()})),
    case_name);

}  // namespace

namespace {

// A directory and a FIFO: each failure with the platform's own text, and the loop goes on.
TEST(tree_command_devices, directory_and_fifo) {
    // These runs cannot be transcript rows, since expect_transcript writes a file from given bytes
    // and here the path names a directory, then a FIFO. The command line and input are set by
    // hand, q included.
    scratch_dir dir;
    tool_run how;
    // A directory can be opened for reading but not for writing, so -r is what lets the run reach
    // its commands.
    how.argv = {"tallyprobe", "-r", dir.path("").string()};
    // find and dump name version 1, so their failure is at the base information, while ph shows
    // the header's. set fails at its write with EBADF, as the descriptor is open for reading.
    how.input = "ph\nfind 1 1\ndump 1\nset 1 itime 1 1\nq\n";
    tool_result r = run_tool(how);
    EXPECT_EQ(r.out, served({"Can't read header: Is a directory\n",
                             "Can't read base info: Is a directory\n",
                             "Can't read base info: Is a directory\n",
                             "Can't write value: Bad file descriptor\n", ""}));
    // Failed commands leave the exit status at 0: each ends with its message, and q then ends the
    // run as usual.
    EXPECT_EQ(r.status, 0);

    const auto fifo = dir.path("fifo");
    // Without the FIFO the second run would be given a path that does not exist, so the test stops
    // here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    how.argv = {"tallyprobe", fifo.string()};  // read-write: the open does not wait for a peer
    // No version is typed here, and ph and find fail even before the header, on the file's size: a
    // FIFO cannot seek, which gives ESPIPE. set reports the same error as a failed write.
    how.input = "ph\nfind 1\nset 1 itime 1\nq\n";
    r = run_tool(how);
    EXPECT_EQ(r.out, served({"Can't get the file's size: Illegal seek\n",
                             "Can't get the file's size: Illegal seek\n",
                             "Can't write value: Illegal seek\n", ""}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace

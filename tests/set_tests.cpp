// set: every field of both versions on copies of the sample and of a version 0 file of the
// tests' own writer, with the file's bytes afterwards changed in exactly the field's bytes
// at the position spelled out here; the range of each width, the refusals in the order of
// the fields, the id 0 rule, -r, and failed and short writes.
#include <tuple>

#include "fixtures.hpp"
#include "quota_writer.hpp"
#include "transcript.hpp"

namespace {

const std::string& sample = sample_bytes();

class set_command : public testing::TestWithParam<transcript> {};
TEST_P(set_command, transcript) { expect_transcript(GetParam()); }

std::string patched(std::string file, std::size_t at, std::size_t width, std::uint64_t value) {
    quota_writer::store(file, at, width, value);
    return file;
}

// In the sample, id 1000's entry is slot 2 of block 7, bytes 160..231 of the block (file
// byte 7328): id 0, ihard 8, isoft 16, icur 24, bhard 32, bsoft 40, space 48, btime 56,
// itime 64. It uses 19456 bytes and 2 inodes, and has no limits.
constexpr std::size_t entry_1000 = 7 * 1024 + 160;

transcript sets_r1(std::string field, std::size_t offset, std::string value, std::uint64_t bits,
                   std::string old) {
    const std::string byte = std::to_string(160 + offset);
    return writing_session("version_1_" + field, sample, "set 1000 " + field + " " + value + "\n",
                           {"ID 1000 " + field + ": " + old + " -> " + std::to_string(bits) +
                            " (block 7 byte " + byte + ")\n"},
                           patched(sample, entry_1000 + offset, 8, bits));
}

INSTANTIATE_TEST_SUITE_P(
    version_1_fields, set_command,
    testing::Values(sets_r1("ihardlimit", 8, "0x0102030405060708", 0x0102030405060708, "0"),
                    sets_r1("isoftlimit", 16, "010", 8, "0"), sets_r1("curinodes", 24, "3", 3, "2"),
                    sets_r1("bhardlimit", 32, "18446744073709551615", 18446744073709551615u, "0"),
                    sets_r1("bsoftlimit", 40, "4096", 4096, "0"),
                    sets_r1("curspace", 48, "0", 0, "19456"),
                    sets_r1("btime", 56, "1767225600", 1767225600, "0"),
                    sets_r1("itime", 64, "+0xffffffff00000001", 0xffffffff00000001u, "0")),
    case_name);

// The version 0 file: id 0 with nothing (stored with an inode time of 1) in slot 0 of block
// 5, ids 1 to 20 in the next slots, 21 and 22 in block 6, 4294967295 after them. Every field
// of id N holds N * 100 plus the field's place (marked): bhard 1, bsoft 2, space 3, ihard 4,
// isoft 5, icur 6, btime 7, itime 8.
std::string version_0_file() {
    quota_writer::options v0;
    v0.version = 0;
    std::vector<quota_writer::entry> entries = {{0}};
    for (const quota_writer::entry& e : marked_range(1, 22)) entries.push_back(e);
    entries.push_back({4294967295u});
    return quota_writer::write(entries, v0).bytes;
}
const std::string v0 = version_0_file();

// Id 5: slot 5 of block 5, bytes 256..303 of the block (file byte 5376): id 0, ihard 4,
// isoft 8, icur 12, bhard 16, bsoft 20 (4 bytes each), space 24, btime 32, itime 40 (8 each).
constexpr std::size_t entry_5 = 5 * 1024 + 256;

transcript sets_r0(std::string field, std::size_t offset, std::size_t width, std::string value,
                   std::uint64_t bits, int old) {
    return writing_session(
        "version_0_" + field, v0, "set 5 " + field + " " + value + "\n",
        {"ID 5 " + field + ": " + std::to_string(old) + " -> " + std::to_string(bits) +
         " (block 5 byte " + std::to_string(256 + offset) + ")\n"},
        patched(v0, entry_5 + offset, width, bits));
}

INSTANTIATE_TEST_SUITE_P(
    version_0_fields, set_command,
    testing::Values(sets_r0("ihardlimit", 4, 4, "4294967295", 4294967295u, 504),
                    sets_r0("isoftlimit", 8, 4, "0x01020304", 0x01020304, 505),
                    sets_r0("curinodes", 12, 4, "07", 7, 506),
                    sets_r0("bhardlimit", 16, 4, "0", 0, 501),
                    sets_r0("bsoftlimit", 20, 4, "65536", 65536, 502),
                    sets_r0("curspace", 24, 8, "18446744073709551615", 18446744073709551615u, 503),
                    sets_r0("btime", 32, 8, "0x100000000", 0x100000000, 507),
                    sets_r0("itime", 40, 8, "1", 1, 508)),
    case_name);

const std::string field_list =
    "Fields: bhardlimit bsoftlimit curspace ihardlimit isoftlimit curinodes btime itime\n";

std::string with_bad_magic(std::string file) {
    quota_writer::store(file, 0, 4, 0x12345678);
    return file;
}

INSTANTIATE_TEST_SUITE_P(
    refusals, set_command,
    testing::Values(
        writing_session("values_that_do_not_fit", v0,
                        "set 5 bhardlimit 4294967296\nset 5 curspace 18446744073709551616\n"
                        "set 5 bhardlimit -1\nset 5 btime -0\nset 5 itime 1x\nset 5 itime 0x\n"
                        "set 5 itime 99999999999999999999\n",
                        {"Bad value: 4294967296\n", "Bad value: 18446744073709551616\n",
                         "Bad value: -1\n", "Bad value: -0\n", "Bad value: 1x\n", "Bad value: 0x\n",
                         "Bad value: 99999999999999999999\n"}),
        // Version 0 prints id 4294967295 as -1, and takes it so; version 1 does not.
        writing_session("signed_id_on_version_0", v0, "set -1 bhardlimit 7\nset -1 bhardlimit 8 1\n",
                        {"ID 4294967295 bhardlimit: 0 -> 7 (block 6 byte 128)\n",
                         "Bad id: -1\n"},
                        patched(v0, 6 * 1024 + 128, 4, 7)),
        writing_session("signed_id_refused_on_version_1", sample, "set -2 bhardlimit 7\n",
                        {"Bad id: -2\n"}),
        writing_session("nul_in_value_is_echoed", sample,
                        std::string("set 1000 itime 3\0\x34\n", 19),
                        {std::string("Bad value: 3\0\x34\n", 15)}),
        writing_session(
            "version_1_widths", sample,
            "set 1000 bhardlimit 18446744073709551616\nset 1000 ihardlimit 4294967296 0\n",
            {"Bad value: 18446744073709551616\n", "Bad value: 4294967296\n"}),
        writing_session("fields_in_order", sample,
                        "set\nset 1000\nset 1000 bhardlimit\nset 1000 bhardlimit 1 1 1\n"
                        "set x y z\nset 1000 y z\nset 1000 bhardlimit z\nset 1000 bhardlimit 1 2\n",
                        {"Bad number of arguments.\n", "Bad number of arguments.\n",
                         "Bad number of arguments.\n", "Bad number of arguments.\n", "Bad id: x\n",
                         "Bad field: y\n" + field_list, "Bad value: z\n", "Bad version: 2\n"}),
        writing_session(
            "empty_fields", sample,
            "set  bhardlimit 1\nset 1000  1\nset 1000 bhardlimit \nset 1000 bhardlimit 1 \n",
            {"Bad id: \n", "Bad field: \n" + field_list, "Bad value: \n", "Bad version: \n"}),
        writing_session("names_are_exact", sample, "set 1000 BHARDLIMIT 1\nset 1000 id 7\n",
                        {"Bad field: BHARDLIMIT\n" + field_list, "Bad field: id\n" + field_list}),
        // Ids that have no entry get one (see set_insert_tests): 6 in the free slot 10 of
        // block 11, the block with free entries, under block 4 word 6; 4294967294 in slot 11,
        // under new tree blocks 19, 20 and 21 appended at "Blocks" (19, now 22), its inode
        // time of 1 stored as typed. 4294967295, which the kernel never looks up, gets none.
        writing_session(
            "absent_id", sample,
            "set 4294967295 itime 1\nset 6 bhardlimit 1\nset 4294967294 itime 1\n"
            "set 4294967295 bhardlimit 0\n",
            {"Can't add an entry for id 4294967295: the kernel never reaches id 4294967295 (it "
             "reserves it); nothing was written\n",
             "ID 6 bhardlimit: 0 -> 1 (block 11 byte 768) (new entry at block 11 slot "
             "10)\n",
             "ID 4294967294 itime: 0 -> 1 (block 11 byte 872) (new entry at block 11 "
             "slot 11)\n",
             "Can't add an entry for id 4294967295: the kernel never reaches id 4294967295 (it "
             "reserves it); nothing was written\n"},
            [] {
                std::string f = sample;
                f.resize(22 * 1024, '\0');
                for (const auto& [at, width, value] :
                     std::initializer_list<std::tuple<std::size_t, std::size_t, std::uint64_t>>{
                         {20, 4, 22},                       // Blocks
                         {1024 + 1020, 4, 19},              // root word 255
                         {19 * 1024 + 1020, 4, 20},         // level 1 word 255
                         {20 * 1024 + 1020, 4, 21},         // level 2 word 255
                         {21 * 1024 + 1016, 4, 11},         // level 3 word 254
                         {4 * 1024 + 24, 4, 11},            // block 4 word 6
                         {11 * 1024 + 8, 2, 12},            // entries in use
                         {11 * 1024 + 736, 4, 6},           // slot 10: id
                         {11 * 1024 + 736 + 32, 8, 1},      // slot 10: bhardlimit
                         {11 * 1024 + 808, 4, 4294967294},  // slot 11: id
                         {11 * 1024 + 808 + 64, 8, 1}})     // slot 11: itime
                    quota_writer::store(f, at, width, value);
                return f;
            }()),
        writing_session("damaged_path", patched(sample, 3 * 1024 + 12, 4, 1),
                        "set 1000 bhardlimit 1\n",
                        {"Level 2: block 3 word 3 -> block 1: a loop back to level 0\n"}),
        writing_session(
            "unknown_header_needs_the_version", with_bad_magic(v0),
            "set 5 bsoftlimit 9\nset 5 bsoftlimit 9 0\n",
            {"Unknown header: magic 0x12345678, version 0 (give the version, 0 or 1, as "
             "the last argument)\n",
             "ID 5 bsoftlimit: 502 -> 9 (block 5 byte 276)\n"},
            patched(with_bad_magic(v0), entry_5 + 20, 4, 9))),
    case_name);

// In v0, id 0's entry (slot 0 of block 5, bytes 16..63; bhard at 32, itime at 56) holds
// nothing but its inode time of 1. Whenever a write would leave it all zero, the inode time
// stays 1.
INSTANTIATE_TEST_SUITE_P(
    id_0, set_command,
    testing::Values(
        writing_session(
            "inode_time_0_is_stored_as_1", v0, "set 0 itime 0\n",
            {"ID 0 itime: 1 -> 1 (block 5 byte 56); stored as 1, not 0, so that the entry "
             "does not read as free\n"}),
        writing_session(
            "last_limit_cleared", v0,
            "set 0 bhardlimit 5\nset 0 itime 0\nset 0 bhardlimit 0\nset 0 curinodes 3\n"
            "set 0 itime 0\n",
            {"ID 0 bhardlimit: 0 -> 5 (block 5 byte 32)\n",
             "ID 0 itime: 1 -> 0 (block 5 byte 56)\n",
             "ID 0 bhardlimit: 5 -> 0 (block 5 byte 32); itime 0 -> 1 (block 5 byte 56), "
             "so that the entry does not read as free\n",
             "ID 0 curinodes: 0 -> 3 (block 5 byte 28)\n",
             "ID 0 itime: 1 -> 0 (block 5 byte 56)\n"},
            patched(v0, 5 * 1024 + 28, 4, 3).replace(5 * 1024 + 56, 1, 1, '\0')),
        // In the four-id tree, id 0's level 3 word (block 4 word 0) naming block 5, whose free
        // slots are all zero like an entry of id 0: none of them is id 0's entry, so set finds
        // none and writes nothing.
        writing_session("free_slot_is_no_entry", patched(four_id_tree().bytes, 4 * 1024, 4, 5),
                        "set 0 bhardlimit 7\n",
                        {"Level 3: block 4 word 0 -> block 5: id 0 not present\n"})),
    case_name);

TEST(set_failures, read_only_before_anything_is_read) {
    // Even the unknown header is not read: the write is refused first.
    expect_transcript({"read_only",
                       {"-r", "{file}"},
                       "set 1000 bsoftlimit 1\nset 1000 bsoftlimit 1 1\nset 1000 bsoftlimit x\nq\n",
                       with_bad_magic(sample),
                       served({"Can't write value: Bad file descriptor\n",
                               "Can't write value: Bad file descriptor\n", "Bad value: x\n", ""}),
                       "",
                       0});
}

// A file-size limit inside the field (byte 7368 of the file) cuts the write short; one below
// it refuses it. The texts are those of ww and wl.
TEST(set_failures, short_and_failed_writes) {
    expect_transcript(
        {"short",
         {"{file}"},
         "set 1000 bsoftlimit 0x0102030405060708\nq\n",
         sample,
         served({"Warning: Written only 3 bytes.\n", ""}),
         "",
         0,
         patched(sample, entry_1000 + 40, 3, 0x060708),
         with(&tool_run::file_size_limit, std::optional<std::uint64_t>{entry_1000 + 40 + 3})});
    expect_transcript({"refused",
                       {"{file}"},
                       "set 1000 bsoftlimit 1\nq\n",
                       sample,
                       served({"Can't write value: File too large\n", ""}),
                       "",
                       0,
                       std::nullopt,
                       with(&tool_run::file_size_limit, std::optional<std::uint64_t>{entry_1000})});
}

}  // namespace

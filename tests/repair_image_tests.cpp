// repair through -t on ext4 images that e2fsprogs made, 1 KiB and 4 KiB blocks, whose user
// quota inode lies in several extents: a damaged quota file is put into the inode (with
// restore), then repaired, once to a file smaller than the inode and once to a larger one.
// Each time the repaired inode holds exactly what e2fsprogs wrote, e2fsck finds nothing
// wrong, debugfs lists every id as before, the backup holds the damaged bytes, and nothing
// of the image changed but the inode's old and new blocks, the inode's own size, block count
// and block map, and the allocation metadata (bitmaps, group descriptors, superblocks).
#include <unistd.h>

#include <array>
#include <set>
#include <sstream>

#include "owned_images.hpp"
#include "quota_writer.hpp"
#include "shell.hpp"
#include "transcript.hpp"

#ifdef TALLYPROBE_EXT4
namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t entries_per_block = 14, inode_size = 256;

std::vector<unsigned long long> numbers_in(const std::string& text) {
    std::vector<unsigned long long> numbers;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        std::size_t used = 0;
        try {
            const unsigned long long n = std::stoull(word, &used);
            if (used == word.size()) numbers.push_back(n);
        } catch (const std::exception&) {
        }
    }
    return numbers;
}

tool_result run_args(const std::vector<std::string>& args, const std::string& input) {
    tool_run how;
    how.argv = {"tallyprobe"};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.input = input;
    return run_tool(how);
}

std::uint32_t word_at(const std::string& file, std::size_t block, std::size_t word) {
    return static_cast<std::uint32_t>(quota_writer::load(file, block * kib + 4 * word, 4));
}

using quota_writer::crowded_file;
using quota_writer::raw_entries;

// check's "Seen: ..." line for a sound version 1 file.
std::string seen_line(const std::string& file) {
    std::array<std::set<std::uint32_t>, 5> reached;  // tree blocks by level, then data blocks
    const auto walk = [&](auto& self, std::uint32_t block, int level) -> void {
        if (!reached[static_cast<std::size_t>(level)].insert(block).second || level == 4) return;
        for (std::size_t w = 0; w < 256; ++w)
            if (const std::uint32_t below = word_at(file, block, w)) self(self, below, level + 1);
    };
    walk(walk, 1, 0);
    return "Seen: tree blocks 1, " + std::to_string(reached[1].size()) + ", " +
           std::to_string(reached[2].size()) + ", " + std::to_string(reached[3].size()) +
           " (levels 0 to 3); data blocks " + std::to_string(reached[4].size()) +
           "; free blocks 0; entries " + std::to_string(raw_entries(file).size()) + "\n";
}

// What repair says of the crowded file before its summary: level 3 word i names data block
// 5 + i, which holds no entry of id i, for each id i from 1 on that the file holds nowhere.
std::string crowded_file_left_out(const std::string& sound) {
    const std::vector<std::string> entries = raw_entries(sound);
    std::set<std::uint32_t> ids;
    for (const std::string& e : entries) ids.insert(quota_writer::load(e, 0, 4));
    std::string lines;
    const std::size_t data_blocks = (entries.size() + entries_per_block - 1) / entries_per_block;
    for (std::uint32_t id = 1; id < data_blocks; ++id)
        if (ids.count(id) == 0)
            lines += "Left out id " + std::to_string(id) + ": its words lead to block " +
                     std::to_string(5 + id) + ", which holds no entry of it (overwritten)\n";
    return lines;
}
// Under -t, with the filesystem's usage written.
const std::string ids_left_out_effect =
    "No limits hold for the ids left out, and each of them that owns files has an entry again, "
    "of the filesystem's usage\n";

// The filesystem blocks that libext2fs may rewrite when the inode changes hands with blocks:
// every superblock and group descriptor block, and the block bitmaps.
std::set<unsigned long long> allocation_metadata(const std::string& image) {
    std::set<unsigned long long> blocks;
    std::istringstream lines(sh("dumpe2fs " + image + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        for (const std::string& what :
             {std::string("superblock at "), std::string("Group descriptors at "),
              std::string("Block bitmap at ")}) {
            const std::size_t at = line.find(what);
            if (at == std::string::npos) continue;
            std::string range = line.substr(at + what.size());
            range = range.substr(0, range.find_first_of(", ("));
            const std::size_t dash = range.find('-');
            const unsigned long long first = std::stoull(range.substr(0, dash));
            const unsigned long long last =
                dash == std::string::npos ? first : std::stoull(range.substr(dash + 1));
            for (unsigned long long b = first; b <= last; ++b) blocks.insert(b);
        }
    }
    return blocks;
}

// Byte position of inode `number` in the image: group 0's inode table (the quota inodes are
// among its first).
std::size_t inode_position(const std::string& image, unsigned number, unsigned block_size) {
    const std::string text =
        sh("dumpe2fs " + image +
           " 2>/dev/null | sed -n 's/^  Inode table at \\([0-9]*\\)-.*/\\1/p' | head -n 1");
    return std::stoull(text) * block_size + (number - 1) * inode_size;
}

// The inode's blocks, its extent tree's own included, as debugfs lists them.
std::set<unsigned long long> inode_blocks(const std::string& image, const std::string& inode) {
    const auto listed = numbers_in(debugfs("blocks " + inode, image));
    return {listed.begin(), listed.end()};
}

// The quota inode's bytes in which a rewrite may differ: its size, block count, block map and
// checksum (both halves of each).
std::string inode_without_its_map(std::string inode) {
    for (const auto& [at, width] : std::initializer_list<std::pair<std::size_t, std::size_t>>{
             {4, 4}, {28, 4}, {40, 60}, {108, 4}, {116, 2}, {124, 2}, {130, 2}})
        inode.replace(at, width, width, '\0');
    return inode;
}

// The image with every block that the repair may write blanked, and the quota inode with
// the fields that it may change blanked.
std::string unchanged_part(std::string image, const std::set<unsigned long long>& blocks,
                           unsigned block_size, std::size_t inode_at) {
    image.replace(inode_at, inode_size, inode_without_its_map(image.substr(inode_at, inode_size)));
    for (unsigned long long b : blocks) image.replace(b * block_size, block_size, block_size, '\0');
    return image;
}

class repair_images : public testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_reason = why_owned_images_cannot_be_made();
        if (!skip_reason.empty()) return;
        dir = new scratch_dir;
        // The 300 owners, in cut-up free space.
        const owned_root root(*dir, {three_hundred_owners(), true});
        ASSERT_TRUE(root.made());
        for (unsigned block_size : {1024u, 4096u}) {
            const std::string image = dir->path("image" + std::to_string(block_size)).string();
            ASSERT_TRUE(root.make_image(image, {block_size, "32M", false}));
            images.push_back({image, block_size});
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        images.clear();
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }

    struct image_file {
        std::string path;
        unsigned block_size;
    };
    std::string copy_of(const image_file& image, const std::string& name) {
        const std::string path = dir->path(name).string();
        std::filesystem::copy_file(image.path, path,
                                   std::filesystem::copy_options::overwrite_existing);
        return path;
    }
    std::string dump_user_quota(const std::string& image, const std::string& name) {
        const std::string path = dir->path(name).string();
        std::filesystem::remove(path);
        debugfs("dump <3> " + path, image);
        return read_file(path);
    }
    // Puts `bytes` into the image's user quota inode, as a damage would leave them.
    void put_in_quota_inode(const std::string& image, const std::string& bytes) {
        const std::string path = dir->path("damaged").string();
        std::filesystem::remove(path);
        write_file(path, bytes);
        const tool_result r = run_args({"-t", "user", image}, "restore " + path + "\nq\n");
        ASSERT_EQ(r.out, served({std::to_string(bytes.size()) + " bytes written from " + path +
                                     ": the file holds the backup's bytes\n",
                                 ""}));
        ASSERT_EQ(dump_user_quota(image, "put"), bytes);
    }

    static inline std::string skip_reason;
    static inline scratch_dir* dir = nullptr;
    static inline std::vector<image_file> images;
};

struct damage {
    std::string name;
    std::string (*make)(const std::string& sound);
    std::string (*left_out)(const std::string& sound);  // repair's lines before its summary
    bool grows;  // the repaired file is larger than the damaged one
    // rebuild's counts: entries salvaged, from the blocks that the tree does not reach
    std::size_t salvaged, not_reached;
};

const damage damages[] = {
    // 600 blocks that the tree does not reach past "Blocks": the repaired file is smaller.
    {"junk_past_blocks", [](const std::string& sound) { return sound + pattern_bytes(600 * kib); },
     nullptr, false, 0, 600},
    // The data blocks that the tree reached before are still live: their entries are salvaged
    // beside the ones under the one path, which win.
    {"entries_under_one_path", crowded_file, crowded_file_left_out, true, 286, 21},
};

TEST_F(repair_images, repaired_inode_holds_what_e2fsprogs_wrote_and_nothing_else_changed) {
    for (const image_file& original : images) {
        for (const damage& d : damages) {
            SCOPED_TRACE(std::to_string(original.block_size) + " " + d.name);
            const std::string image = copy_of(original, "work");
            const std::string sound = dump_user_quota(image, "sound");
            const auto sound_blocks = inode_blocks(image, "<3>");
            ASSERT_GT(*sound_blocks.rbegin() - *sound_blocks.begin() + 1, sound_blocks.size())
                << "the quota inode lies in one run of blocks";
            const std::string lq_before = debugfs("lq user", image);
            ASSERT_GT(parse_lq(lq_before).size(), 250u);
            const std::string damaged = d.make(sound);
            ASSERT_NE(damaged.size() > sound.size(), d.grows);
            put_in_quota_inode(image, damaged);
            const auto old_blocks = inode_blocks(image, "<3>");
            const std::size_t inode_at = inode_position(image, 3, original.block_size);
            const std::string before = read_file(image);

            const std::string backup = dir->path("backup").string();
            std::filesystem::remove(backup);
            const tool_result r = run_args({"-t", "user", image}, "repair " + backup + "\nq\n");
            const std::string left_out = d.left_out != nullptr ? d.left_out(sound) : "";
            EXPECT_EQ(r.out,
                      served({left_out + std::to_string(raw_entries(sound).size()) +
                                  " entries written in " + std::to_string(sound.size() / kib) +
                                  " blocks, 0 left out; " + std::to_string(d.salvaged) +
                                  " salvaged from " + std::to_string(d.not_reached) +
                                  " blocks that the tree does not reach; the old bytes are in " +
                                  backup + "\n" + (left_out.empty() ? "" : ids_left_out_effect),
                              ""}));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(read_file(backup) == damaged);
            EXPECT_TRUE(dump_user_quota(image, "repaired") == sound);
            EXPECT_EQ(shell(e2fs_path + "e2fsck -fn " + image + " >/dev/null").status, 0);
            EXPECT_EQ(debugfs("lq user", image), lq_before);

            std::set<unsigned long long> written = allocation_metadata(image);
            for (unsigned long long b : old_blocks) written.insert(b);
            for (unsigned long long b : inode_blocks(image, "<3>")) written.insert(b);
            const std::string after = read_file(image);
            ASSERT_EQ(after.size(), before.size());
            EXPECT_TRUE(unchanged_part(after, written, original.block_size, inode_at) ==
                        unchanged_part(before, written, original.block_size, inode_at))
                << "a byte outside the inode's blocks and the allocation metadata changed";
        }
    }
}

// Id 0's level 3 word naming the level 2 block that the lookup of a new id (16778496: root
// word 1, level 2 word 5) alone passes: a slot of that block's words, with its id bytes 0,
// reads as a second entry of id 0, as debugfs shows. check blames the word alone and mends
// it; repair keeps id 0's real entry, and debugfs then lists what it listed before the damage.
TEST_F(repair_images, id_0_word_naming_a_lone_tree_block_keeps_the_real_entry) {
    for (const image_file& original : images) {
        SCOPED_TRACE(original.block_size);
        const std::string image = copy_of(original, "id_0");
        ASSERT_EQ(run_args({"-t", "user", image}, "set 16778496 bsoftlimit 1\nq\n").status, 0);
        const std::string sound = dump_user_quota(image, "sound");
        const std::string lq_sound = debugfs("lq user", image);
        const std::uint32_t level_2 = word_at(sound, word_at(sound, 1, 1), 0);
        std::uint32_t level_3 = 1;  // id 0's, by the words 0 from the root
        for (int level = 0; level < 3; ++level) level_3 = word_at(sound, level_3, 0);
        const std::uint32_t data = word_at(sound, level_3, 0);
        const std::string plant =
            "wl " + std::to_string(level_3) + " 0 " + std::to_string(level_2) + "\nq\n";
        ASSERT_EQ(run_args({"-t", "user", image}, plant).out, served({"", ""}));
        const std::string lq_damaged = debugfs("lq user", image);
        ASSERT_NE(lq_damaged, lq_sound);

        const std::string backup = dir->path("backup").string();
        std::filesystem::remove(backup);
        const tool_result r = run_args({"-t", "user", image}, "check\nrepair " + backup + "\nq\n");
        const std::size_t entries = raw_entries(sound).size();
        EXPECT_EQ(r.out,
                  served({"Fault at block " + std::to_string(level_3) +
                              " byte 0: word 0 names block " + std::to_string(level_2) +
                              " as a data block, but it is a level 2 tree block (reached from "
                              "block " +
                              std::to_string(word_at(sound, 1, 1)) +
                              " word 0): looking up id 0 fails, and so does adding it; mend: wl " +
                              std::to_string(level_3) + " 0 " + std::to_string(data) + "\n" +
                              seen_line(sound) + "1 fault, 0 warnings\n",
                          std::to_string(entries) + " entries written in " +
                              std::to_string(sound.size() / kib) +
                              " blocks, 0 left out; 0 salvaged from 0 blocks that the tree does "
                              "not reach; the old bytes are in " +
                              backup + "\n",
                          ""}));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(shell(e2fs_path + "e2fsck -fn " + image + " >/dev/null").status, 0);
        EXPECT_EQ(debugfs("lq user", image), lq_sound);
    }
}

// A damaged header field that the rest of the file contradicts, written through -t: check
// finds the one fault at that field, with the mend that gives the file back; repair with
// nothing typed writes what e2fsprogs wrote again, every id and limit kept, e2fsck clean, the
// backup holding the damaged bytes.
struct header_damage {
    std::string name;
    // The wl that damages, and check's line, from the sound file's bytes.
    std::string (*damage)(const std::string& sound);
    std::string (*finding)(const std::string& sound);
};

std::uint32_t blocks_of(const std::string& sound) {
    return static_cast<std::uint32_t>(quota_writer::load(sound, 20, 4));
}
// The data block of id 0, the first that e2fsprogs fills.
std::uint32_t first_data_block(const std::string& sound) {
    std::uint32_t block = 1;
    for (int level = 0; level < 4; ++level) block = word_at(sound, block, 0);
    return block;
}

const header_damage header_damages[] = {
    {"version_0_over_version_1_entries", [](const std::string&) { return std::string("wl 0 4 0"); },
     [](const std::string& sound) {
         // Every data block but a last one of one entry reads as version 1 alone.
         const std::size_t data_blocks = (raw_entries(sound).size() + 13) / 14;
         return "Fault at block 0 byte 4: version 0, but the data blocks hold version 1 entries (" +
                std::to_string(data_blocks) +
                " read as version 1 alone, 0 as version 0): quota on in the entries' version "
                "refuses the file, and in the header's the kernel reads every entry at the wrong "
                "place; mend: wl 0 4 1\n";
     }},
    {"blocks_halved",
     [](const std::string& sound) { return "wl 0 20 " + std::to_string(blocks_of(sound) / 2); },
     [](const std::string& sound) {
         const std::uint32_t blocks = blocks_of(sound);
         return "Fault at block 0 byte 20: Blocks " + std::to_string(blocks / 2) +
                " is less than the blocks that the tree uses (up to block " +
                std::to_string(blocks - 1) + "): looking up the ids there fails, and a new block " +
                "overwrites block " + std::to_string(blocks / 2) + "; mend: wl 0 20 " +
                std::to_string(blocks) + "\n";
     }},
    {"free_entry_head_on_a_full_block",
     [](const std::string& sound) { return "wl 0 28 " + std::to_string(first_data_block(sound)); },
     [](const std::string& sound) {
         return "Fault at block 0 byte 28: first block with a free entry " +
                std::to_string(first_data_block(sound)) +
                " is full (14 entries in use of 14): adding an entry fails (data block full); "
                "mend: wl 0 28 " +
                std::to_string(quota_writer::load(sound, 28, 4)) + "\n";
     }},
    {"free_block_head_on_a_data_block",
     [](const std::string& sound) { return "wl 0 24 " + std::to_string(first_data_block(sound)); },
     [](const std::string& sound) {
         return "Fault at block 0 byte 24: free block " + std::to_string(first_data_block(sound)) +
                " is a data block of the tree: the kernel hands it out as a new block and "
                "overwrites it; mend: wl 0 24 0\n";
     }},
    {"magic_under_t", [](const std::string&) { return std::string("wl 0 0 0x12345678"); },
     [](const std::string&) {
         return std::string(
             "Fault at block 0 byte 0: magic 0x12345678 names no quota type (user 0xd9c01f11, "
             "group 0xd9c01927, project 0xd9c03f14): quota on refuses the file; mend: wl 0 0 "
             "3653246737\n");
     }},
};

TEST_F(repair_images, header_fields_that_the_file_contradicts) {
    for (const image_file& original : images) {
        for (const header_damage& d : header_damages) {
            SCOPED_TRACE(std::to_string(original.block_size) + " " + d.name);
            const std::string image = copy_of(original, "header");
            const std::string sound = dump_user_quota(image, "sound");
            const std::string lq_before = debugfs("lq user", image);
            const tool_result clean = run_args({"-t", "user", image}, "check\nq\n");
            const std::string seen = clean.out.substr(clean.out.find("Seen: "));
            ASSERT_EQ(seen.substr(seen.find('\n') + 1), "0 faults, 0 warnings\n> ");
            const std::string sound_seen = seen.substr(0, seen.find('\n') + 1);

            const std::string wl = d.damage(sound);
            const tool_result checked =
                run_args({"-t", "user", image}, wl + "\ncheck\nq\n");
            EXPECT_EQ(checked.out, served({"", d.finding(sound) + sound_seen + "1 fault, 0 warnings\n", ""}));
            const std::string damaged = dump_user_quota(image, "damaged");
            const std::string mend = d.finding(sound).substr(d.finding(sound).rfind("mend: ") + 6);
            run_args({"-t", "user", image}, mend + "q\n");
            EXPECT_TRUE(dump_user_quota(image, "mended") == sound) << "the mend gives it back";

            run_args({"-t", "user", image}, wl + "\nq\n");
            const std::string backup = dir->path("backup").string();
            std::filesystem::remove(backup);
            const tool_result r = run_args({"-t", "user", image}, "repair " + backup + "\nq\n");
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(read_file(backup) == damaged);
            EXPECT_TRUE(dump_user_quota(image, "repaired") == sound);
            EXPECT_EQ(debugfs("lq user", image), lq_before);
            EXPECT_EQ(shell(e2fs_path + "e2fsck -fn " + image + " >/dev/null").status, 0);
        }
    }
}

// Under -t the quota type is -t's, and the version is the entries': a repair, rebuild or
// restore that contradicts them is refused before anything is written.
TEST_F(repair_images, type_and_version_that_the_file_contradicts_are_refused) {
    for (const image_file& original : images) {
        SCOPED_TRACE(original.block_size);
        const std::string image = copy_of(original, "refused");
        const std::string backup = dir->path("backup").string(), made = dir->path("made").string();
        std::filesystem::remove(backup);
        std::filesystem::remove(made);
        const std::string group_file = dir->path("group").string();
        std::filesystem::remove(group_file);
        ASSERT_EQ(run_args({"-t", "group", image}, "rebuild " + group_file + "\nq\n").status, 0);
        const std::string before = read_file(image);
        const std::string entries = std::to_string(raw_entries(dump_user_quota(image, "sound")).size());
        const std::string half = std::to_string(raw_entries(dump_user_quota(image, "sound")).size() / 2);
        const struct {
            std::string command, answer;
        } cases[] = {
            {"repair " + backup + " group 1",
             "Refused: the quota type group is not user, the type that -t names; nothing was "
             "changed\n"},
            {"rebuild " + made + " project",
             "Refused: the quota type project is not user, the type that -t names; nothing was "
             "changed\n"},
            {"repair " + backup + " user 0",
             "Refused: read as version 0, the tree's words find " + half +
                 " entries; read as version 1, " + entries + ": to keep them, type repair " +
                 backup + " user 1; nothing was changed\n"},
            {"restore " + group_file,
             "Refused: the backup holds a group quota file, not user, the type that -t names; "
             "nothing was changed\n"},
        };
        for (const auto& c : cases) {
            const tool_result r = run_args({"-t", "user", image}, c.command + "\nq\n");
            EXPECT_EQ(r.out, served({c.answer, ""}));
            EXPECT_FALSE(std::filesystem::exists(backup));
            EXPECT_FALSE(std::filesystem::exists(made));
            EXPECT_TRUE(read_file(image) == before);
        }
    }
}

// set gives limits to ids that own nothing yet: the tree blocks that their paths need are
// appended, and the inode grows to hold them. Through -t the session prints what it prints on
// the dumped file, the inode then holds what the dumped file then holds, e2fsck finds nothing
// wrong, debugfs lists the new ids with their limits, and nothing else changed.
TEST_F(repair_images, set_grows_the_inode_for_new_ids) {
    for (const image_file& original : images) {
        SCOPED_TRACE(original.block_size);
        const std::string image = copy_of(original, "set");
        const std::string plain = dir->path("plain").string();
        write_file(plain, dump_user_quota(image, "sound"));
        const quota_table lq_before = parse_lq(debugfs("lq user", image));
        const auto old_blocks = inode_blocks(image, "<3>");
        const std::size_t inode_at = inode_position(image, 3, original.block_size);
        const std::string before = read_file(image);

        const std::string session = "set 4294967294 bhardlimit 77\nset 123456 isoftlimit 5\nq\n";
        const tool_result on_file = run_args({plain}, session);
        const tool_result through_t = run_args({"-t", "user", image}, session);
        ASSERT_EQ(on_file.status, 0);
        EXPECT_EQ(through_t.out, on_file.out);
        EXPECT_EQ(through_t.err, "");
        EXPECT_EQ(through_t.status, 0);
        EXPECT_GT(read_file(plain).size(), std::filesystem::file_size(dir->path("sound")));
        EXPECT_TRUE(dump_user_quota(image, "grown") == read_file(plain));
        EXPECT_EQ(shell(e2fs_path + "e2fsck -fn " + image + " >/dev/null").status, 0);
        quota_table lq_want = lq_before;
        lq_want[4294967294] = {0, 0, 77, 0, 0, 0};
        lq_want[123456] = {0, 0, 0, 0, 5, 0};
        EXPECT_EQ(parse_lq(debugfs("lq user", image)), lq_want);

        std::set<unsigned long long> written = allocation_metadata(image);
        for (unsigned long long b : old_blocks) written.insert(b);
        for (unsigned long long b : inode_blocks(image, "<3>")) written.insert(b);
        EXPECT_TRUE(unchanged_part(read_file(image), written, original.block_size, inode_at) ==
                    unchanged_part(before, written, original.block_size, inode_at))
            << "a byte outside the inode's blocks and the allocation metadata changed";
    }
}

// The quota inode's size field cut to half (debugfs sif), its blocks still mapped: they belong
// to the file. check warns of them and faults "Blocks", which reaches past the size, but reads
// the whole tree; repair backs up every mapped block, keeps every id and limit, and writes the
// file whole with its size (freeing what it maps past it, as after junk past "Blocks" that the
// new file does not hold), after which e2fsck finds nothing wrong and debugfs lists what it
// listed before the cut.
TEST_F(repair_images, cut_size_is_repaired_with_every_id_and_limit) {
    for (const image_file& original : images) {
        for (const std::size_t junk : {std::size_t{0}, 600 * kib}) {
            SCOPED_TRACE(std::to_string(original.block_size) + " junk " + std::to_string(junk));
            const std::string image = copy_of(original, "cut");
            // Limits, written by the tool, for every tenth id.
            std::string limits;
            std::size_t n = 0;
            for (const auto& [id, usage] : parse_lq(debugfs("lq user", image)))
                if (n++ % 10 == 0)
                    limits += "set " + std::to_string(id) + " bhardlimit " +
                              std::to_string(id + 7) + "\nset " + std::to_string(id) +
                              " isoftlimit 3\n";
            ASSERT_EQ(run_args({"-t", "user", image}, limits + "q\n").status, 0);
            const std::string lq_before = debugfs("lq user", image);
            ASSERT_GT(parse_lq(lq_before).size(), 250u);
            const std::string sound = dump_user_quota(image, "sound");
            const std::string held = sound + pattern_bytes(junk);
            if (junk != 0) put_in_quota_inode(image, held);
            const std::size_t bs = original.block_size;
            const std::size_t mapped_end = (held.size() + bs - 1) / bs * bs;
            const std::size_t cut = sound.size() / 2;
            ASSERT_TRUE(
                sh_ok("debugfs -w -R 'sif <3> size " + std::to_string(cut) + "' " + image));
            const std::size_t past = mapped_end / bs - (cut + bs - 1) / bs;

            const std::string warning =
                "Warning at block 0 byte 0: the quota inode maps " + std::to_string(past) +
                " blocks past its size of " + std::to_string(cut) +
                " bytes (filesystem blocks of " + std::to_string(bs) +
                " bytes): the kernel reads nothing past the size, and overwrites what lies there "
                "as the file grows\n"
                "Fault at block 0 byte 0: Blocks " + std::to_string(sound.size() / kib) +
                " reaches past the quota inode's size of " + std::to_string(cut) +
                " bytes, into the blocks that it maps past it (repair writes the file whole with "
                "its size): quota on refuses the file\n";
            if (junk == 0) {
                const tool_result checked = run_args({"-t", "user", image}, "check\nq\n");
                EXPECT_EQ(checked.out,
                          served({warning + seen_line(sound) + "1 fault, 1 warning\n", ""}));
            }

            const std::string backup = dir->path("backup").string();
            std::filesystem::remove(backup);
            const tool_result r = run_args({"-t", "user", image}, "repair " + backup + "\nq\n");
            // The blocks past "Blocks": the junk, and the last filesystem block's rest.
            const std::size_t not_reached = (mapped_end - sound.size()) / kib;
            EXPECT_EQ(r.out, served({std::to_string(raw_entries(sound).size()) +
                                         " entries written in " +
                                         std::to_string(sound.size() / kib) +
                                         " blocks, 0 left out; 0 salvaged from " +
                                         std::to_string(not_reached) +
                                         (not_reached == 1 ? " block" : " blocks") +
                                         " that the tree does not reach; the old bytes are in " +
                                         backup + "\n",
                                     ""}));
            EXPECT_EQ(r.status, 0);
            // Every mapped block, the last one's rest past the old size too (zeros).
            EXPECT_TRUE(read_file(backup) == held + std::string(mapped_end - held.size(), '\0'));
            EXPECT_TRUE(dump_user_quota(image, "repaired") == sound);
            EXPECT_EQ(shell(e2fs_path + "e2fsck -fn " + image + " >/dev/null").status, 0);
            EXPECT_EQ(debugfs("lq user", image), lq_before);
            const tool_result after = run_args({"-t", "user", image}, "check\nq\n");
            EXPECT_EQ(after.out, served({seen_line(sound) + "0 faults, 0 warnings\n", ""}));
        }
    }
}

// No room for the growth: refused before anything is written, the backup removed, the image
// exactly as it was.
TEST_F(repair_images, full_filesystem_for_the_growth_changes_nothing) {
    for (const image_file& original : images) {
        SCOPED_TRACE(original.block_size);
        const std::string image = copy_of(original, "full");
        const std::string sound = dump_user_quota(image, "sound");
        put_in_quota_inode(image, crowded_file(sound));
        const auto free_blocks =
            numbers_in(sh("dumpe2fs -h " + image + " 2>/dev/null | sed -n 's/^Free blocks: *//p'"));
        ASSERT_EQ(free_blocks.size(), 1u);
        const std::string filler = dir->path("filler").string();
        write_file(filler, std::string((free_blocks[0] - 8) * original.block_size, 'f'));
        ASSERT_TRUE(sh_ok("debugfs -w -R 'write " + filler + " filler' " + image));
        const std::string before = read_file(image);
        const std::string backup = dir->path("backup").string();
        std::filesystem::remove(backup);
        const tool_result r = run_args({"-t", "user", image}, "repair " + backup + "\nq\n");
        EXPECT_EQ(r.out, served({crowded_file_left_out(sound) +
                                     "Can't make room for the repaired file: Could not allocate "
                                     "block in ext2 filesystem; nothing was changed, the backup "
                                     "is removed\n",
                                 ""}));
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(std::filesystem::exists(backup));
        EXPECT_TRUE(read_file(image) == before);
    }
}


// The data blocks of a sound version 1 file, in the order of the walk.
std::vector<std::uint32_t> data_blocks_of(const std::string& file) {
    std::vector<std::uint32_t> data;
    std::set<std::uint32_t> seen;
    const auto walk = [&](auto& self, std::uint32_t block, int level) -> void {
        for (std::size_t w = 0; w < 256; ++w) {
            const std::uint32_t below = word_at(file, block, w);
            if (below == 0) continue;
            if (level < 3)
                self(self, below, level + 1);
            else if (seen.insert(below).second)
                data.push_back(below);
        }
    };
    walk(walk, 1, 0);
    return data;
}

constexpr std::size_t data_head = 16, entry_size = 72;
std::size_t entry_at(std::uint32_t block, std::size_t slot) {
    return block * kib + data_head + slot * entry_size;
}
std::uint32_t id_at(const std::string& file, std::uint32_t block, std::size_t slot) {
    return static_cast<std::uint32_t>(quota_writer::load(file, entry_at(block, slot), 4));
}

// A limit on every id of the image's user quota, and a block grace time on every seventh, as
// set writes them in place.
std::string limit_every_id(const std::string& sound) {
    std::string commands;
    std::size_t n = 0;
    for (const std::string& e : raw_entries(sound)) {
        const std::string id = std::to_string(quota_writer::load(e, 0, 4));
        commands += "set " + id + " bhardlimit " + std::to_string(1000 + n) + "\n";
        commands += "set " + id + " isoftlimit " + std::to_string(7 + n % 5) + "\n";
        if (n++ % 7 == 0) commands += "set " + id + " btime " + std::to_string(1700000000 + n) + "\n";
    }
    return commands + "q\n";
}

// The entry of `id` in `file` with its limits and times gone: its id and usage alone, as
// repair writes an owner without an entry.
void keep_usage_alone(std::string& file, std::uint32_t block, std::size_t slot) {
    const std::size_t at = entry_at(block, slot);
    for (const auto& [from, to] : {std::pair{8, 24}, std::pair{32, 48}, std::pair{56, 72}})
        file.replace(at + from, to - from, to - from, '\0');
}

// A quota file that lost entries: a data block zeroed, or a torn write (the second half of a
// data block holds the next data block's). What repair says of it before its summary, and
// the summary's counts.
struct lost_entries {
    std::string name;
    bool torn;
};

// repair through -t of a file that lost entries writes back every id that owns files, with
// the filesystem's usage: the entries it keeps keep their limits and times, the lost ones come
// back with their usage alone, which the summary counts and the left-out lines name; e2fsck
// finds nothing wrong, and usage lists nothing.
TEST_F(repair_images, lost_entries_come_back_with_the_filesystems_usage) {
    for (const image_file& original : images) {
        for (const lost_entries& d : {lost_entries{"zeroed", false}, lost_entries{"torn", true}}) {
            SCOPED_TRACE(std::to_string(original.block_size) + " " + d.name);
            const std::string image = copy_of(original, "lost");
            ASSERT_EQ(run_args({"-t", "user", image}, limit_every_id(dump_user_quota(image, "s")))
                          .status,
                      0);
            const std::string limited = dump_user_quota(image, "limited");
            const std::vector<std::uint32_t> data = data_blocks_of(limited);
            ASSERT_GE(data.size(), 4u);
            const std::uint32_t block = data[data.size() / 2], next = data[data.size() / 2 + 1];
            std::string damaged = limited, want = limited, lines;
            const std::size_t first_lost = d.torn ? 7 : 0;  // slot 6 ends past the half
            for (std::size_t slot = first_lost; slot < entries_per_block; ++slot)
                keep_usage_alone(want, block, slot);
            if (d.torn) {
                damaged.replace(block * kib + kib / 2, kib / 2, limited, next * kib + kib / 2,
                                kib / 2);
                for (std::size_t slot = first_lost; slot < entries_per_block; ++slot) {
                    const std::string id = std::to_string(id_at(limited, next, slot));
                    lines += "Left out block " + std::to_string(block) + " slot " +
                             std::to_string(slot) + " (id " + id + "): the tree reaches id " + id +
                             " at block " + std::to_string(next) + " slot " +
                             std::to_string(slot) + "\n";
                }
            } else {
                damaged.replace(block * kib, kib, kib, '\0');
            }
            for (std::size_t slot = first_lost; slot < entries_per_block; ++slot)
                lines += "Left out id " + std::to_string(id_at(limited, block, slot)) +
                         ": its words lead to block " + std::to_string(block) +
                         ", which holds no entry of it (overwritten)\n";
            put_in_quota_inode(image, damaged);
            const std::size_t lost = entries_per_block - first_lost;

            const std::string backup = dir->path("backup").string();
            std::filesystem::remove(backup);
            const tool_result r =
                run_args({"-t", "user", image}, "repair " + backup + "\nusage\nq\n");
            const std::size_t entries = raw_entries(limited).size();
            EXPECT_EQ(r.out,
                      served({lines + std::to_string(entries) + " entries written in " +
                                  std::to_string(limited.size() / kib) + " blocks, " +
                                  (d.torn ? std::to_string(lost) : "0") + " left out; 0 salvaged from " +
                                  (d.torn ? "0 blocks" : "1 block") +
                                  " that the tree does not reach; usage from the filesystem: 0 "
                                  "entries with other usage set, " +
                                  std::to_string(lost) +
                                  " added for owners without an entry; the old bytes are in " +
                                  backup + "\n" +
                                  (d.torn ? "The kernel reads the entry kept of each id that an "
                                            "entry left out held; n"
                                          : "N") +
                                  ids_left_out_effect.substr(1),
                              std::to_string(entries) + " owners in the filesystem, " +
                                  std::to_string(entries) +
                                  " entries: 0 with other usage, 0 owners without an entry, 0 "
                                  "with usage but no inodes\n",
                              ""}));
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(read_file(backup) == damaged);
            EXPECT_TRUE(dump_user_quota(image, "repaired") == want);
            EXPECT_EQ(shell(e2fs_path + "e2fsck -fn " + image + " >/dev/null").status, 0);
        }
    }
}

// Usage that the file holds wrongly (set's curspace and curinodes) is the filesystem's after
// repair, and an entry of limits alone keeps its limits; e2fsck finds nothing wrong. Under -j,
// the repair's object counts what it set and added.
TEST_F(repair_images, wrong_usage_is_written_over) {
    for (const image_file& original : images) {
        SCOPED_TRACE(original.block_size);
        const std::string image = copy_of(original, "wrong");
        const quota_table lq_sound = parse_lq(debugfs("lq user", image));
        ASSERT_EQ(lq_sound.count(977), 1u);
        ASSERT_EQ(lq_sound.count(1954), 1u);
        ASSERT_EQ(run_args({"-t", "user", image},
                           "set 977 curspace 1\nset 1954 curinodes 9\nset 1954 bsoftlimit 4\n"
                           "set 555555 bhardlimit 7\nset 555555 curinodes 3\nq\n")
                      .status,
                  0);
        ASSERT_NE(shell(e2fs_path + "e2fsck -fn " + image + " >/dev/null").status, 0);
        const std::string backup = dir->path("backup").string();
        std::filesystem::remove(backup);
        const tool_result r = run_args({"-j", "-t", "user", "-c", "repair " + backup, image}, "");
        const std::string repaired = dump_user_quota(image, "repaired");
        EXPECT_EQ(r.out, "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n"
                         "{\"command\":\"repair\",\"type\":\"repair\",\"backup\":\"" + backup + "\",\"entries\":" +
                             std::to_string(lq_sound.size() + 1) + ",\"blocks\":" +
                             std::to_string(repaired.size() / kib) +
                             ",\"left_out\":0,\"salvaged\":0,\"blocks_not_reached\":0,"
                             "\"blocks_not_read\":0,\"usage_set\":3,\"owners_added\":0}\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(shell(e2fs_path + "e2fsck -fn " + image + " >/dev/null").status, 0);
        quota_table lq_want = lq_sound;
        lq_want[1954].block_soft = 4;
        lq_want[555555] = {0, 0, 7, 0, 0, 0};
        EXPECT_EQ(parse_lq(debugfs("lq user", image)), lq_want);
    }
}

}  // namespace
#endif

// tallyprobe -t TYPE IMAGE, on ext4 images that e2fsprogs made: what every command shows
// through -t equals what it shows on the file that debugfs dumps from the same quota inode,
// writes land where they would on the dumped file put back and nowhere else, and the
// refusals leave the image as it was. In a build without libext2fs, -t is refused.
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "owned_images.hpp"
#include "shell.hpp"
#include "transcript.hpp"

namespace {

tool_result run_args(const std::vector<std::string>& args, const std::string& input) {
    tool_run how;
    how.argv = {"tallyprobe"};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.input = input;
    return run_tool(how);
}

std::string on_or_off(bool on) { return on ? "on" : "off"; }

#ifdef TALLYPROBE_LINE_EDITING
constexpr bool line_editing = true;
#else
constexpr bool line_editing = false;
#endif
#ifdef TALLYPROBE_EXT4
constexpr bool ext4_images = true;
#else
constexpr bool ext4_images = false;
#endif

// The libext2fs that e2fsck says it runs with ("Using EXT2FS Library version 1.47.0, ..."),
// which the tool runs with too; "none" in a build without it.
std::string ext2fs_version_in_use() {
    if (!ext4_images) return "none";
    const std::string said = shell("(" + e2fs_path + "e2fsck -V 2>&1)").out;
    const std::string lead = "Using EXT2FS Library version ";
    const std::size_t at = said.find(lead);
    if (at == std::string::npos) return "(e2fsck said: " + said + ")";
    const std::size_t from = at + lead.size();
    return said.substr(from, said.find_first_of(",\n", from) - from);
}

TEST(ext4_build, version_says_what_the_build_has_and_its_licence) {
    const std::string version =
        "tallyprobe 0.2.0\nline editing: " + on_or_off(line_editing) + "\next4 images: " +
        on_or_off(ext4_images) + "\nlibext2fs: " + ext2fs_version_in_use() +
        "\nlicence: MIT License, with no warranty\n";
    for (const char* option : {"-V", "--version", "--vers"}) {
        SCOPED_TRACE(option);
        const tool_result r = run_args({option}, "");
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

#ifndef TALLYPROBE_EXT4

TEST(ext4_build, t_is_refused_naming_the_missing_package) {
    scratch_dir dir;
    const auto file = dir.path("image");
    write_file(file, pattern_bytes(4096));
    for (const std::string type : {"user", "bogus"}) {
        const tool_result r = run_args({"-t", type, file.string()}, "q\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "tallyprobe: -t needs a build with ext4 images, which this one lacks: install "
                  "libext2fs-dev and build again\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(read_file(file), pattern_bytes(4096));
}

#else

// The type is checked before anything is opened, so these need no image.
class ext4_type_option : public testing::TestWithParam<transcript> {};
TEST_P(ext4_type_option, transcript) { expect_transcript(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    command_line, ext4_type_option,
    testing::Values(
        transcript{"unknown_type", {"-t", "users", "{file}"}, "q\n", pattern_bytes(64), "",
                   "Quota type must be user, group or project.\n" + usage_text("tallyprobe"), 1},
        transcript{"type_case_matters", {"-t", "User", "{file}"}, "q\n", pattern_bytes(64), "",
                   "Quota type must be user, group or project.\n" + usage_text("tallyprobe"), 1},
        transcript{"missing_type", {"{file}", "-t"}, "q\n", pattern_bytes(64), "",
                   "tallyprobe: option requires an argument -- 't'\n" + usage_text("tallyprobe"),
                   1},
        transcript{"type_without_image", {"-t", "user"}, "q\n", pattern_bytes(64), "",
                   "Bad number of arguments.\n" + usage_text("tallyprobe"), 1},
        transcript{"type_twice", {"-t", "user", "-t", "group", "{file}"}, "q\n",
                   pattern_bytes(64), "",
                   "Only one -t may be given.\n" + usage_text("tallyprobe"), 1},
        transcript{"same_type_twice", {"-r", "-t", "user", "-t", "user", "{file}"}, "q\n",
                   pattern_bytes(64), "",
                   "Only one -t may be given.\n" + usage_text("tallyprobe"), 1},
        transcript{"help_after_type", {"-t", "user", "-h", "{file}"}, "q\n", pattern_bytes(64),
                   "", usage_text("tallyprobe"), 1},
        transcript{"not_a_filesystem", {"-t", "user", "{file}"}, "q\n", pattern_bytes(1 << 20),
                   "", "tallyprobe: Can't open given file: Bad magic number in super-block\n", 1},
        transcript{"missing_image", {"-r", "-t", "group", "{file}"}, "q\n", std::nullopt, "",
                   "tallyprobe: Can't open given file: No such file or directory\n", 1},
        // In a script: a usage error, and an image that would not open.
        transcript{"unknown_type_in_a_script", {"-c", "pi", "-t", "users", "{file}"}, "",
                   pattern_bytes(64), "",
                   "Quota type must be user, group or project.\n" + usage_text("tallyprobe"), 16},
        transcript{"not_a_filesystem_in_a_script", {"--ty", "user", "-c", "pi", "{file}"}, "",
                   pattern_bytes(1 << 20), "",
                   "tallyprobe: Can't open given file: Bad magic number in super-block\n", 8},
        transcript{"type_cut_short_with_its_value", {"--ty=user", "{file}"}, "q\n",
                   pattern_bytes(1 << 20), "",
                   "tallyprobe: Can't open given file: Bad magic number in super-block\n", 1}),
    case_name);

// One quota block of 1024 bytes: the unit that block numbers of the commands count.
constexpr std::size_t kib = 1024;

// An image with user, group and project quota, as e2fsprogs makes them.
struct quota_image {
    std::string path;
    unsigned block_size;
    std::map<std::string, std::string> inode_of;  // "user" -> "3", ...
};

class ext4_images : public testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_reason = why_owned_images_cannot_be_made();
        if (!skip_reason.empty()) return;
        dir = new scratch_dir;
        // The 300 owners, the first 21 files in projects 1 to 4, in cut-up free space.
        const owned_root root(*dir, {three_hundred_owners(21), true});
        ASSERT_TRUE(root.made());
        for (unsigned block_size : {1024u, 4096u}) images.push_back(make_image(root, block_size));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        images.clear();
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }

    static quota_image make_image(const owned_root& root, unsigned block_size) {
        quota_image image{dir->path("image" + std::to_string(block_size)).string(), block_size, {}};
        EXPECT_TRUE(root.make_image(image.path, {block_size, "32M", true})) << image.path;
        std::istringstream header(sh("dumpe2fs -h " + image.path));
        for (std::string line; std::getline(header, line);) {
            for (const std::string type : {"user", "group", "project"}) {
                std::string head = type + " quota inode:";
                head[0] = static_cast<char>(std::toupper(head[0]));
                if (line.rfind(head, 0) == 0) {
                    const auto numbers = numbers_in(line.substr(head.size()));
                    if (!numbers.empty()) image.inode_of[type] = std::to_string(numbers[0]);
                }
            }
        }
        EXPECT_EQ(image.inode_of.size(), 3u) << "quota inodes of " << image.path;
        return image;
    }

    // The quota inode's bytes as debugfs dumps them, into a file of their own.
    static std::string dump(const quota_image& image, const std::string& type,
                            const std::string& on, const std::string& name) {
        const std::string path = dir->path(name).string();
        std::filesystem::remove(path);
        debugfs("dump <" + image.inode_of.at(type) + "> " + path, on);
        return path;
    }

    // A fresh copy of an image, for a test that writes or mounts it.
    static std::string copy_of(const quota_image& image, const std::string& name) {
        const std::string path = dir->path(name).string();
        std::filesystem::copy_file(image.path, path,
                                   std::filesystem::copy_options::overwrite_existing);
        return path;
    }

    // The physical filesystem block of each logical block of a quota inode, as debugfs'
    // "bmap" maps them ("blocks" lists the extent tree's own blocks among them).
    static std::vector<unsigned long long> physical_blocks(const quota_image& image,
                                                           const std::string& type) {
        const std::string inode = "<" + image.inode_of.at(type) + ">";
        const auto size = numbers_in(sh("debugfs -R 'stat " + inode + "' " + image.path +
                                        " | sed -n 's/.*Project: .* Size: //p'"));
        if (size.size() != 1) return {};
        std::string script;
        for (unsigned long long b = 0; b * image.block_size < size[0]; ++b)
            script += "bmap " + inode + " " + std::to_string(b) + "\n";
        const std::string script_path = dir->path("bmap.debugfs").string();
        write_file(script_path, script);
        // debugfs echoes each request behind "debugfs: ", then answers it on a line of its own.
        return numbers_in(sh("debugfs -f " + script_path + " " + image.path +
                             " | grep -v '^debugfs:'"));
    }

    static inline std::string skip_reason;
    static inline scratch_dir* dir = nullptr;
    static inline std::vector<quota_image> images;
};

const std::string quota_types[] = {"user", "group", "project"};

// The extent (run of consecutive physical blocks) that each logical block lies in.
std::vector<std::size_t> extent_of_each_block(const std::vector<unsigned long long>& physical) {
    std::vector<std::size_t> extent;
    for (std::size_t i = 0; i < physical.size(); ++i)
        extent.push_back(i == 0 ? 0 : extent.back() + (physical[i] != physical[i - 1] + 1));
    return extent;
}

TEST_F(ext4_images, user_quota_inodes_lie_in_several_extents) {
    for (const quota_image& image : images) {
        const auto physical = physical_blocks(image, "user");
        ASSERT_FALSE(physical.empty()) << image.path;
        EXPECT_EQ(std::count(physical.begin(), physical.end(), 0ull), 0) << "holes";
        EXPECT_GT(extent_of_each_block(physical).back(), 0u)
            << image.path << ": the user quota inode's blocks are contiguous";
    }
}

// The commands compared between -t and the dumped file, each run for every block of the file
// and the one past its end, for every id that debugfs lists, or once. "find" and "dump" join
// as one row each.
enum class runs { per_block, per_id, once };
struct compared_command {
    std::string word;
    runs how;
};
const compared_command compared_commands[] = {
    {"ptb", runs::per_block},
    {"pdq1", runs::per_block},
    {"pi", runs::once},
    {"ph", runs::once},
    {"find", runs::per_id},
    {"dump", runs::once},
};

std::string comparison_script(std::size_t blocks, const quota_table& ids) {
    std::string script;
    for (const compared_command& c : compared_commands) {
        if (c.how == runs::once) script += c.word + "\n";
        if (c.how == runs::per_block)
            for (std::size_t b = 0; b <= blocks; ++b)
                script += c.word + " " + std::to_string(b) + "\n";
        if (c.how == runs::per_id)
            for (const auto& [id, row] : ids) script += c.word + " " + std::to_string(id) + "\n";
    }
    return script + "q\n";
}

// Opened read-write, as a patching session opens it: reading alone still writes nothing.
TEST_F(ext4_images, every_block_reads_as_in_the_dumped_file) {
    for (const quota_image& image : images) {
        for (const std::string& type : quota_types) {
            SCOPED_TRACE(image.path + " " + type);
            const std::string dumped = dump(image, type, image.path, "dumped");
            const std::size_t size = std::filesystem::file_size(dumped);
            ASSERT_GT(size, 0u);
            ASSERT_EQ(size % kib, 0u);
            const std::string script =
                comparison_script(size / kib, parse_lq(debugfs("lq " + type, image.path)));
            const std::string image_before = read_file(image.path);
            const tool_result on_file = run_args({"-r", dumped}, script);
            const tool_result through_t = run_args({"-t", type, image.path}, script);
            ASSERT_EQ(on_file.err, "");
            ASSERT_EQ(on_file.status, 0);
            EXPECT_EQ(through_t.out, on_file.out);
            EXPECT_EQ(through_t.err, "");
            EXPECT_EQ(through_t.status, 0);
            EXPECT_TRUE(read_file(image.path) == image_before) << "the image changed";
        }
    }
}

// The walk reads runs of blocks: a run across a hole or an unwritten extent, in an inode of
// several extents, reads as the dumped file does, zeros where nothing is written.
TEST_F(ext4_images, runs_across_holes_read_as_in_the_dumped_file) {
    for (const quota_image& image : images) {
        SCOPED_TRACE(image.path);
        const std::string copy = copy_of(image, "holed");
        const std::string script = dir->path("holed.debugfs").string();
        write_file(script, "punch <3> 2 2\npunch <3> 4 4\nfallocate <3> 4 4\n");
        ASSERT_TRUE(sh_ok("debugfs -w -f " + script + " " + copy));
        const std::string dumped = dump(image, "user", copy, "holed-user");
        const std::string session = "dump\nptb 8\nptb 16\nq\n";
        const tool_result on_file = run_args({"-r", dumped}, session);
        const tool_result through_t = run_args({"-r", "-t", "user", copy}, session);
        ASSERT_EQ(on_file.status, 0);
        EXPECT_EQ(through_t.out, on_file.out);
        EXPECT_EQ(through_t.status, on_file.status);
    }
}

// Where an id's version 1 entry lies in a dumped quota file: the slot (at 16 + slot * 72 of a
// block) that holds the id in its first four bytes, zeros in the next four, and the usage that
// debugfs lists at bytes 24 (inodes) and 48 (space).
std::optional<std::size_t> entry_position(const std::string& file, unsigned long long id,
                                          const quota_row& usage) {
    for (std::size_t block = 1; (block + 1) * kib <= file.size(); ++block) {
        for (std::size_t slot = 0; slot < 14; ++slot) {
            const std::size_t at = block * kib + 16 + slot * 72;
            if (file.compare(at, 8, le_bytes(id, 8)) == 0 &&
                file.compare(at + 24, 8, le_bytes(usage.inodes, 8)) == 0 &&
                file.compare(at + 48, 8, le_bytes(usage.space, 8)) == 0)
                return at;
        }
    }
    return std::nullopt;
}

// The bytes of `image` outside the given filesystem blocks.
std::string bytes_outside(const std::string& image, const std::vector<unsigned long long>& blocks,
                          std::size_t block_size) {
    std::string rest = image;
    for (unsigned long long b : blocks) rest.replace(b * block_size, block_size, block_size, '\0');
    return rest;
}

// A session that patches limits: its commands, and what it must print for them.
struct patch_session {
    std::string input, out = "Ready to serve.\n";
    void add(const std::string& command, const std::string& answer) {
        input += command + "\n";
        out += "> " + answer;
    }
    patch_session& ended() {
        add("q", "");
        return *this;
    }
};

using chosen_entries = std::vector<std::pair<unsigned long long, std::size_t>>;  // id, position

// One limit written for each chosen id: with "wl" or "ww" at the field's offset in the entry
// (version 1: ihard 8, isoft 16, bhard 32, bsoft 40), which answers nothing, or by name with
// "set", whose answer names the old and the new value and where the field lies: the quota
// block of the entry and the field's byte in that block.
struct limit_write {
    const char* width;  // "wl" or "ww"; nullptr for "set"
    const char* name;
    std::size_t offset;
    unsigned long long quota_row::*in_row;
    unsigned long long value;  // plus the id's place among the chosen, 1 to 4
};

patch_session written(const chosen_entries& chosen, quota_table& expected,
                      const std::vector<limit_write>& writes) {
    patch_session s;
    unsigned long long n = 0;
    for (const auto& [id, at] : chosen) {
        quota_row& row = expected.at(id);
        ++n;
        for (const limit_write& w : writes) {
            unsigned long long& field = row.*w.in_row;
            const std::string block = std::to_string(at / kib);
            const std::string byte = std::to_string(at % kib + w.offset);
            const std::string value = std::to_string(w.value + n);
            if (w.width != nullptr)
                s.add(std::string(w.width) + " " + block + " " + byte + " " + value, "");
            else
                s.add("set " + std::to_string(id) + " " + w.name + " " + value,
                      "ID " + std::to_string(id) + " " + w.name + ": " + std::to_string(field) +
                          " -> " + value + " (block " + block + " byte " + byte + ")\n");
            field = w.value + n;
        }
    }
    return s.ended();
}

// The ways, each on the same ids and a fresh copy of the image: "wl" and "ww" (the inode soft
// limit as a 16-bit value); then "set", raising the limits, the block hard limit past 32 bits,
// and lowering two of them again.
const std::pair<std::string, std::vector<limit_write>> limit_writes[] = {
    {"wl",
     {{"wl", "ihardlimit", 8, &quota_row::inode_hard, 100000},
      {"ww", "isoftlimit", 16, &quota_row::inode_soft, 60000},
      {"wl", "bhardlimit", 32, &quota_row::block_hard, 4000000000},
      {"wl", "bsoftlimit", 40, &quota_row::block_soft, 123456789}}},
    {"set",
     {{nullptr, "bhardlimit", 32, &quota_row::block_hard, 5000000000},
      {nullptr, "bsoftlimit", 40, &quota_row::block_soft, 123456789},
      {nullptr, "ihardlimit", 8, &quota_row::inode_hard, 100000},
      {nullptr, "isoftlimit", 16, &quota_row::inode_soft, 70000},
      {nullptr, "bhardlimit", 32, &quota_row::block_hard, 4000000000},
      {nullptr, "isoftlimit", 16, &quota_row::inode_soft, 60000}}},
};

TEST_F(ext4_images, limits_written_through_t_read_back_through_debugfs) {
    for (const quota_image& image : images) {
        for (const std::string type : {"user", "group"}) {
            SCOPED_TRACE(image.path + " " + type);
            const std::string file_before = read_file(dump(image, type, image.path, "original"));
            const quota_table listed = parse_lq(debugfs("lq " + type, image.path));
            const auto physical = physical_blocks(image, type);
            const auto extent = extent_of_each_block(physical);

            // Four ids, the first met in each extent of the inode before any other, and each
            // in a quota block of its own.
            chosen_entries chosen;
            std::set<std::size_t> extents_met, quota_blocks_met;
            for (bool any_extent : {false, true}) {
                for (const auto& [id, row] : listed) {
                    const auto at = entry_position(file_before, id, row);
                    ASSERT_TRUE(at) << "id " << id << " not found in the dumped file";
                    const std::size_t in_extent = extent.at(*at / image.block_size);
                    if (id == 0 || chosen.size() == 4 || quota_blocks_met.count(*at / kib) ||
                        (!any_extent && extents_met.count(in_extent)))
                        continue;
                    chosen.emplace_back(id, *at);
                    extents_met.insert(in_extent);
                    quota_blocks_met.insert(*at / kib);
                }
            }
            ASSERT_EQ(chosen.size(), 4u);
            EXPECT_EQ(extents_met.size() > 1, extent.back() > 0)
                << "the entries chosen lie in one extent of several";

            for (const auto& [way, writes] : limit_writes) {
                SCOPED_TRACE(way);
                const std::string patched = copy_of(image, "patched");
                const std::string dumped = dump(image, type, patched, "before");
                quota_table expected = listed;
                const patch_session session = written(chosen, expected, writes);

                const command_output fsck_before = shell(e2fs_path + "e2fsck -fn " + patched);
                ASSERT_EQ(fsck_before.status, 0) << fsck_before.out;
                const std::string image_before = read_file(patched);
                const tool_result r = run_args({"-t", type, patched}, session.input);
                EXPECT_EQ(r.out, session.out);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);

                // The same session on the dumped file is what the inode must now hold.
                const tool_result on_file = run_args({dumped}, session.input);
                ASSERT_EQ(on_file.out, session.out);
                EXPECT_TRUE(read_file(dump(image, type, patched, "after")) == read_file(dumped))
                    << "the inode's bytes differ from the patched dump";
                EXPECT_EQ(parse_lq(debugfs("lq " + type, patched)), expected);
                const command_output fsck_after = shell(e2fs_path + "e2fsck -fn " + patched);
                EXPECT_EQ(fsck_after.status, 0);
                EXPECT_EQ(fsck_after.out, fsck_before.out);
                EXPECT_TRUE(bytes_outside(read_file(patched), physical, image.block_size) ==
                            bytes_outside(image_before, physical, image.block_size))
                    << "bytes outside the quota inode changed";
            }
        }
    }
}

// Each row runs on a fresh copy of the 1 KiB image, which must be unchanged afterwards.
struct refusal {
    std::string name;
    std::vector<std::string> args;  // "{image}" is the copy's path
    std::string input, out, err;
    int status;
    std::string prepare = "";  // debugfs -w requests made on the copy first, a line each
};

TEST_F(ext4_images, refusals_leave_the_image_as_it_was) {
    const quota_image& image = images.at(0);
    const std::string blocks = std::to_string(std::filesystem::file_size(
                                   dump(image, "user", image.path, "size")) / kib);
    const std::string last = std::to_string(std::stoul(blocks) - 1);
    const std::string past_end = "Can't write value: past the end of the quota inode\n";
    const std::string hole = "Can't write value: hole in the quota inode\n";
    const std::vector<refusal> rows = {
        {"write_past_the_end",
         {"-t", "user", "{image}"},
         "wl " + last + " 1021 1\nww " + last + " 1024 1\nww " + blocks + " 0 1\nq\n",
         served({past_end, past_end, past_end, ""}),
         "",
         0},
        {"read_only",
         {"-r", "-t", "user", "{image}"},
         "ww 0 0 1\nwl " + last + " 1020 1\nq\n",
         served({"Can't write value: Bad file descriptor\n",
                 "Can't write value: Bad file descriptor\n", ""}),
         "",
         0},
        // Refused before the entry is looked for: an id that owns nothing (6) gets the same.
        {"set_read_only",
         {"-r", "-t", "user", "{image}"},
         "set " + std::to_string(three_hundred_owners_user(1)) +
             " bhardlimit 5\nset 6 isoftlimit 1\nq\n",
         served({"Can't write value: Bad file descriptor\n",
                 "Can't write value: Bad file descriptor\n", ""}),
         "",
         0},
        // Logical block 1 of the 1 KiB image is quota block 1; filling it would allocate.
        // The second write starts in block 0, which is there, and ends in the hole.
        {"write_into_a_hole",
         {"-t", "user", "{image}"},
         "wl 1 0 1\nww 0 1023 1\nq\n",
         served({hole, hole, ""}),
         "",
         0,
         "punch <3> 1 1\n"},
        // The same block given back unwritten: it reads as zeros, and a write there would
        // change the extent.
        {"write_into_an_unwritten_extent",
         {"-t", "user", "{image}"},
         "wl 1 1020 1\nptb 1\nq\n",
         served({hole, zero_tree_block(), ""}),
         "",
         0,
         "punch <3> 1 1\nfallocate <3> 1 1\n"},
        {"journal_needs_recovery",
         {"-t", "group", "{image}"},
         "q\n",
         "",
         "tallyprobe: Can't open given file: filesystem's journal needs recovery (run e2fsck "
         "first)\n",
         1,
         "feature needs_recovery\n"},
        {"journal_needs_recovery_read_only",
         {"-r", "-t", "group", "{image}"},
         "q\n",
         served({""}),
         "tallyprobe: warning: filesystem's journal needs recovery: what this shows may be "
         "stale\n",
         0,
         "feature needs_recovery\n"},
        {"no_quota_of_that_type",
         {"-t", "project", "{image}"},
         "q\n",
         "",
         "tallyprobe: Can't open given file: filesystem has no project quota inode\n",
         1,
         "ssv prj_quota_inum 0\n"},
    };
    for (const refusal& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string copy = copy_of(image, "refused");
        if (!row.prepare.empty()) {
            const std::string script = dir->path("prepare-copy.debugfs").string();
            write_file(script, row.prepare);
            ASSERT_TRUE(sh_ok("debugfs -w -f " + script + " " + copy));
        }
        const std::string before = read_file(copy);
        std::vector<std::string> args;
        for (const std::string& a : row.args) args.push_back(a == "{image}" ? copy : a);
        const tool_result r = run_args(args, row.input);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, row.status);
        EXPECT_TRUE(read_file(copy) == before) << "the image changed";
    }
}

// Writes at the edges: the last four bytes of the inode, which on the 4 KiB image end inside
// a filesystem block, and on the 1 KiB image four bytes across its first two blocks, which lie
// in different extents.
TEST_F(ext4_images, writes_at_the_edges_land_where_they_would_in_the_dumped_file) {
    for (const quota_image& image : images) {
        SCOPED_TRACE(image.path);
        const auto physical = physical_blocks(image, "user");
        ASSERT_GE(physical.size(), 2u);
        const std::string copy = copy_of(image, "edges");
        const std::string before = read_file(dump(image, "user", copy, "edges-before"));
        const std::size_t last = before.size() / kib - 1;
        std::string script = "wl " + std::to_string(last) + " 1020 0x5a6b7c8d\n";
        std::string expected = before;
        put_bytes(expected, before.size() - 4, "\x8d\x7c\x6b\x5a");
        if (image.block_size == kib) {
            ASSERT_NE(physical[1], physical[0] + 1) << "blocks 0 and 1 are contiguous";
            script += "wl 0 1022 0x11223344\n";
            put_bytes(expected, 1022, "\x44\x33\x22\x11");
        }
        if (image.block_size != kib) {
            EXPECT_NE(before.size() % image.block_size, 0u) << "the inode ends with a block";
        }
        const tool_result r = run_args({"-t", "user", copy}, script + "q\n");
        EXPECT_EQ(r.out, image.block_size == kib ? served({"", "", ""}) : served({"", ""}));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(dump(image, "user", copy, "edges-after")) == expected);
    }
}

// A write that the device refuses fails its own command, and what is read afterwards is what
// the device holds, not the refused bytes. The image lies on a full tmpfs with a hole punched
// into the file under one page of quota blocks, so that writing there needs space.
// A script over images: check under -t answers as on the dumped quota file, with status 0
// when it is clean, and 4 once a tree word of the inode names a block past its end.
TEST_F(ext4_images, scripted_check_tells_a_damaged_inode_by_its_status) {
    for (const quota_image& image : images) {
        for (const std::string& type : quota_types) {
            SCOPED_TRACE(image.path + " " + type);
            const std::string dumped = dump(image, type, image.path, "scripted-" + type);
            const tool_result on_file = run_args({"-r", "-c", "check", dumped}, "");
            const tool_result on_image = run_args({"-r", "-t", type, "-c", "check", image.path}, "");
            EXPECT_TRUE(on_file.out.ends_with("\n0 faults, 0 warnings\n")) << on_file.out;
            EXPECT_EQ(on_image.out, on_file.out);
            EXPECT_EQ(on_image.err, "");
            EXPECT_EQ(on_image.status, 0);
        }
    }
    const std::string copy = copy_of(images.at(0), "scripted-damaged");
    ASSERT_EQ(run_args({"-t", "user", "-c", "wl 1 0 100000", copy}, "").status, 0);
    const tool_result damaged = run_args({"-r", "-t", "user", "-c", "check", "-c", "ph", copy}, "");
    const std::string dumped = dump(images.at(0), "user", copy, "scripted-damaged-user");
    const tool_result on_file = run_args({"-r", "-c", "check", "-c", "ph", dumped}, "");
    // The damaged word is the first finding; the data blocks it hides follow.
    EXPECT_EQ(on_file.out.find("Fault at block 1 byte 0: word 0 names block 100000, past the "
                               "end of the file ("),
              0u)
        << on_file.out;
    EXPECT_EQ(on_file.status, 4);
    EXPECT_EQ(damaged.out, on_file.out);
    EXPECT_EQ(damaged.status, 4);
}

// map under -t draws what it draws of the dumped quota file, clean and with a root word past
// the end, whose blocks are then hidden behind that one fault.
TEST_F(ext4_images, map_through_t_draws_the_dumped_file) {
    for (const std::string& type : quota_types) {
        SCOPED_TRACE(type);
        const std::string dumped = dump(images.at(0), type, images.at(0).path, "map-" + type);
        const tool_result on_file = run_args({"-r", "-j", "-c", "map", dumped}, "");
        const tool_result on_image =
            run_args({"-r", "-j", "-t", type, "-c", "map", images.at(0).path}, "");
        EXPECT_NE(on_file.out.find(R"("role":"data")"), std::string::npos) << on_file.out;
        EXPECT_EQ(on_file.out.find(R"("fault":true)"), std::string::npos) << on_file.out;
        EXPECT_EQ(on_image.out, on_file.out);
        EXPECT_EQ(on_image.status, 0);
    }
    const std::string copy = copy_of(images.at(0), "map-damaged");
    ASSERT_EQ(run_args({"-t", "user", "-c", "wl 1 0 100000", copy}, "").status, 0);
    const std::string dumped = dump(images.at(0), "user", copy, "map-damaged-user");
    const tool_result on_file = run_args({"-r", "-c", "map 0 3", dumped}, "");
    EXPECT_EQ(on_file.out.substr(0, 12), "0 H0hh\n   !\n") << on_file.out;
    EXPECT_EQ(run_args({"-r", "-t", "user", "-c", "map 0 3", copy}, "").out, on_file.out);
}

TEST_F(ext4_images, a_refused_write_is_reported_and_not_shown) {
    const quota_image& image = images.at(0);
    const auto physical = physical_blocks(image, "user");
    constexpr unsigned long long blocks_per_page = 4096 / kib;
    std::optional<std::size_t> logical;  // the first block of a page that holds four in a row
    for (std::size_t b = 0; !logical && b + blocks_per_page <= physical.size(); ++b)
        if (physical[b] % blocks_per_page == 0 &&
            physical[b + blocks_per_page - 1] == physical[b] + blocks_per_page - 1)
            logical = b;
    ASSERT_TRUE(logical);
    const auto point = dir->path("full-fs");
    std::filesystem::create_directories(point);
    if (!sh_ok("mount -t tmpfs -o size=8m tmpfs " + point.string()))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string copy = (point / "image").string();
    const std::string block = std::to_string(*logical);
    const bool ready =
        sh_ok("cp --sparse=always " + image.path + " " + copy) &&
        sh_ok("fallocate -p -o " + std::to_string(physical[*logical] * kib) + " -l 4096 " + copy);
    shell("dd if=/dev/zero of=" + (point / "fill").string() + " bs=4096");
    const tool_result r = ready ? run_args({"-t", "user", copy},
                                           "pdq1 " + block + "\nwl " + block + " 0 1\npdq1 " +
                                               block + "\nq\n")
                                : tool_result{};
    const bool unmounted = sh_ok("umount " + point.string());
    ASSERT_TRUE(ready);
    const std::string greeting = "Ready to serve.\n> ";
    const std::size_t first_end = r.out.find("> ", greeting.size());
    ASSERT_NE(first_end, std::string::npos) << r.out;
    const std::string shown = r.out.substr(greeting.size(), first_end - greeting.size());
    EXPECT_EQ(r.out, served({shown, "Can't write value: No space left on device\n", shown, ""}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(unmounted);
}

// A filesystem without quota. It has multiple-mount protection, whose block a read-write open
// writes; every start-up check is made before that, so the refusal leaves it as it was.
// IMAGE?offset=N: the filesystem that starts N bytes into a disk image (after a partition
// table), as libext2fs reads the name. A write lands inside the filesystem alone, and the
// session takes the lock of the disk image's own file.
TEST_F(ext4_images, filesystem_at_an_offset_inside_a_disk_image) {
    const std::string disk = dir->path("disk").string();
    const std::string before_it = pattern_bytes(1 << 20);
    write_file(disk, before_it);
    const std::string at = disk + "?offset=1048576";
    ASSERT_TRUE(sh_ok("mke2fs -q -F -t ext4 -b 1024 -O quota -E offset=1048576 " + disk + " 8M"));
    const tool_result set = run_args({"-t", "user", "-c", "set 1000 bhardlimit 5", at}, "");
    EXPECT_EQ(set.out, "ID 1000 bhardlimit: 0 -> 5 (block 5 byte 120) (new entry at block 5 slot 1)\n");
    EXPECT_EQ(set.err, "");
    EXPECT_EQ(set.status, 0);
    EXPECT_TRUE(read_file(disk).substr(0, 1 << 20) == before_it) << "a byte before the offset changed";
    EXPECT_TRUE(sh_ok("e2fsck -fn '" + at + "'"));
    const tool_result read = run_args({"-r", "-t", "user", "-c", "find 1000", "-c", "check", at}, "");
    EXPECT_EQ(read.out.substr(read.out.find("ID: 1000")),
              "ID: 1000 B: 0/0(0)/5 I: 0/0(0)/0\n"
              "Field id at byte 88 (4 bytes): 1000\n"
              "Field ihardlimit at byte 96 (8 bytes): 0\n"
              "Field isoftlimit at byte 104 (8 bytes): 0\n"
              "Field curinodes at byte 112 (8 bytes): 0\n"
              "Field bhardlimit at byte 120 (8 bytes): 5\n"
              "Field bsoftlimit at byte 128 (8 bytes): 0\n"
              "Field curspace at byte 136 (8 bytes): 0\n"
              "Field btime at byte 144 (8 bytes): 0\n"
              "Field itime at byte 152 (8 bytes): 0\n"
              "Seen: tree blocks 1, 1, 1, 2 (levels 0 to 3); data blocks 1; free blocks 0; "
              "entries 2\n0 faults, 0 warnings\n");
    EXPECT_EQ(read.status, 0);
    // A backup made in a directory is named for the disk image, without the options.
    const auto kept = dir->path("kept-offset");
    std::filesystem::create_directory(kept);
    const tool_result repaired = run_args({"-t", "user", "-c", "repair " + kept.string() + "/", at}, "");
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(kept)) names.push_back(e.path().filename());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("disk.user.2")) << names[0];
    EXPECT_TRUE(repaired.out.ends_with("; the old bytes are in " + (kept / names[0]).string() + "\n"))
        << repaired.out;
    EXPECT_TRUE(sh_ok("e2fsck -fn '" + at + "'"));
    // The disk image itself holds no filesystem at its start.
    const tool_result whole = run_args({"-r", "-t", "user", "-c", "pi", disk}, "");
    EXPECT_EQ(whole.err, "tallyprobe: Can't open given file: Bad magic number in super-block\n");
    EXPECT_EQ(whole.status, 8);
}

TEST_F(ext4_images, filesystem_without_quota_is_refused_untouched) {
    const std::string image = dir->path("protected").string();
    ASSERT_TRUE(sh_ok("mke2fs -q -F -t ext4 -O mmp " + image + " 8M"));
    const std::string before = read_file(image);
    const tool_result r = run_args({"-t", "user", image}, "q\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tallyprobe: Can't open given file: filesystem has no user quota inode\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(image) == before) << "the image changed";
}

// The library opens the image itself; with standard input closed, the image must not take
// descriptor 0 and be read as commands.
TEST_F(ext4_images, closed_standard_input_is_not_the_image) {
    const std::string copy = copy_of(images.at(0), "closed-stdin");
    const std::string before = read_file(copy);
    tool_run how;
    how.argv = {"tallyprobe", "-t", "user", copy};
    how.close_stdin = true;
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, served({""}));
    EXPECT_EQ(r.err, "tallyprobe: Can't read command: Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(copy) == before);
}

TEST_F(ext4_images, mounted_filesystem_is_read_only_with_a_warning) {
    const quota_image& image = images.at(0);
    const std::string copy = copy_of(image, "mounted");
    const std::string on_file =
        run_args({"-r", dump(image, "user", copy, "unmounted")}, "pi\nq\n").out;
    const auto point = dir->path("mount-point");
    std::filesystem::create_directories(point);
    if (!sh_ok("mount -o ro,loop " + copy + " " + point.string()))
        GTEST_SKIP() << "cannot mount a loop device here";
    const tool_result refused = run_args({"-t", "user", copy}, "q\n");
    const tool_result read_only = run_args({"-r", "-t", "user", copy}, "pi\nq\n");
    const bool unmounted = sh_ok("umount " + point.string());
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "tallyprobe: Can't open given file: filesystem is mounted or in use (-r reads it "
              "anyway)\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(read_only.out, on_file);
    EXPECT_EQ(read_only.err,
              "tallyprobe: warning: filesystem is mounted or in use: what this shows may be "
              "stale\n");
    EXPECT_EQ(read_only.status, 0);
    EXPECT_TRUE(unmounted);
}

#endif

}  // namespace

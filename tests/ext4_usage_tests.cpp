// usage through -t on images that e2fsprogs made, with e2fsck as the judge: on a clean image
// it lists nothing (and e2fsck -fn finds nothing), and every difference that it lists is one
// that e2fsck -fn warns of, id for id and with the same numbers, for each quota type.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "json_reader.hpp"
#include "shell.hpp"
#include "transcript.hpp"

namespace {

tool_result run_args(const std::vector<std::string>& args) {
    tool_run how;
    how.argv = {"tallyprobe"};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    return run_tool(how);
}

// The images need a build that opens them; without one, only the refusal below runs.
#ifdef TALLYPROBE_EXT4

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}


const std::string quota_types[] = {"user", "group", "project"};

// e2fsck's quota warnings, one list per quota type (user, group, project), as "-fn" prints
// them before asking to update each type's file.
std::map<std::string, std::vector<std::string>> e2fsck_warnings(const std::string& image) {
    std::map<std::string, std::vector<std::string>> warnings;
    std::vector<std::string> pending;
    std::istringstream lines(sh("e2fsck -fn " + image + " 2>&1 | cat"));
    for (std::string line; std::getline(lines, line);) {
        const std::string head = "[QUOTA WARNING] ";
        const std::string missing = head + "Missing quota entry ID ";
        // e2fsck prints this id signed: 4294967294 as -2.
        if (line.rfind(missing, 0) == 0)
            pending.push_back("Missing quota entry ID " +
                              std::to_string(static_cast<std::uint32_t>(
                                  std::stoll(line.substr(missing.size())))));
        else if (line.rfind(head, 0) == 0)
            pending.push_back(line.substr(head.size()));
        const std::string ask = "Update quota info for quota type ";
        if (line.rfind(ask, 0) == 0) {
            const unsigned type = static_cast<unsigned>(line[ask.size()] - '0');
            // It lists the entries that differ first, then the owners without one.
            std::sort(pending.begin(), pending.end());
            if (type < 3) warnings[quota_types[type]] = pending;
            pending.clear();
        }
    }
    return warnings;
}

// What usage -j lists, in e2fsck's words ("actual" is the filesystem's count, "expected"
// the entry's), and its summary object.
struct listed_usage {
    std::vector<std::string> warnings;
    json_value summary;
};

listed_usage usage_in_e2fsck_words(const std::string& stdout_text) {
    listed_usage listed;
    std::istringstream lines(stdout_text);
    for (std::string line; std::getline(lines, line);) {
        std::string error;
        const std::optional<json_value> v = read_json(line, error);
        EXPECT_TRUE(v) << error << ": " << line;
        if (!v || !v->has("type")) continue;
        const std::string type = (*v)["type"].text;
        const auto n = [&v](const char* name) { return std::to_string((*v)[name].number()); };
        if (type == "usage_differs")
            listed.warnings.push_back("Usage inconsistent for ID " + n("id") + ":actual (" +
                                      n("filesystem_space") + ", " + n("filesystem_inodes") +
                                      ") != expected (" + n("entry_space") + ", " +
                                      n("entry_inodes") + ")");
        else if (type == "missing_entry")
            listed.warnings.push_back("Missing quota entry ID " + n("id"));
        else if (type == "usage_without_inodes")
            listed.warnings.push_back("Usage inconsistent for ID " + n("id") +
                                      ":actual (0, 0) != expected (" + n("entry_space") + ", " +
                                      n("entry_inodes") + ")");
        else if (type == "summary")
            listed.summary = *v;
    }
    return listed;
}

constexpr unsigned long long highest_owner = 4294967294ull;

class ext4_usage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_reason = why_owned_images_cannot_be_made();
        if (!skip_reason.empty()) return;
        dir = new scratch_dir;
        make_root();
        // Extent trees at both block sizes, and the indirect maps of a filesystem without
        // extents.
        for (const auto& [block_size, features] :
             {std::pair{1024u, ""}, std::pair{4096u, ""}, std::pair{1024u, "-O ^extent,^64bit "}}) {
            const std::string image =
                dir->path("clean" + std::to_string(clean_images.size())).string();
            EXPECT_TRUE(make_image(block_size, image, false, features)) << image;
            clean_images.push_back(image);
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        clean_images.clear();
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }

    static void owned(const std::filesystem::path& path, unsigned long long user,
                      unsigned long long group) {
        ASSERT_EQ(lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)), 0)
            << path;
    }

    // Files of every kind that quota charges differently: small and large files, a sparse
    // one, hard links (one inode), directories of several blocks, short and long symlinks,
    // a device node, and owners whose ids need both halves of the inode's fields.
    static void make_root() {
        const auto root = dir->path("root");
        std::filesystem::create_directories(root / "many");
        for (unsigned i = 0; i < 40; ++i) {
            const auto f = root / ("f" + std::to_string(i));
            write_file(f, std::string((i % 7) * 1500 + 1, 'u'));
            owned(f, 1000 + i % 9, 100 + i % 4);
        }
        write_file(root / "large", std::string(3 << 20, 'L'));
        owned(root / "large", 70000, 70001);
        write_file(root / "top", std::string(5000, 'T'));
        owned(root / "top", highest_owner, highest_owner);
        std::filesystem::create_hard_link(root / "f1", root / "f1-again");
        std::filesystem::create_hard_link(root / "f1", root / "many" / "f1-thrice");
        {
            std::FILE* sparse = std::fopen((root / "sparse").c_str(), "w");
            ASSERT_NE(sparse, nullptr);
            // A byte every 64 KiB: more extents than the inode holds, so an extent block.
            for (long i = 0; i < 20; ++i) {
                std::fseek(sparse, i << 16, SEEK_SET);
                std::fputc('s', sparse);
            }
            std::fseek(sparse, 9 << 20, SEEK_SET);
            std::fputs("end", sparse);
            std::fclose(sparse);
            owned(root / "sparse", 1003, 103);
        }
        for (unsigned i = 0; i < 200; ++i)
            write_file(root / "many" / ("entry-with-a-long-name-" + std::to_string(i)), "");
        owned(root / "many", 1005, 105);
        std::filesystem::create_symlink("f2", root / "short-link");
        owned(root / "short-link", 1006, 106);
        std::filesystem::create_symlink(std::string(200, 'x'), root / "long-link");
        owned(root / "long-link", 1007, 107);
        ASSERT_EQ(mknod((root / "node").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        owned(root / "node", 1008, 108);
        write_file(dir->path("value"), std::string(900, 'v'));
        std::string script;
        for (unsigned i = 0; i < 12; ++i)
            script += "sif /f" + std::to_string(i) + " projid " + std::to_string(i % 3 + 1) + "\n";
        script += "sif /large projid " + std::to_string(highest_owner) + "\n";
        // Values too large for the inode: each file gets an attribute block of its own.
        for (const char* f : {"/f3", "/f4", "/many"})
            script +=
                std::string("ea_set -f ") + dir->path("value").string() + " " + f + " user.big\n";
        write_file(dir->path("prepare.debugfs"), script);
    }

    // With quota added by tune2fs, which counts the usage; `at_mke2fs`: with quota from
    // mke2fs -O quota -d, whose quota files name only what it made before it copied the
    // files in.
    static bool make_image(unsigned block_size, const std::string& image, bool at_mke2fs,
                           const std::string& features = "") {
        const std::string quota = "-O quota,project -E quotatype=usrquota:grpquota:prjquota ";
        return sh_ok("mke2fs -q -F -t ext4 -b " + std::to_string(block_size) + " -I 256 " +
                     features + (at_mke2fs ? quota : "") + "-d " + dir->path("root").string() +
                     " " + image + " 64M") &&
               (at_mke2fs ||
                (sh_ok("debugfs -w -f " + dir->path("prepare.debugfs").string() + " " + image) &&
                 sh_ok("tune2fs -O quota,project -Q usrquota,grpquota,prjquota " + image)));
    }

    static std::string copy_of(const std::string& image, const std::string& name) {
        const std::string path = dir->path(name).string();
        std::filesystem::copy_file(image, path, std::filesystem::copy_options::overwrite_existing);
        return path;
    }

    // For each type: usage -j's differences equal e2fsck's warnings, one for one, and the
    // status is 4 exactly when there are any.
    static void expect_agreement_with_e2fsck(const std::string& image) {
        const auto warned = e2fsck_warnings(image);
        for (const std::string& type : quota_types) {
            SCOPED_TRACE(image + " " + type);
            const tool_result r = run_args({"-r", "-j", "-t", type, "-c", "usage", image});
            listed_usage listed = usage_in_e2fsck_words(r.out);
            std::sort(listed.warnings.begin(), listed.warnings.end());
            const auto e2 = warned.find(type);
            EXPECT_EQ(listed.warnings,
                      e2 == warned.end() ? std::vector<std::string>{} : e2->second);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, listed.warnings.empty() ? 0 : 4);
        }
    }

    // The quota file's owners, as debugfs lists them.
    static std::size_t listed_owners(const std::string& image, const std::string& type) {
        return parse_lq(debugfs("lq " + type, image)).size();
    }

    static inline std::string skip_reason;
    static inline scratch_dir* dir = nullptr;
    static inline std::vector<std::string> clean_images;
};

TEST_F(ext4_usage, clean_images_list_nothing_and_e2fsck_agrees) {
    for (const std::string& image : clean_images) {
        EXPECT_TRUE(sh_ok("e2fsck -fn " + image)) << image;
        for (const std::string& type : quota_types) {
            SCOPED_TRACE(image + " " + type);
            const std::string owners = std::to_string(listed_owners(image, type));
            const tool_result r = run_args({"-r", "-t", type, "-c", "usage", image});
            EXPECT_EQ(r.out, owners + " owners in the filesystem, " + owners +
                                 " entries: 0 with other usage, 0 owners without an entry, 0 "
                                 "with usage but no inodes\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
        expect_agreement_with_e2fsck(image);
    }
    // The owners whose ids need the high halves are among them, with their own entries.
    const quota_table users = parse_lq(debugfs("lq user", clean_images.at(0)));
    EXPECT_TRUE(users.contains(highest_owner) && users.contains(70000));
    EXPECT_TRUE(parse_lq(debugfs("lq project", clean_images.at(0))).contains(highest_owner));
}

// Planted: a set curspace, a set curinodes, an entry set for an id that owns nothing, and an
// entry removed (its slot zeroed), each listed as it is, and as e2fsck warns of it.
TEST_F(ext4_usage, planted_differences_are_listed_exactly) {
    for (const std::string& clean : clean_images) {
        const std::string image = copy_of(clean, "planted");
        const quota_table before = parse_lq(debugfs("lq user", image));
        const quota_row& f0 = before.at(1000);
        const quota_row& f1 = before.at(1001);
        const quota_row& f2 = before.at(1002);
        const tool_result found = run_args({"-r", "-t", "user", "-c", "find 1002", image});
        unsigned slot[3] = {};
        const std::size_t at = found.out.find("Entry: block ");
        ASSERT_NE(at, std::string::npos) << found.out;
        ASSERT_EQ(std::sscanf(found.out.c_str() + at, "Entry: block %u slot %u byte %u", &slot[0],
                              &slot[1], &slot[2]),
                  3)
            << found.out;
        std::vector<std::string> args = {"-t", "user",
                                         "-c", "set 1000 curspace 12345",
                                         "-c", "set 1001 curinodes 77",
                                         "-c", "set 555555 curinodes 3"};
        for (unsigned b = 0; b < 72; b += 4) {
            args.push_back("-c");
            args.push_back("wl " + std::to_string(slot[0]) + " " + std::to_string(slot[2] + b) +
                           " 0");
        }
        args.push_back(image);
        ASSERT_EQ(run_args(args).status, 0);
        const std::string owners = std::to_string(before.size());
        const tool_result r = run_args({"-r", "-t", "user", "-c", "usage", image});
        EXPECT_EQ(r.out,
                  "id 1000: inodes " + std::to_string(f0.inodes) + " in the entry, " +
                      std::to_string(f0.inodes) + " in the filesystem; space 12345 in the entry, " +
                      std::to_string(f0.space) +
                      " in the filesystem\n"
                      "id 1001: inodes 77 in the entry, " +
                      std::to_string(f1.inodes) + " in the filesystem; space " +
                      std::to_string(f1.space) + " in the entry, " + std::to_string(f1.space) +
                      " in the filesystem\n"
                      "id 1002: no entry; the filesystem holds " +
                      std::to_string(f2.inodes) + " inodes, space " + std::to_string(f2.space) +
                      "\n"
                      "id 555555: the entry counts 3 inodes, space 0; the filesystem holds no "
                      "inode of it\n" +
                      owners + " owners in the filesystem, " + owners +
                      " entries: 2 with other usage, 1 owner without an entry, 1 with usage but "
                      "no inodes\n");
        EXPECT_EQ(r.status, 4);
        expect_agreement_with_e2fsck(image);
        const tool_result json = run_args({"-r", "-j", "-t", "user", "-c", "usage", image});
        const std::string n = std::to_string(before.size());
        EXPECT_EQ(
            json.out,
            "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n"
            "{\"command\":\"usage\",\"type\":\"usage_differs\",\"id\":1000,\"entry_inodes\":" +
                std::to_string(f0.inodes) + ",\"filesystem_inodes\":" + std::to_string(f0.inodes) +
                ",\"entry_space\":12345,\"filesystem_space\":" + std::to_string(f0.space) +
                "}\n"
                "{\"command\":\"usage\",\"type\":\"usage_differs\",\"id\":1001,\"entry_inodes\":77,"
                "\"filesystem_inodes\":" +
                std::to_string(f1.inodes) + ",\"entry_space\":" + std::to_string(f1.space) +
                ",\"filesystem_space\":" + std::to_string(f1.space) +
                "}\n"
                "{\"command\":\"usage\",\"type\":\"missing_entry\",\"id\":1002,"
                "\"filesystem_inodes\":" +
                std::to_string(f2.inodes) + ",\"filesystem_space\":" + std::to_string(f2.space) +
                "}\n"
                "{\"command\":\"usage\",\"type\":\"usage_without_inodes\",\"id\":555555,"
                "\"entry_inodes\":3,\"entry_space\":0}\n"
                "{\"command\":\"usage\",\"type\":\"summary\",\"owners\":" +
                n + ",\"entries\":" + n +
                ",\"differ\":2,\"missing\":1,\"without_inodes\":1,\"unreadable_blocks\":0}\n");
        EXPECT_EQ(json.status, 4);
        // A command file counts the differences as found faults too.
        write_file(dir->path("usage.script"), "usage\n");
        EXPECT_EQ(
            run_args({"-r", "-t", "user", "-f", dir->path("usage.script").string(), image}).status,
            4);
        // With the entry removed check finds faults, and leaves the usage to repair.
        const tool_result faulted = run_args({"-r", "-t", "user", "-c", "check", image});
        EXPECT_EQ(faulted.out.find("Warning: id "), std::string::npos) << faulted.out;
        EXPECT_EQ(faulted.status, 4);
        // Without faults, check ends with the same differences as warnings, few enough of each
        // kind to be listed one a line, and counts them; warnings alone leave the status 0.
        const std::string sets_only = copy_of(clean, "sets-only");
        ASSERT_EQ(run_args({"-t", "user", "-c", "set 1000 curspace 12345", "-c",
                            "set 1001 curinodes 77", "-c", "set 555555 curinodes 3", sets_only})
                      .status,
                  0);
        const tool_result checked = run_args({"-r", "-t", "user", "-c", "check", sets_only});
        const std::size_t seen = checked.out.find("Seen: ");
        ASSERT_NE(seen, std::string::npos) << checked.out;
        const std::vector<std::string> listed = lines_of(r.out);
        EXPECT_EQ(checked.out.substr(0, seen),
                  "Warning: " + listed[0] + "\nWarning: " + listed[1] + "\nWarning: " + listed[3] +
                      "\n");
        EXPECT_TRUE(checked.out.substr(seen).ends_with("; entries " + std::to_string(before.size() + 1) +
                                                       "\n0 faults, 3 warnings\n"))
            << checked.out;
        EXPECT_EQ(checked.status, 0);
        // The other types' files are as they were.
        for (const std::string type : {"group", "project"})
            EXPECT_EQ(run_args({"-r", "-t", type, "-c", "usage", image}).status, 0) << type;
    }
}

// mke2fs -O quota -d leaves every owner but root without an entry, and root's counts short.
TEST_F(ext4_usage, quota_made_before_the_files_were_copied_in_is_listed_as_e2fsck_lists_it) {
    for (unsigned block_size : {1024u, 4096u}) {
        const std::string image = dir->path("at-mke2fs" + std::to_string(block_size)).string();
        ASSERT_TRUE(make_image(block_size, image, true));
        const tool_result r = run_args({"-r", "-t", "user", "-c", "usage", image});
        EXPECT_NE(r.out.find("id 1000: no entry; the filesystem holds "), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("id 4294967294: no entry; the filesystem holds 1 inode, space "),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, 4);
        expect_agreement_with_e2fsck(image);
        // check folds the many owners without an entry into one warning; check all, and -j,
        // list each.
        const tool_result checked = run_args({"-r", "-t", "user", "-c", "check", image});
        const std::vector<std::string> usage_lines = lines_of(r.out);
        const std::size_t missing = usage_lines.size() - 2;  // less root's, and the counts
        ASSERT_GT(missing, 5u);
        const std::size_t seen = checked.out.find("Seen: ");
        ASSERT_NE(seen, std::string::npos) << checked.out;
        EXPECT_EQ(checked.out.substr(0, seen),
                  "Warning: " + usage_lines[0] + "\nWarning: " + std::to_string(missing) +
                      " owners of inodes have no entry (ids 1000 to 4294967294): the kernel "
                      "counts on from the wrong usage; usage lists each, and repair writes the "
                      "filesystem's\n");
        EXPECT_TRUE(checked.out.ends_with("\n0 faults, " + std::to_string(missing + 1) +
                                          " warnings\n"))
            << checked.out;
        const tool_result all = run_args({"-r", "-t", "user", "-c", "check all", image});
        std::string each;
        for (std::size_t line = 0; line + 1 < usage_lines.size(); ++line)
            each += "Warning: " + usage_lines[line] + "\n";
        EXPECT_EQ(all.out.substr(0, all.out.find("Seen: ")), each);
        const tool_result json = run_args({"-r", "-j", "-t", "user", "-c", "check", image});
        const tool_result usage_json = run_args({"-r", "-j", "-t", "user", "-c", "usage", image});
        std::string objects;
        for (const std::string& line : lines_of(usage_json.out))
            if (line.find("\"type\":\"summary\"") == std::string::npos &&
                line.find("\"format\"") == std::string::npos)
                objects += "{\"command\":\"check\"" +
                           line.substr(std::string("{\"command\":\"usage\"").size()) + "\n";
        EXPECT_NE(json.out.find(objects), std::string::npos) << json.out;
    }
}

// repair through -t writes the filesystem's usage: on quota files that mke2fs made before it
// copied the files in (every owner but the root missing, up to 4294967294), each type's
// repair adds every owner, after which e2fsck finds nothing wrong and usage lists nothing.
TEST_F(ext4_usage, repair_of_quota_made_before_the_files_were_copied_in_adds_every_owner) {
    for (unsigned block_size : {1024u, 4096u}) {
        const std::string image = dir->path("repair" + std::to_string(block_size)).string();
        ASSERT_TRUE(make_image(block_size, image, true));
        for (const std::string& type : quota_types) {
            SCOPED_TRACE(std::to_string(block_size) + " " + type);
            const tool_result before = run_args({"-r", "-j", "-t", type, "-c", "usage", image});
            const std::size_t missing = usage_in_e2fsck_words(before.out).warnings.size() - 1;
            const std::string backup = dir->path("backup-" + type).string();
            std::filesystem::remove(backup);
            const tool_result r = run_args({"-t", type, "-c", "repair " + backup, image});
            const std::size_t owners = missing + 1;
            const auto count = [](std::size_t n, const std::string& one, const std::string& many) {
                return std::to_string(n) + " " + (n == 1 ? one : many);
            };
            const std::size_t blocks_at = r.out.find(" written in ") + 12;
            const std::string blocks = r.out.substr(blocks_at, r.out.find(' ', blocks_at) - blocks_at);
            EXPECT_EQ(r.out, count(owners, "entry", "entries") + " written in " + blocks +
                                 " blocks, 0 left out; 0 salvaged from 0 blocks that the tree "
                                 "does not reach; usage from the filesystem: 1 entry with other "
                                 "usage set, " +
                                 std::to_string(missing) +
                                 " added for owners without an entry; the old bytes are in " +
                                 backup + "\n");
            EXPECT_EQ(r.status, 0);
            const tool_result after = run_args({"-r", "-t", type, "-c", "usage", image});
            EXPECT_EQ(after.out, count(owners, "owner", "owners") + " in the filesystem, " +
                                     count(owners, "entry", "entries") +
                                     ": 0 with other usage, 0 owners without an entry, "
                                     "0 with usage but no inodes\n");
            EXPECT_EQ(after.status, 0);
        }
        EXPECT_TRUE(sh_ok("e2fsck -fn " + image)) << image;
        expect_agreement_with_e2fsck(image);
    }
}

// Filesystems whose usage the count does not follow: usage refuses, and repair keeps each
// entry's own usage and says why.
TEST_F(ext4_usage, bigalloc_usage_is_not_counted) {
    const std::string image = dir->path("bigalloc").string();
    ASSERT_TRUE(make_image(4096, image, false, "-O bigalloc -C 16384 "));
    const std::string why =
        "the filesystem allocates in clusters (bigalloc), which this count does not follow";
    const tool_result usage = run_args({"-r", "-t", "user", "-c", "usage", image});
    EXPECT_EQ(usage.out, "Can't count the filesystem's usage: " + why + "\n");
    EXPECT_EQ(usage.status, 8);
    const std::string backup = dir->path("bigalloc-backup").string();
    const tool_result repair = run_args({"-t", "user", "-c", "repair " + backup, image});
    EXPECT_TRUE(repair.out.ends_with("; the old bytes are in " + backup +
                                     "\nThe entries keep their own usage: " + why + "\n"))
        << repair.out;
    EXPECT_EQ(repair.status, 0);
    // Under -j the reason is the repair object's usage_kept, and no usage was set.
    const std::string json_backup = dir->path("bigalloc-backup-json").string();
    const tool_result json = run_args({"-j", "-t", "user", "-c", "repair " + json_backup, image});
    EXPECT_TRUE(json.out.ends_with(",\"usage_kept\":\"" + why + "\"}\n")) << json.out;
    EXPECT_EQ(json.out.find("usage_set"), std::string::npos) << json.out;
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(sh_ok("e2fsck -fn " + image)) << image;
}

#endif  // TALLYPROBE_EXT4

TEST(ext4_usage_refusal, without_t_usage_says_it_needs_an_image) {
    scratch_dir dir;
    write_file(dir.path("q"), zeros(1024));
    const tool_result r = run_args({"-r", "-c", "usage 1", dir.path("q").string()});
    EXPECT_EQ(r.out, "usage needs an ext4 image: open it with -t TYPE\n");
    EXPECT_EQ(r.status, 8);
}

}  // namespace

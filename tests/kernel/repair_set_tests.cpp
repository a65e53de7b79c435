// The kernel judges repair and the entries that set adds. After a kernel churn, set adds
// entries through -t to one copy of each image and the kernel adds the same ids to the other:
// the quota files come out byte for byte the same, the kernel lists the added limits, and more
// churn leaves both clean. A word damaged in each quota file of a churned image makes the
// kernel fail to list it; repair through -t gives back every entry it listed before, and more
// churn leaves the files clean.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "kernel_case.hpp"

namespace fs = std::filesystem;
using namespace kernel_tier;

namespace {

// The bytes of the quota inode of `type`, as debugfs dumps them.
std::string quota_file_bytes(const work_dir& dir, const fs::path& image, const std::string& type) {
    const std::string out = dir.path("dumped-" + type).string();
    const std::string script = "rm -f '" + out + "'; " +
                               debugfs_on_quota_inode(image, type, "dump <$ino> " + out) +
                               " >/dev/null; cat '" + out + "'";
    return run_command({"sh", "-c", script}).out;
}

// Where two quota files first differ, by block and byte; "" when they are the same.
std::string first_difference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first difference at block " + std::to_string(at / 1024) + " byte " +
           std::to_string(at % 1024);
}

// Ids that the listing lacks, in an order that is not ascending (none near 4294967295, which
// is no id to the kernel: a listing asks for the id after the last), so that each insertion
// meets the tree as the earlier ones left it: ids far apart (new subtrees at every level),
// then a run of neighbours that fills data blocks.
std::vector<std::uint32_t> absent_ids(const quota_listing& listing) {
    std::vector<std::uint32_t> candidates = {
        4000000000u, 3000000000u, 16777216u * 77 + 5, 16777216u * 77 + 70000, 900001, 2, 1234567};
    for (std::uint32_t i = 0; i < 30; ++i) candidates.push_back(50000000u + 7 * i);
    std::vector<std::uint32_t> ids;
    std::set<std::uint32_t> seen;
    for (const std::uint32_t id : candidates)
        if (listing.count(id) == 0 && seen.insert(id).second) ids.push_back(id);
    return ids;
}

std::uint64_t limit_of(std::uint32_t id) { return 1000 + id % 977; }

// list_script's listing under sections of another name ("vda LABEL user", ...), so that a
// boot can list both before and after a churn.
std::string list_as(std::size_t disks, const std::string& label) {
    std::string s;
    for (std::size_t d = 0; d < disks; ++d) {
        const std::string disk = disk_name(d);
        s += "mount_quota " + disk + "\n";
        for (const auto& type : quota_types)
            s += "section " + section_name(d, label + " " + type) + "\nquota_guest list " + type +
                 " /dev/" + disk + "\n";
        s += "unmount " + disk + "\n";
    }
    return s;
}

guest_listing listed_as(const guest_run& run, std::size_t disk, const std::string& label,
                        const std::string& type) {
    return parse_guest_listing(run.section(section_name(disk, label + " " + type)));
}

// After a churn the kernel lists every entry of each file, and check and dump agree.
void expect_clean_after_churn(const guest_run& run, const std::vector<fs::path>& images) {
    for (std::size_t d = 0; d < images.size(); ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota after churn, " + std::to_string(block_sizes[d]) +
                         "-byte blocks");
            const auto after = listed(run, d, type);
            ASSERT_TRUE(after.complete) << after.trailer;
            expect_checks_clean(type, images[d], after.records.size());
            expect_dump_lists(type, images[d], after.records);
        }
}

}  // namespace

TEST(kernel_judges_set, added_entries_are_what_the_kernel_writes_for_the_same_ids) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const auto kernel_images = images_of_each_block_size(dir);
    const std::size_t n = kernel_images.size();
    const auto first = boot(dir, kernel_images, churn_script(n, 41, 2000) + list_script(n));
    ASSERT_TRUE(first.finished) << first.console;

    // The same churned image twice: the kernel adds the ids to one, set to the other.
    std::vector<fs::path> set_images;
    std::vector<std::map<std::string, std::vector<std::uint32_t>>> added(n);
    std::vector<std::map<std::string, quota_listing>> want(n);
    std::string script;
    for (std::size_t d = 0; d < n; ++d) {
        set_images.push_back(dir.path("set-" + std::to_string(d) + ".img"));
        fs::copy_file(kernel_images[d], set_images[d]);
        script += "mount_quota " + disk_name(d) + "\n";
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto kernel = listed(first, d, type);
            ASSERT_TRUE(kernel.complete) << kernel.trailer;
            want[d][type] = kernel.records;
            const auto ids = absent_ids(kernel.records);
            ASSERT_GE(ids.size(), 30u);
            std::string commands;
            for (const std::uint32_t id : ids) {
                commands += "set " + std::to_string(id) + " bhardlimit " +
                            std::to_string(limit_of(id)) + "\n";
                script += "quota_guest setlimits " + type + " /dev/" + disk_name(d) + " " +
                          std::to_string(id) + " " + std::to_string(limit_of(id)) + " 0 0 0\n";
                want[d][type][id].bhardlimit = limit_of(id);
            }
            const auto r = tallyprobe(type, set_images[d], commands, true);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const std::regex line(
                "> ID \\d+ bhardlimit: 0 -> \\d+ \\(block \\d+ byte \\d+\\) "
                "\\(new entry at block \\d+ slot \\d+\\)\n");
            EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), line),
                                    std::sregex_iterator()),
                      static_cast<std::ptrdiff_t>(ids.size()))
                << r.out;
            added[d][type] = ids;
        }
        script += "unmount " + disk_name(d) + "\n";
    }
    const auto second = boot(dir, kernel_images, script);
    ASSERT_TRUE(second.finished) << second.console;
    for (std::size_t d = 0; d < n; ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            EXPECT_EQ(first_difference(quota_file_bytes(dir, set_images[d], type),
                                       quota_file_bytes(dir, kernel_images[d], type)),
                      "");
        }

    // The kernel lists what set added; after more churn both copies still check clean.
    const auto third =
        boot(dir, set_images, list_as(n, "added") + churn_script(n, 51, 1000) + list_script(n));
    ASSERT_TRUE(third.finished) << third.console;
    for (std::size_t d = 0; d < n; ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto listing = listed_as(third, d, "added", type);
            ASSERT_TRUE(listing.complete) << listing.trailer;
            EXPECT_EQ(listing_difference(want[d][type], listing.records), "");
        }
    expect_clean_after_churn(third, set_images);
    const auto fourth = boot(dir, kernel_images, churn_script(n, 51, 1000) + list_script(n));
    ASSERT_TRUE(fourth.finished) << fourth.console;
    expect_clean_after_churn(fourth, kernel_images);
}

namespace {

// One id per type whose level 3 word can be damaged without losing its entry: its data
// block also holds an entry of another id, whose own words still reach the block. Returns
// the word's block and byte and the id, from find's lines.
struct damage_site {
    std::uint32_t id, block, byte;
};

std::optional<damage_site> find_damage_site(const std::string& type, const fs::path& image,
                                            const quota_listing& listing) {
    std::string commands;
    std::vector<std::uint32_t> ids;
    for (const auto& [id, record] : listing) {
        ids.push_back(id);
        commands += "find " + std::to_string(id) + "\n";
    }
    const auto r = tallyprobe(type, image, commands);
    const std::regex level_3("Level 3: block (\\d+) word (\\d+) -> block (\\d+)\n");
    std::map<std::uint32_t, std::vector<damage_site>> by_data_block;
    std::size_t next = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), level_3);
         it != std::sregex_iterator() && next < ids.size(); ++it, ++next) {
        const auto& m = *it;
        by_data_block[static_cast<std::uint32_t>(std::stoul(m[3].str()))].push_back(
            {ids[next], static_cast<std::uint32_t>(std::stoul(m[1].str())),
             static_cast<std::uint32_t>(4 * std::stoul(m[2].str()))});
    }
    for (const auto& [data, sites] : by_data_block)
        if (sites.size() >= 3) return sites[1];
    return std::nullopt;
}

}  // namespace

namespace {

// After repairs: e2fsck finds nothing wrong with the images, the kernel lists every entry of
// each file as it listed them `before`, and a churn (seed `seed`) leaves them clean.
void expect_repaired_images_list(const work_dir& dir, const std::vector<fs::path>& images,
                                 const std::vector<std::map<std::string, quota_listing>>& before,
                                 unsigned seed) {
    for (const auto& image : images) {
        const auto fsck = run_command(
            {"sh", "-c", "PATH=$PATH:/sbin:/usr/sbin; e2fsck -fn '" + image.string() + "'"});
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
    const std::size_t n = images.size();
    const auto second =
        boot(dir, images, list_as(n, "repaired") + churn_script(n, seed, 1000) + list_script(n));
    ASSERT_TRUE(second.finished) << second.console;
    for (std::size_t d = 0; d < n; ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto listing = listed_as(second, d, "repaired", type);
            ASSERT_TRUE(listing.complete) << listing.trailer;
            EXPECT_EQ(listing_difference(before[d].at(type), listing.records), "");
        }
    expect_clean_after_churn(second, images);
}

}  // namespace

TEST(kernel_judges_repair, repaired_files_list_what_the_kernel_listed_before_the_damage) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const auto images = images_of_each_block_size(dir);
    const std::size_t n = images.size();
    const auto first = boot(dir, images, churn_script(n, 61, 2000) + list_script(n));
    ASSERT_TRUE(first.finished) << first.console;

    std::vector<std::map<std::string, quota_listing>> before(n);
    for (std::size_t d = 0; d < n; ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto kernel = listed(first, d, type);
            ASSERT_TRUE(kernel.complete) << kernel.trailer;
            before[d][type] = kernel.records;
            // A level 3 word past the end of the file: the kernel's lookup of the id fails.
            const auto site = find_damage_site(type, images[d], kernel.records);
            ASSERT_TRUE(site) << "no data block holds three entries";
            const auto damaged = tallyprobe(type, images[d],
                                            "wl " + std::to_string(site->block) + " " +
                                                std::to_string(site->byte) + " 4000000000\ncheck\n",
                                            true);
            EXPECT_NE(damaged.out.find("Fault at block " + std::to_string(site->block) + " byte " +
                                       std::to_string(site->byte) + ":"),
                      std::string::npos)
                << damaged.out;
            const std::string backup =
                dir.path("backup-" + std::to_string(d) + "-" + type).string();
            const auto repaired = tallyprobe(type, images[d], "repair " + backup + "\n", true);
            EXPECT_EQ(repaired.status, 0) << repaired.err;
            const std::regex last("Ready to serve\\.\n> " + std::to_string(kernel.records.size()) +
                                  " entries written in \\d+ blocks, 0 left out; \\d+ salvaged "
                                  "from \\d+ blocks? that the tree does not reach; the old "
                                  "bytes are in " +
                                  backup + "\n> ");
            EXPECT_TRUE(std::regex_match(repaired.out, last)) << repaired.out;
            expect_checks_clean(type, images[d], kernel.records.size());
        }
    expect_repaired_images_list(dir, images, before, 71);
}

namespace {


}  // namespace

// The size field of each quota inode of a churned image cut to half, its blocks still mapped:
// check warns of them and faults "Blocks", which reaches past the size, and the kernel refuses
// to mount the image; repair backs up every mapped block and writes the file whole with its
// size, e2fsck finds nothing wrong, and the kernel mounts the image and lists every id as it
// did before the cut.
TEST(kernel_judges_repair, cut_size_repaired_lists_what_the_kernel_listed_before) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const auto images = images_of_each_block_size(dir);
    const std::size_t n = images.size();
    const auto first = boot(dir, images, churn_script(n, 81, 2000) + list_script(n));
    ASSERT_TRUE(first.finished) << first.console;

    std::vector<std::map<std::string, quota_listing>> before(n);
    std::vector<std::map<std::string, std::string>> sound_files(n);
    std::string try_mounts;
    for (std::size_t d = 0; d < n; ++d) {
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto kernel = listed(first, d, type);
            ASSERT_TRUE(kernel.complete) << kernel.trailer;
            before[d][type] = kernel.records;
            const std::string sound = quota_file_bytes(dir, images[d], type);
            sound_files[d][type] = sound;
            ASSERT_EQ(quota_inode_size(images[d], type), sound.size());
            ASSERT_GE(sound.size(), 8u * block_sizes[d]) << "too small a file to cut";
            const std::uint64_t cut = sound.size() / 2;
            cut_quota_inode_size(images[d], type, cut);
            ASSERT_EQ(quota_file_bytes(dir, images[d], type), sound.substr(0, cut));

            const auto checked = tallyprobe(type, images[d], "check\n");
            const std::regex findings(
                "Ready to serve\\.\n> Warning at block 0 byte 0: the quota inode maps \\d+ "
                "blocks past its size of " + std::to_string(cut) +
                " bytes [^\n]*\nFault at block 0 byte 0: Blocks " +
                std::to_string(sound.size() / 1024) +
                " reaches past the quota inode's size of " + std::to_string(cut) +
                " bytes[^\n]*\nSeen: [^\n]*entries " + std::to_string(kernel.records.size()) +
                "\n1 fault, 1 warning\n> ");
            EXPECT_TRUE(std::regex_match(checked.out, findings)) << checked.out;
        }
        try_mounts += "section " + section_name(d, "cut") + "\nmount_quota " + disk_name(d) +
                      " && unmount " + disk_name(d) + "\n";
    }
    // On copies: a refused mount leaves the journal to recover, which the images must not.
    std::vector<fs::path> copies;
    for (std::size_t d = 0; d < n; ++d) {
        copies.push_back(dir.path("cut-" + std::to_string(d) + ".img"));
        fs::copy_file(images[d], copies[d]);
    }
    const auto refused = boot(dir, copies, try_mounts);
    ASSERT_TRUE(refused.finished) << refused.console;
    EXPECT_NE(refused.kernel_log.find("Number of blocks too big for quota file size"),
              std::string::npos)
        << refused.kernel_log;
    for (std::size_t d = 0; d < n; ++d)
        EXPECT_NE(refused.section(section_name(d, "cut")).find("init: mount " + disk_name(d) +
                                                               " failed"),
                  std::string::npos)
            << refused.console;

    for (std::size_t d = 0; d < n; ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const std::string& sound = sound_files[d][type];
            const std::size_t entries = before[d][type].size();
            const std::string backup =
                dir.path("backup-" + std::to_string(d) + "-" + type).string();
            const auto repaired = tallyprobe(type, images[d], "repair " + backup + "\n", true);
            EXPECT_EQ(repaired.status, 0) << repaired.err;
            const std::regex last("Ready to serve\\.\n> " + std::to_string(entries) +
                                  " entries written in \\d+ blocks, 0 left out; 0 salvaged "
                                  "from \\d+ blocks? that the tree does not reach; the old "
                                  "bytes are in " +
                                  backup + "\n> ");
            EXPECT_TRUE(std::regex_match(repaired.out, last)) << repaired.out;
            // Every mapped block: the file's bytes, then the last block's rest.
            const std::size_t unit = block_sizes[d];
            std::ifstream backup_file(backup, std::ios::binary);
            const std::string backed_up{std::istreambuf_iterator<char>(backup_file),
                                        std::istreambuf_iterator<char>()};
            EXPECT_EQ(backed_up.size(), (sound.size() + unit - 1) / unit * unit);
            EXPECT_TRUE(backed_up.substr(0, sound.size()) == sound);
            expect_checks_clean(type, images[d], entries);
        }
    expect_repaired_images_list(dir, images, before, 91);
}

// The header's version flipped to 0 in each quota file of a churned image: check puts the
// one fault at byte 4, repair with nothing typed takes the version from the entries (what it
// writes is a rebuilt file, not the churned layout), and the kernel then lists every entry
// that it listed before.
TEST(kernel_judges_repair, version_flip_repaired_from_the_entries) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const auto images = images_of_each_block_size(dir);
    const std::size_t n = images.size();
    const auto first = boot(dir, images, churn_script(n, 81, 1000) + list_script(n));
    ASSERT_TRUE(first.finished) << first.console;

    std::vector<std::map<std::string, quota_listing>> before(n);
    for (std::size_t d = 0; d < n; ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto kernel = listed(first, d, type);
            ASSERT_TRUE(kernel.complete) << kernel.trailer;
            before[d][type] = kernel.records;
            const auto flipped = tallyprobe(type, images[d], "wl 0 4 0\ncheck\n", true);
            EXPECT_NE(flipped.out.find("> Fault at block 0 byte 4: version 0, but the data "
                                       "blocks hold version 1 entries ("),
                      std::string::npos)
                << flipped.out;
            EXPECT_NE(flipped.out.find("; mend: wl 0 4 1\nSeen: "), std::string::npos)
                << flipped.out;
            EXPECT_NE(flipped.out.find("\n1 fault, 0 warnings\n"), std::string::npos)
                << flipped.out;
            const std::string backup =
                dir.path("flip-backup-" + std::to_string(d) + "-" + type).string();
            const auto repaired = tallyprobe(type, images[d], "repair " + backup + "\n", true);
            EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
            EXPECT_NE(repaired.out.find("> " + std::to_string(kernel.records.size()) +
                                        " entries written in "),
                      std::string::npos)
                << repaired.out;
            expect_checks_clean(type, images[d], kernel.records.size());
        }
    for (const auto& image : images) {
        const auto fsck = run_command(
            {"sh", "-c", "PATH=$PATH:/sbin:/usr/sbin; e2fsck -fn '" + image.string() + "'"});
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
    const auto second = boot(dir, images, list_as(n, "repaired"));
    ASSERT_TRUE(second.finished) << second.console;
    for (std::size_t d = 0; d < n; ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto listing = listed_as(second, d, "repaired", type);
            ASSERT_TRUE(listing.complete) << listing.trailer;
            EXPECT_EQ(listing_difference(before[d][type], listing.records), "");
        }
}

namespace {

constexpr std::size_t quota_block = 1024, data_head = 16, entry_size = 72;

// The slots of each data block that dump lists: block -> (slot -> id).
std::map<std::uint32_t, std::map<std::size_t, std::uint32_t>> entries_by_block(
    const std::string& type, const fs::path& image) {
    const auto r = tallyprobe(type, image, "dump\n");
    static const std::regex entry(R"((?:^|\n)(?:> )*block (\d+) slot (\d+): ID: (\d+) )");
    std::map<std::uint32_t, std::map<std::size_t, std::uint32_t>> blocks;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), entry);
         it != std::sregex_iterator(); ++it)
        blocks[static_cast<std::uint32_t>(std::stoul((*it)[1].str()))]
              [std::stoul((*it)[2].str())] = static_cast<std::uint32_t>(std::stoul((*it)[3].str()));
    return blocks;
}

std::uint64_t load_le(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// What the kernel lists of an id whose entry was lost and that repair wrote again: its usage
// alone (none, when it owns nothing: it is not listed).
void lose_limits(quota_listing& listing, std::uint32_t id) {
    const auto at = listing.find(id);
    if (at == listing.end()) return;
    quota_record& r = at->second;
    r = quota_record{.curspace = r.curspace, .curinodes = r.curinodes};
    if (r.curspace == 0 && r.curinodes == 0) listing.erase(at);
}

}  // namespace

// Entries lost in each quota file of a churned image, as a crash leaves them: a data block
// zeroed (user and project), a torn write (group: the second half of a data block holds the
// next data block's). repair through -t writes each lost id that owns files again with the
// usage that e2fsck computes and no limits, and keeps every other entry's limits and times:
// e2fsck finds nothing wrong, the kernel lists what it listed before the damage less the lost
// limits, and more churn leaves the files clean.
TEST(kernel_judges_repair, lost_entries_come_back_with_the_filesystems_usage) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const auto images = images_of_each_block_size(dir);
    const std::size_t n = images.size();
    const auto first = boot(dir, images, churn_script(n, 101, 2000) + list_script(n));
    ASSERT_TRUE(first.finished) << first.console;

    std::vector<std::map<std::string, quota_listing>> want(n);
    for (std::size_t d = 0; d < n; ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto kernel = listed(first, d, type);
            ASSERT_TRUE(kernel.complete) << kernel.trailer;
            quota_listing& expected = want[d][type] = kernel.records;
            const bool torn = type == "group";
            // The first block of most entries, and for a tear the data block after it.
            const auto blocks = entries_by_block(type, images[d]);
            ASSERT_GE(blocks.size(), 2u);
            auto damaged_block = blocks.begin();
            for (auto b = blocks.begin(); b != blocks.end(); ++b)
                if (b->second.size() > damaged_block->second.size()) damaged_block = b;
            auto next = std::next(damaged_block);
            if (next == blocks.end()) next = blocks.begin();
            const std::uint32_t block = damaged_block->first;
            std::string bytes = quota_file_bytes(dir, images[d], type);
            ASSERT_GE(bytes.size(), (std::max(block, next->first) + 1) * quota_block);
            std::size_t lost = 0;
            if (torn) {
                const std::size_t half = quota_block / 2;
                bytes.replace(block * quota_block + half, half, bytes,
                              next->first * quota_block + half, half);
                for (const auto& [slot, id] : damaged_block->second) {
                    const std::size_t at = block * quota_block + data_head + slot * entry_size;
                    if (at + entry_size <= block * quota_block + half) continue;
                    if (at < block * quota_block + half) {
                        // Torn across the half: its last time field is the other block's.
                        const auto record = expected.find(id);
                        ASSERT_NE(record, expected.end());
                        record->second.itime = load_le(bytes, at + 64, 8);
                        continue;
                    }
                    lose_limits(expected, id);
                    ++lost;
                }
            } else {
                bytes.replace(block * quota_block, quota_block, quota_block, '\0');
                for (const auto& [slot, id] : damaged_block->second) lose_limits(expected, id);
                lost = damaged_block->second.size();
            }
            ASSERT_GE(lost, 3u);
            const fs::path damaged = dir.path("damaged-" + std::to_string(d) + "-" + type);
            {
                std::ofstream out(damaged, std::ios::binary);
                out << bytes;
            }
            ASSERT_EQ(tallyprobe(type, images[d], "restore " + damaged.string() + "\n", true).status,
                      0);
            const std::string backup =
                dir.path("lost-backup-" + std::to_string(d) + "-" + type).string();
            const auto repaired = tallyprobe(type, images[d], "repair " + backup + "\n", true);
            EXPECT_EQ(repaired.status, 0) << repaired.err;
            const std::regex summary(
                "\n\\d+ entries written in \\d+ blocks, \\d+ left out; \\d+ salvaged from \\d+ "
                "blocks? that the tree does not reach; usage from the filesystem: 0 entries with "
                "other usage set, \\d+ added for owners without an entry; the old bytes are in " +
                backup + "\n");
            EXPECT_TRUE(std::regex_search(repaired.out, summary)) << repaired.out;
            expect_checks_clean(type, images[d], expected.size());
        }
    expect_repaired_images_list(dir, images, want, 111);
}

// The kernel and tallyprobe read each other's files: Debian's kernel, booted under qemu,
// writes quota files under churn and tallyprobe must read them as the kernel lists them;
// tallyprobe writes limits and the kernel must return them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "kernel_case.hpp"

namespace fs = std::filesystem;
using namespace kernel_tier;

namespace {

// The number after `label` in pi's output, which prints it in hexadecimal.
std::uint64_t pi_hex(const std::string& out, const std::string& label) {
    const std::regex line("(^|\n)(> )?" + label + ": ([0-9a-f]+)\n");
    std::smatch m;
    if (!std::regex_search(out, m, line)) return 0;
    return std::stoull(m[3].str(), nullptr, 16);
}

}  // namespace

TEST(kernel_written_files, check_clean_and_dump_lists_every_entry_the_kernel_lists) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const auto images = images_of_each_block_size(dir);
    const auto run =
        boot(dir, images, churn_script(images.size(), 1, 5000) + list_script(images.size()));
    ASSERT_TRUE(run.finished) << run.console;
    for (std::size_t d = 0; d < images.size(); ++d) {
        ASSERT_TRUE(run.section(section_name(d, "churn")).starts_with("churn: 5000 files"))
            << run.section(section_name(d, "churn"));
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto kernel = listed(run, d, type);
            ASSERT_TRUE(kernel.complete) << kernel.trailer;
            ASSERT_GE(kernel.records.size(), 2000u);  // dense and sparse ids, after deletions
            // The deletions left the kernel's own free-block and free-entry lists behind.
            const auto info = tallyprobe(type, images[d], "pi\n");
            EXPECT_NE(pi_hex(info.out, "Free block"), 0u) << info.out;
            EXPECT_NE(pi_hex(info.out, "Free entry"), 0u) << info.out;
            expect_checks_clean(type, images[d], kernel.records.size());
            expect_dump_lists(type, images[d], kernel.records);
        }
    }
}

namespace {

// `set ID FIELD VALUE` through -t, which must answer with the old and the new value.
void set_through_t(const std::string& type, const fs::path& image, std::uint32_t id,
                   const std::string& name, std::uint64_t old_value, std::uint64_t new_value) {
    const std::string command =
        "set " + std::to_string(id) + " " + name + " " + std::to_string(new_value) + "\n";
    const auto r = tallyprobe(type, image, command, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::regex answer("Ready to serve\\.\n> ID " + std::to_string(id) + " " + name + ": " +
                            std::to_string(old_value) + " -> " + std::to_string(new_value) +
                            " \\(block \\d+ byte \\d+\\)\n> ");
    EXPECT_TRUE(std::regex_match(r.out, answer)) << command << r.out;
}

// One id of every eighth of the listing, from the first to the last, each for one field: so
// every field is changed on each type, at ids far apart in the tree.
std::vector<std::uint32_t> spread_ids(const quota_listing& listing) {
    std::vector<std::uint32_t> all, picked;
    for (const auto& [id, rec] : listing) all.push_back(id);
    const std::size_t n = field_names.size();
    for (std::size_t k = 0; k < n && all.size() >= n; ++k)
        picked.push_back(all[k * (all.size() - 1) / (n - 1)]);
    return picked;
}

}  // namespace

TEST(kernel_reads_tallyprobe, limits_set_through_t_are_what_the_kernel_returns) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const auto images = images_of_each_block_size(dir);
    const auto first =
        boot(dir, images, churn_script(images.size(), 11, 3000) + list_script(images.size()));
    ASSERT_TRUE(first.finished) << first.console;

    // Every field of eight ids per type and image, through set; the rest stays as listed.
    std::vector<std::map<std::string, quota_listing>> expected(images.size());
    std::vector<std::map<std::string, std::vector<std::uint32_t>>> changed(images.size());
    for (std::size_t d = 0; d < images.size(); ++d) {
        for (std::size_t t = 0; t < quota_types.size(); ++t) {
            const std::string& type = quota_types[t];
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto kernel = listed(first, d, type);
            ASSERT_TRUE(kernel.complete) << kernel.trailer;
            quota_listing& want = expected[d][type] = kernel.records;
            const auto ids = spread_ids(want);
            ASSERT_EQ(ids.size(), field_names.size());
            for (std::size_t k = 0; k < ids.size(); ++k) {
                const std::size_t f = (k + t) % field_names.size();
                std::uint64_t& value = field(want[ids[k]], f);
                const std::uint64_t old_value = value;
                value = old_value + 1000000007u + 1000u * k;
                set_through_t(type, images[d], ids[k], field_names[f], old_value, value);
            }
            changed[d][type] = ids;
        }
    }

    // After a mount the kernel returns them; then more churn, and the files still check clean.
    std::string script;
    for (std::size_t d = 0; d < images.size(); ++d) {
        const std::string disk = disk_name(d);
        script += "mount_quota " + disk + "\n";
        for (const auto& type : quota_types) {
            script += "section " + section_name(d, "get " + type) + "\nquota_guest get " + type +
                      " /dev/" + disk;
            for (const auto id : changed[d][type]) script += " " + std::to_string(id);
            script += "\nsection " + section_name(d, "before " + type) + "\nquota_guest list " +
                      type + " /dev/" + disk + "\n";
        }
        script += "unmount " + disk + "\n";
    }
    script += churn_script(images.size(), 21, 1500) + list_script(images.size());
    const auto second = boot(dir, images, script);
    ASSERT_TRUE(second.finished) << second.console;
    for (std::size_t d = 0; d < images.size(); ++d) {
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto answers =
                parse_guest_answers(second.section(section_name(d, "get " + type)));
            for (const auto id : changed[d][type]) {
                const auto it = answers.find(id);
                ASSERT_NE(it, answers.end()) << "no answer for id " << id;
                ASSERT_TRUE(it->second.record) << id << ": " << it->second.error;
                EXPECT_EQ(listing_difference({{id, expected[d][type].at(id)}},
                                             {{id, *it->second.record}}),
                          "");
            }
            const auto before =
                parse_guest_listing(second.section(section_name(d, "before " + type)));
            ASSERT_TRUE(before.complete) << before.trailer;
            EXPECT_EQ(listing_difference(expected[d][type], before.records), "");

            const auto after = listed(second, d, type);
            ASSERT_TRUE(after.complete) << after.trailer;
            // The two ids whose usage set changed are counted on from it: check warns of both.
            expect_checks_clean(type, images[d], after.records.size(), 2);
            expect_dump_lists(type, images[d], after.records);
        }
    }
}

// merge-limits from an export under -t gives every id of the kernel's own files its limits,
// and 40 ids more their entries; after a mount the kernel lists exactly those limits, with the
// usage that it counted.
TEST(kernel_reads_tallyprobe, merged_limits_are_what_the_kernel_lists) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const auto images = images_of_each_block_size(dir);
    const auto first =
        boot(dir, images, churn_script(images.size(), 31, 2000) + list_script(images.size()));
    ASSERT_TRUE(first.finished) << first.console;
    std::vector<std::map<std::string, quota_listing>> expected(images.size());
    for (std::size_t d = 0; d < images.size(); ++d) {
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto kernel = listed(first, d, type);
            ASSERT_TRUE(kernel.complete) << kernel.trailer;
            quota_listing& want = expected[d][type] = kernel.records;
            std::string text =
                "id\tbsoftlimit\tbhardlimit\tisoftlimit\tihardlimit\tcurspace\tcurinodes\tbtime\t"
                "itime\n";
            auto give = [&](std::uint32_t id, quota_record& r) {
                r.bsoftlimit = r.curspace / 1024 + 100 + id % 97;
                r.bhardlimit = r.bsoftlimit * 2;
                r.isoftlimit = r.curinodes + 10 + id % 13;
                r.ihardlimit = r.isoftlimit + 5;
                text += std::to_string(id) + "\t" + std::to_string(r.bsoftlimit) + "\t" +
                        std::to_string(r.bhardlimit) + "\t" + std::to_string(r.isoftlimit) +
                        "\t" + std::to_string(r.ihardlimit) + "\t0\t0\t0\t0\n";
            };
            for (auto& [id, r] : want) give(id, r);
            for (std::uint32_t k = 0; k < 40; ++k) {
                const std::uint32_t id = 3000000000u + k * 7919;
                if (want.count(id) == 0) give(id, want[id]);
            }
            const fs::path from = dir.path(type + std::to_string(d) + ".tsv");
            std::ofstream(from) << text;
            const auto r = tallyprobe(type, images[d], "merge-limits " + from.string() + "\n", true);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(" changed, "), std::string::npos) << r.out;
            expect_checks_clean(type, images[d], want.size());
        }
    }
    const auto second = boot(dir, images, list_script(images.size()));
    ASSERT_TRUE(second.finished) << second.console;
    for (std::size_t d = 0; d < images.size(); ++d)
        for (const auto& type : quota_types) {
            SCOPED_TRACE(type + " quota, " + std::to_string(block_sizes[d]) + "-byte blocks");
            const auto kernel = listed(second, d, type);
            ASSERT_TRUE(kernel.complete) << kernel.trailer;
            EXPECT_EQ(listing_difference(expected[d][type], kernel.records), "");
        }
}

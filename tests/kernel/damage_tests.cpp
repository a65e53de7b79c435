// check's predictions about damage against what the kernel does with the same file: the
// ids whose lookups fail, the mounts it refuses, the entries it cannot add.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "kernel_case.hpp"

namespace fs = std::filesystem;
using namespace kernel_tier;

namespace {

// The ids around X = 0x02030405 at each level of the tree: a word at level L on X's path
// leads to the ids from `first` to `last`, and the file holds those and their neighbours.
constexpr std::uint32_t damaged_path_id = 0x02030405;
struct id_range {
    std::uint32_t first, last;
};
id_range range_at_level(int level) {
    const std::uint64_t span = std::uint64_t{1} << (8 * (3 - level));
    const auto first = static_cast<std::uint32_t>(damaged_path_id & ~(span - 1));
    return {first, static_cast<std::uint32_t>(first + span - 1)};
}

std::vector<std::uint32_t> ids_around_each_level() {
    std::vector<std::uint32_t> ids;
    for (int level = 0; level < 4; ++level) {
        const auto r = range_at_level(level);
        for (const std::uint32_t id : {r.first - 1, r.first, r.last, r.last + 1})
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

// A guest script that gives each id a file and distinct limits, then lists the user quota.
std::string owners_script(const std::vector<std::uint32_t>& ids) {
    std::string s = "mount_quota vda\nquota_guest own user /mnt/vda";
    for (const auto id : ids) s += " " + std::to_string(id);
    s += "\n";
    for (std::size_t k = 0; k < ids.size(); ++k)
        s += "quota_guest setlimits user /dev/vda " + std::to_string(ids[k]) + " " +
             std::to_string(100 + k) + " " + std::to_string(50 + k) + " " + std::to_string(10 + k) +
             " " + std::to_string(5 + k) + "\n";
    return s + "unmount vda\n" + list_script(1);
}

std::uint32_t number(const std::ssub_match& m) {
    return static_cast<std::uint32_t>(std::stoul(m.str()));
}

// The step of find's path to `id` at `level`: the block and word it reads, and the block
// that the word names.
struct path_step {
    std::uint32_t block, word, target;
};
std::optional<path_step> path_word(const fs::path& image, std::uint32_t id, int level) {
    const auto r = tallyprobe("user", image, "find " + std::to_string(id) + "\n");
    const std::regex step("Level " + std::to_string(level) +
                          ": block (\\d+) word (\\d+) -> block (\\d+)\n");
    std::smatch m;
    if (!std::regex_search(r.out, m, step)) return std::nullopt;
    return path_step{number(m[1]), number(m[2]), number(m[3])};
}

// A data block that holds entries, but none of X (0 if there is none).
std::uint32_t data_block_without_x(const fs::path& image) {
    const auto x = path_word(image, damaged_path_id, 3);
    const std::string out = tallyprobe("user", image, "dump\n").out;
    static const std::regex slot("block (\\d+) slot \\d+: ");
    for (std::sregex_iterator it(out.begin(), out.end(), slot), end; it != end; ++it)
        if (x && number((*it)[1]) != x->target) return number((*it)[1]);
    return 0;
}

struct damage_kind {
    std::string name;
    int first_level;  // the kind applies to words of this level and below
    // The value written over `word` of X's path in `image`.
    std::uint32_t (*value)(const fs::path& image, const path_step& word);
    std::string kernel_error;  // what Q_GETQUOTA gives for the ids below the word
};
const std::vector<damage_kind> damage_kinds = {
    {"past Blocks", 0,
     [](const fs::path& image, const path_step&) { return blocks_of(image) + 100; },
     "117 Structure needs cleaning"},
    // The word names its own block: a loop of one.
    {"loop", 0, [](const fs::path&, const path_step& word) { return word.block; },
     "5 Input/output error"},
    // A level 3 word naming another data block ("referenced but not present"), or a tree
    // block of another path (id 0's level 2 block).
    {"another data block", 3,
     [](const fs::path& image, const path_step&) { return data_block_without_x(image); },
     "5 Input/output error"},
    {"a tree block", 3,
     [](const fs::path& image, const path_step&) {
         const auto step = path_word(image, 0, 2);
         return step ? step->block : 0;
     },
     "5 Input/output error"},
};

// The ids that check's fault at `block` byte `byte` (word `word` naming `value`) says a
// lookup fails for, or nothing when check reports no such fault.
std::optional<id_range> predicted_failures(const fs::path& image, std::uint32_t block,
                                           std::uint32_t word, std::uint32_t value,
                                           std::string& report) {
    report = tallyprobe("user", image, "check\n").out;
    // "word W names block V" or, for a level 3 word, "word W names data block V".
    const std::string at = "Fault at block " + std::to_string(block) + " byte " +
                           std::to_string(4 * word) + ": word " + std::to_string(word) + " names ";
    auto start = report.find(at + "block " + std::to_string(value));
    if (start == std::string::npos) start = report.find(at + "data block " + std::to_string(value));
    if (start == std::string::npos) return std::nullopt;
    const std::string line = report.substr(start, report.find('\n', start) - start);
    static const std::regex prediction(
        "looking up (?:any id from (\\d+) to (\\d+)|id (\\d+)) fails");
    std::smatch m;
    if (!std::regex_search(line, m, prediction)) return std::nullopt;
    if (m[3].matched) return id_range{number(m[3]), number(m[3])};
    return id_range{number(m[1]), number(m[2])};
}

// A copy of the image with one damaged word, and what check predicts for it.
struct damaged_image {
    std::string what;
    fs::path image;
    id_range predicted;
    std::string kernel_error;
    std::string words;  // the quota file's blocks before the boot
};

}  // namespace

TEST(kernel_confirms_check, ids_that_check_says_fail_are_those_the_kernel_refuses) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const fs::path image = make_quota_image(dir, "ids.img", 1024);
    const auto ids = ids_around_each_level();
    const auto first = boot(dir, {image}, owners_script(ids));
    ASSERT_TRUE(first.finished) << first.console;
    const auto kernel = listed(first, 0, "user");
    ASSERT_TRUE(kernel.complete) << kernel.trailer;
    for (const auto id : ids) ASSERT_TRUE(kernel.records.count(id)) << "no entry for id " << id;

    // Each kind of damage at each level of X's path, each in a copy of its own; check names
    // the ids below the word.
    std::vector<damaged_image> cases;
    for (const auto& kind : damage_kinds) {
        for (int level = kind.first_level; level < 4; ++level) {
            damaged_image c{kind.name + " at level " + std::to_string(level),
                            dir.path("damaged-" + std::to_string(cases.size()) + ".img"),
                            {},
                            kind.kernel_error,
                            {}};
            SCOPED_TRACE(c.what);
            fs::copy_file(image, c.image);
            const auto word = path_word(c.image, damaged_path_id, level);
            ASSERT_TRUE(word);
            const std::uint32_t block = word->block, index = word->word;
            const std::uint32_t value = kind.value(c.image, *word);
            ASSERT_NE(value, 0u);
            const auto w =
                tallyprobe("user", c.image,
                           "wl " + std::to_string(block) + " " + std::to_string(4 * index) + " " +
                               std::to_string(value) + "\n",
                           true);
            ASSERT_EQ(w.status, 0) << w.err;
            ASSERT_EQ(w.out, "Ready to serve.\n> > ");
            std::string report;
            const auto predicted = predicted_failures(c.image, block, index, value, report);
            ASSERT_TRUE(predicted) << report;
            EXPECT_EQ(predicted->first, range_at_level(level).first) << report;
            EXPECT_EQ(predicted->last, range_at_level(level).last) << report;
            c.predicted = *predicted;
            c.words = quota_file_words(c.image, blocks_of(c.image));
            cases.push_back(c);
        }
    }

    // All copies in one boot: the first and last predicted id fail (and X), their neighbours
    // outside the range read as they were listed.
    std::vector<fs::path> disks;
    std::string lookups;
    for (std::size_t d = 0; d < cases.size(); ++d) {
        disks.push_back(cases[d].image);
        const auto& r = cases[d].predicted;
        lookups += "mount_quota " + disk_name(d) + "\nsection " + section_name(d, "get") +
                   "\nquota_guest get user /dev/" + disk_name(d);
        for (const std::uint32_t id : {r.first - 1, r.first, r.last, r.last + 1, damaged_path_id})
            lookups += " " + std::to_string(id);
        // A file given to the first id fails too: the kernel can't look it up to charge or
        // add it.
        lookups += "\nsection " + section_name(d, "own") + "\nquota_guest own user /mnt/" +
                   disk_name(d) + " " + std::to_string(r.first);
        lookups += "\nunmount " + disk_name(d) + "\n";
    }
    const auto second = boot(dir, disks, lookups);
    ASSERT_TRUE(second.finished) << second.console;
    for (std::size_t d = 0; d < cases.size(); ++d) {
        SCOPED_TRACE(cases[d].what);
        const auto answers = parse_guest_answers(second.section(section_name(d, "get")));
        const auto& r = cases[d].predicted;
        for (const std::uint32_t id : {r.first - 1, r.last + 1}) {
            ASSERT_TRUE(answers.count(id) && answers.at(id).record)
                << id << " fails: " << (answers.count(id) ? answers.at(id).error : "no answer");
            EXPECT_EQ(
                listing_difference({{id, kernel.records.at(id)}}, {{id, *answers.at(id).record}}),
                "");
        }
        for (const std::uint32_t id : {r.first, r.last, damaged_path_id}) {
            ASSERT_TRUE(answers.count(id)) << "no answer for " << id;
            EXPECT_FALSE(answers.at(id).record) << id << " did not fail";
            EXPECT_EQ(answers.at(id).error, cases[d].kernel_error) << id;
        }
        EXPECT_EQ(second.section(section_name(d, "own")),
                  std::to_string(r.first) + " error " + cases[d].kernel_error + "\n");
        // Nor does the kernel write anything of the file, over tree words or elsewhere.
        EXPECT_EQ(quota_file_words(cases[d].image, blocks_of(cases[d].image)), cases[d].words);
    }
}

namespace {

// A header or base information field overwritten with a value that check says quota on
// refuses; ext4 turns quota on at mount, so the kernel then refuses the mount.
struct header_damage {
    std::string what;
    std::uint32_t byte;   // in block 0
    std::uint32_t value;  // 0: "Blocks" + 1, past the file's end
    std::string mount_error;
};
const std::vector<header_damage> header_damages = {
    {"magic", 0, 0xd9c01f10, "Invalid argument"},
    {"version", 4, 2, "Invalid argument"},
    {"Blocks past the file", 20, 0, "Structure needs cleaning"},
    {"first free block at the root", 24, 1, "Structure needs cleaning"},
    {"first free entry at the root", 28, 1, "Structure needs cleaning"},
};

}  // namespace

TEST(kernel_confirms_check, a_header_that_check_says_quota_on_refuses_fails_the_mount) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const fs::path image = make_quota_image(dir, "clean.img", 1024);
    std::vector<fs::path> disks = {image};  // vda stays clean and mounts
    for (const auto& damage : header_damages) {
        SCOPED_TRACE(damage.what);
        const fs::path copy = dir.path("header-" + std::to_string(disks.size()) + ".img");
        fs::copy_file(image, copy);
        const std::uint32_t value = damage.value ? damage.value : blocks_of(copy) + 1;
        const auto w = tallyprobe(
            "user", copy,
            "wl 0 " + std::to_string(damage.byte) + " " + std::to_string(value) + "\ncheck 1\n",
            true);
        ASSERT_EQ(w.status, 0) << w.err;
        const std::regex refused("\n(> )*Fault at block 0 byte " + std::to_string(damage.byte) +
                                 ": [^\n]*: quota on refuses the file(; mend: [^\n]*)?\n");
        EXPECT_TRUE(std::regex_search(w.out, refused)) << w.out;
        disks.push_back(copy);
    }
    std::string script;
    for (std::size_t d = 0; d < disks.size(); ++d)
        script += "section " + section_name(d, "mount") + "\nmount_quota " + disk_name(d) +
                  " && unmount " + disk_name(d) + " && echo mounted\n";
    const auto run = boot(dir, disks, script);
    ASSERT_TRUE(run.finished) << run.console;
    EXPECT_EQ(run.section(section_name(0, "mount")), "mounted\n");
    for (std::size_t d = 1; d < disks.size(); ++d) {
        SCOPED_TRACE(header_damages[d - 1].what);
        const std::string disk = disk_name(d);
        EXPECT_EQ(run.section(section_name(d, "mount")),
                  "mount: mounting /dev/" + disk + " on /mnt/" + disk + " failed: " +
                      header_damages[d - 1].mount_error + "\ninit: mount " + disk + " failed\n")
            << run.kernel_log;
        // The refused mount leaves the journal marked as needing recovery, so -t opens the
        // image only to read it until e2fsck replays the journal, which leaves the quota
        // file as it was.
        const std::string blocks_before = quota_file_words(disks[d], 2);
        const auto refused = tallyprobe("user", disks[d], "q\n", true);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err,
                  "tallyprobe: Can't open given file: filesystem's journal needs "
                  "recovery (run e2fsck first)\n");
        const auto replay = run_command({"e2fsck", "-p", "-E", "journal_only", disks[d].string()});
        EXPECT_EQ(replay.status, 0) << replay.out << replay.err;
        EXPECT_EQ(quota_file_words(disks[d], 2), blocks_before);
        const auto writable = tallyprobe("user", disks[d], "q\n", true);
        EXPECT_EQ(writable.status, 0) << writable.err;
        EXPECT_EQ(writable.err, "");
    }
}

TEST(kernel_confirms_check, blocks_below_2_makes_adding_an_entry_fail_and_writes_nothing) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const fs::path image = make_quota_image(dir, "short.img", 1024);
    const std::uint32_t blocks = blocks_of(image);
    ASSERT_GE(blocks, 2u);
    // "Blocks" 1, and no free entry, which would be out of range then and refuse the mount.
    const auto w = tallyprobe("user", image, "wl 0 20 1\nwl 0 28 0\ncheck\n", true);
    ASSERT_EQ(w.status, 0) << w.err;
    // The one fault is "Blocks", mended to cover the blocks that the tree uses; the words
    // past it follow from it and are not blamed.
    EXPECT_NE(w.out.find("Fault at block 0 byte 20: Blocks 1 is less than 2 (the header and the "
                         "root block): adding an entry fails, as the kernel takes the root block "
                         "for not allocated; mend: wl 0 20 " +
                         std::to_string(blocks) + "\n"),
              std::string::npos)
        << w.out;
    EXPECT_EQ(w.out.find("at or past Blocks"), std::string::npos) << w.out;
    const std::string before = quota_file_words(image, blocks);

    // Looking up id 0 fails as check says; an id the file does not hold is one the kernel
    // adds (even to answer Q_GETQUOTA), and that fails too.
    const auto run = boot(dir, {image},
                          "mount_quota vda\nsection vda get\nquota_guest get user /dev/vda 0 "
                          "83886080\nunmount vda\n");
    ASSERT_TRUE(run.finished) << run.console;
    EXPECT_EQ(run.section("vda get"),
              "0 error 117 Structure needs cleaning\n83886080 error 5 Input/output error\n")
        << run.kernel_log;
    EXPECT_EQ(quota_file_words(image, blocks), before);
}

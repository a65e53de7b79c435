// The kernel reads back what rebuild makes of a damaged file. Quota files churned by the
// kernel are damaged once each on the host, rebuilt through -t and written back into their
// quota inodes; then the kernel lists every entry that it listed before the damage, every
// field equal, e2fsck finds nothing wrong, and the kernel's further churn still checks clean.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include "kernel_case.hpp"

namespace fs = std::filesystem;
using namespace kernel_tier;

namespace {

// Besides the churn, a run of ids created in ascending order (a batch of new accounts), so
// that whole data blocks hold ids of one subtree and damage above them hides them from the
// tree; a hundred of them deleted again, so that blocks that the kernel freed, with their last
// entry's bytes still in them, lie among the hidden ones.
constexpr std::uint32_t run_first = 50000000, run_last = 50000699;
const std::string deleted_files = "own-500004??";  // ids 50000400 to 50000499
// The id of the run whose path the damage is on: its level 3 block (ids 50000384 to
// 50000639) lost the deleted hundred.
constexpr std::uint32_t run_id = 50000600;
constexpr unsigned churn_files = 3000, later_churn_files = 500;

std::string number_text(std::uint64_t n) { return std::to_string(n); }

// The first boot's script: the run of ids for each type, the churn, the deletions, a listing.
std::string churned_image_script(unsigned seed) {
    std::string s = "mount_quota vda\n";
    for (const auto& type : quota_types)
        s += "section " + section_name(0, "own " + type) + "\nquota_guest own " + type +
             " /mnt/vda $(seq " + number_text(run_first) + " " + number_text(run_last) +
             ") | grep -c ' owns '\n";
    s += "section " + section_name(0, "churn") + "\nquota_guest churn /mnt/vda /dev/vda " +
         number_text(seed) + " " + number_text(churn_files) + "\n";
    s += "rm /mnt/vda/" + deleted_files + "\nunmount vda\n";
    return s + list_script(1);
}

std::uint32_t number(const std::ssub_match& m) {
    return static_cast<std::uint32_t>(std::stoul(m.str()));
}

// Where dump found each entry: its data block, keyed by id.
std::map<std::uint32_t, std::uint32_t> entry_blocks(const std::string& type,
                                                    const fs::path& image) {
    const std::string out = tallyprobe(type, image, "dump\n").out;
    static const std::regex slot("block (\\d+) slot \\d+: ID: (\\d+) ");
    std::map<std::uint32_t, std::uint32_t> blocks;
    for (std::sregex_iterator it(out.begin(), out.end(), slot), end; it != end; ++it)
        blocks[number((*it)[2])] = number((*it)[1]);
    return blocks;
}

// The step of find's path to `id` at `level`: the block and word it reads, and the block
// that the word names.
struct path_step {
    std::uint32_t block, word, target;
};
std::optional<path_step> path_word(const std::string& type, const fs::path& image,
                                   std::uint32_t id, int level) {
    const auto r = tallyprobe(type, image, "find " + number_text(id) + "\n");
    const std::regex step("Level " + std::to_string(level) +
                          ": block (\\d+) word (\\d+) -> block (\\d+)\n");
    std::smatch m;
    if (!std::regex_search(r.out, m, step)) return std::nullopt;
    return path_step{number(m[1]), number(m[2]), number(m[3])};
}

struct id_range {
    std::uint32_t first = 1, last = 0;  // empty unless first <= last
    bool holds(std::uint32_t id) const { return first <= id && id <= last; }
};
// The ids that a word at `level` on the path to `id` leads to.
id_range below_word(std::uint32_t id, int level) {
    const std::uint64_t span = std::uint64_t{1} << (8 * (3 - level));
    const auto first = static_cast<std::uint32_t>(id & ~(span - 1));
    return {first, static_cast<std::uint32_t>(first + span - 1)};
}

// What the file holds before the damage, as the planting needs it.
struct quota_file_state {
    std::string type;
    fs::path image;
    std::uint32_t blocks;                              // "Blocks"
    std::map<std::uint32_t, std::uint32_t> placement;  // id -> data block
};

// One damage planted: the commands that write it, and the ids whose way through the tree it
// breaks (each of their entries is found again through a sound way or salvaged).
struct planted {
    std::string commands;
    id_range hidden;
};

std::string write_word(std::uint32_t block, std::uint32_t word, std::uint32_t value) {
    return "wl " + number_text(block) + " " + number_text(4 * word) + " " + number_text(value) +
           "\n";
}

// The word at `level` on the way to `id` made to name `value(state, range below the word)`.
planted damaged_word(const quota_file_state& state, std::uint32_t id, int level,
                     const std::function<std::uint32_t(const quota_file_state&, id_range)>& value) {
    const auto step = path_word(state.type, state.image, id, level);
    if (!step) return {};
    const id_range hidden = below_word(id, level);
    const std::uint32_t target = value(state, hidden);
    if (target == 0) return {};
    return {write_word(step->block, step->word, target), hidden};
}

std::uint32_t past_the_end(const quota_file_state& state, id_range) { return state.blocks + 100; }

// A data block of another subtree: one that holds no id below the word.
std::uint32_t data_block_elsewhere(const quota_file_state& state, id_range hidden) {
    std::map<std::uint32_t, bool> holds_hidden;
    for (const auto& [id, block] : state.placement) holds_hidden[block] |= hidden.holds(id);
    for (const auto& [block, hides] : holds_hidden)
        if (!hides) return block;
    return 0;
}

// The median of the ids below 2^24, where the churn's dense ids lie.
std::uint32_t dense_id(const quota_file_state& state) {
    std::vector<std::uint32_t> low;
    for (const auto& [id, block] : state.placement)
        if (id < (1u << 24)) low.push_back(id);
    return low.empty() ? 0 : low[low.size() / 2];
}

struct salvage_damage {
    std::string name;
    planted (*plant)(const quota_file_state&);
};
const std::vector<salvage_damage> salvage_damages = {
    {"root word past the end",
     [](const quota_file_state& s) { return damaged_word(s, run_id, 0, past_the_end); }},
    {"level 1 word past the end",
     [](const quota_file_state& s) { return damaged_word(s, run_id, 1, past_the_end); }},
    {"level 2 word past the end",
     [](const quota_file_state& s) { return damaged_word(s, run_id, 2, past_the_end); }},
    {"root word naming a data block elsewhere",
     [](const quota_file_state& s) { return damaged_word(s, run_id, 0, data_block_elsewhere); }},
    {"level 1 word naming a data block elsewhere",
     [](const quota_file_state& s) { return damaged_word(s, run_id, 1, data_block_elsewhere); }},
    {"level 2 word naming a data block elsewhere",
     [](const quota_file_state& s) { return damaged_word(s, run_id, 2, data_block_elsewhere); }},
    // The churn's dense ids share their data blocks with sparse ids, which still reach them.
    {"root word of the dense ids past the end",
     [](const quota_file_state& s) { return damaged_word(s, dense_id(s), 0, past_the_end); }},
    {"zeroed level 3 block",
     [](const quota_file_state& s) {
         const auto step = path_word(s.type, s.image, run_id, 2);
         if (!step) return planted{};
         planted p{"", below_word(run_id, 2)};  // the ids of the level 3 block
         for (std::uint32_t w = 0; w < 256; ++w) p.commands += write_word(step->target, w, 0);
         return p;
     }},
    {"wrong count in a data block's head",
     [](const quota_file_state& s) {
         const std::uint32_t block = s.placement.count(run_id) ? s.placement.at(run_id) : 0;
         std::uint32_t count = 0;
         for (const auto& [id, b] : s.placement) count += b == block;
         if (count == 0) return planted{};
         return planted{"ww " + number_text(block) + " 8 " + number_text(count == 1 ? 2 : count - 1) +
                            "\n",
                        {}};
     }},
};

// The entries that rebuild can only salvage: those of the data blocks that hold no id that
// the damage leaves a sound way to. Every other data block is still reached.
std::uint64_t entries_to_salvage(const quota_file_state& state, id_range hidden) {
    std::map<std::uint32_t, std::uint64_t> entries;
    std::map<std::uint32_t, bool> reached;
    for (const auto& [id, block] : state.placement) {
        ++entries[block];
        reached[block] |= !hidden.holds(id);
    }
    std::uint64_t n = 0;
    for (const auto& [block, count] : entries)
        if (!reached[block]) n += count;
    return n;
}

// The quota inode of each type, as debugfs's stats name them.
std::map<std::string, std::string> quota_inodes(const fs::path& image) {
    const auto r = run_command({"debugfs", "-R", "stats", image.string()});
    std::map<std::string, std::string> inodes;
    for (const auto& [type, label] :
         {std::pair{"user", "User"}, std::pair{"group", "Group"}, std::pair{"project", "Project"}}) {
        std::smatch m;
        if (std::regex_search(r.out, m, std::regex(std::string(label) + " quota inode: +(\\d+)")))
            inodes[type] = "<" + m[1].str() + ">";
    }
    return inodes;
}

std::uint64_t inode_size(const fs::path& image, const std::string& inode) {
    const auto r = run_command({"debugfs", "-R", "stat " + inode, image.string()});
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("Project: +\\d+ +Size: (\\d+)"))) return 0;
    return std::stoull(m[1].str());
}

// Writes `file` into the blocks of `inode` in `image`, as an administrator does with the
// filesystem unmounted: the physical block of each of the inode's blocks from debugfs's
// "bmap", then dd conv=notrunc for each run of consecutive blocks. The file is padded with
// zero bytes to the inode's size first. Returns what went wrong, "" when nothing did.
std::string put_back(const fs::path& image, const std::string& inode, const fs::path& file,
                     unsigned fs_block_size) {
    const std::uint64_t size = inode_size(image, inode);
    if (size == 0) return "no size for inode " + inode;
    if (fs::file_size(file) > size)
        return "the rebuilt file (" + number_text(fs::file_size(file)) +
               " bytes) is larger than the inode (" + number_text(size) + " bytes)";
    fs::resize_file(file, size);
    const std::uint64_t count = (size + fs_block_size - 1) / fs_block_size;
    const fs::path commands = file.string() + ".bmap";
    {
        std::ofstream out(commands);
        for (std::uint64_t n = 0; n < count; ++n) out << "bmap " << inode << " " << n << "\n";
    }
    const auto map = run_command({"debugfs", "-f", commands.string(), image.string()});
    std::vector<std::uint64_t> physical;
    std::istringstream lines(map.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            physical.push_back(std::stoull(line));
    if (physical.size() != count)
        return "debugfs mapped " + number_text(physical.size()) + " of " + number_text(count) +
               " blocks of " + inode + ": " + map.err;
    for (std::uint64_t n = 0; n < count;) {
        if (physical[n] == 0) return "block " + number_text(n) + " of " + inode + " is a hole";
        std::uint64_t run = 1;
        while (n + run < count && physical[n + run] == physical[n] + run) ++run;
        const auto dd = run_command(
            {"dd", "if=" + file.string(), "of=" + image.string(), "bs=" + number_text(fs_block_size),
             "skip=" + number_text(n), "seek=" + number_text(physical[n]), "count=" + number_text(run),
             "conv=notrunc", "status=none"});
        if (dd.status != 0) return "dd failed: " + dd.err;
        n += run;
    }
    return "";
}

// A damaged copy of the churned image: each type's file damaged once, the same way.
struct damaged_copy {
    const salvage_damage* damage;
    fs::path image;
    bool ready = false;  // damaged, rebuilt and put back without a fatal failure
};

// What the first boot left: the image, its quota inodes and what the kernel listed.
struct churned_image {
    fs::path image;
    unsigned block_size;
    std::map<std::string, std::string> inodes;
    std::map<std::string, quota_listing> kernel;
};

// Damages one type's file of the copy, rebuilds it into `rebuilt` and puts that back into
// the quota inode; the rebuilt file, read through -t, checks clean and dumps as the kernel
// listed it.
void rebuild_and_put_back(const churned_image& churned, const damaged_copy& copy,
                          const std::string& type, const fs::path& rebuilt) {
    SCOPED_TRACE(copy.damage->name + ", " + type + " quota, " +
                 number_text(churned.block_size) + "-byte blocks");
    const quota_listing& kernel = churned.kernel.at(type);
    quota_file_state state{type, copy.image, 0, entry_blocks(type, copy.image)};
    ASSERT_EQ(state.placement.size(), kernel.size());
    const auto info = tallyprobe(type, copy.image, "pi\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Blocks: (\\d+) = "))) << info.out;
    state.blocks = number(m[1]);
    const planted p = copy.damage->plant(state);
    ASSERT_NE(p.commands, "");
    const auto written = tallyprobe(type, copy.image, p.commands, true);
    ASSERT_EQ(written.status, 0) << written.err;
    ASSERT_EQ(written.err, "");

    const auto r = tallyprobe(type, copy.image, "rebuild " + rebuilt.string() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::uint64_t salvaged = entries_to_salvage(state, p.hidden);
    const std::regex answer("Ready to serve\\.\n> (" + number_text(kernel.size()) +
                            " entries written in \\d+ blocks, 0 left out; " +
                            number_text(salvaged) +
                            " salvaged from (\\d+) blocks? that the tree does not reach)\n> ");
    ASSERT_TRUE(std::regex_match(r.out, m, answer)) << r.out;
    if (salvaged != 0) {
        EXPECT_NE(number(m[2]), 0u) << r.out;
    }
    std::printf("rebuilt, %s, %s quota, %u-byte blocks: %s\n", copy.damage->name.c_str(),
                type.c_str(), churned.block_size, m[1].str().c_str());

    ASSERT_EQ(put_back(copy.image, churned.inodes.at(type), rebuilt, churned.block_size), "");
    expect_checks_clean(type, copy.image, kernel.size());
    expect_dump_lists(type, copy.image, kernel);
}

// The copy with every type's file damaged, rebuilt and put back, and e2fsck's verdict.
void prepare_copy(const churned_image& churned, damaged_copy& copy, const work_dir& dir) {
    ASSERT_EQ(
        run_command({"cp", "--sparse=always", churned.image.string(), copy.image.string()}).status,
        0);
    for (const auto& type : quota_types) {
        rebuild_and_put_back(churned, copy, type,
                             dir.path(copy.image.stem().string() + "-rebuilt." + type));
        if (testing::Test::HasFatalFailure()) return;
    }
    const auto fsck = run_command({"e2fsck", "-fn", copy.image.string()});
    EXPECT_EQ(fsck.status, 0) << copy.damage->name << ":\n" << fsck.out << fsck.err;
    copy.ready = true;
}

// On each disk: the quota listed back, then more churn; then every disk listed again.
std::string read_back_script(std::size_t disks, unsigned seed) {
    std::string s;
    for (std::size_t d = 0; d < disks; ++d) {
        const std::string disk = disk_name(d);
        s += "mount_quota " + disk + "\n";
        for (const auto& type : quota_types)
            s += "section " + section_name(d, "back " + type) + "\nquota_guest list " + type +
                 " /dev/" + disk + "\n";
        s += "section " + section_name(d, "churn") + "\nquota_guest churn /mnt/" + disk + " /dev/" +
             disk + " " + number_text(seed + d) + " " + number_text(later_churn_files) + "\n";
        s += "unmount " + disk + "\n";
    }
    return s + list_script(disks);
}

// The kernel lists what it listed before the damage, every field equal, and after its churn
// the file still checks clean and dumps as the kernel lists it.
void expect_read_back(const churned_image& churned, const damaged_copy& copy,
                      const guest_run& run, std::size_t d) {
    EXPECT_TRUE(run.section(section_name(d, "churn")).starts_with("churn: "))
        << run.section(section_name(d, "churn"));
    for (const auto& type : quota_types) {
        SCOPED_TRACE(copy.damage->name + ", " + type + " quota, " +
                     number_text(churned.block_size) + "-byte blocks");
        const auto back = parse_guest_listing(run.section(section_name(d, "back " + type)));
        EXPECT_TRUE(back.complete) << back.trailer;
        EXPECT_EQ(listing_difference(churned.kernel.at(type), back.records), "");
        const auto after = listed(run, d, type);
        if (!after.complete) {
            ADD_FAILURE() << "after the churn: " << after.trailer;
            continue;
        }
        expect_checks_clean(type, copy.image, after.records.size());
        expect_dump_lists(type, copy.image, after.records);
    }
}

class rebuilt_file_read_by_kernel : public testing::TestWithParam<unsigned> {};

// The copies go to this many boots, side by side; each boot's copies are prepared on the
// host just before it, so one boot's preparation overlaps another's run.
constexpr std::size_t boots = 3;

}  // namespace

TEST_P(rebuilt_file_read_by_kernel, lists_every_entry_listed_before_the_damage) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    churned_image churned{make_quota_image(dir, "churned.img", GetParam()), GetParam(), {}, {}};
    const auto first = boot(dir, {churned.image}, churned_image_script(churned.block_size));
    ASSERT_TRUE(first.finished) << first.console;
    ASSERT_TRUE(first.section(section_name(0, "churn")).starts_with("churn: "))
        << first.section(section_name(0, "churn"));
    for (const auto& type : quota_types) {
        EXPECT_EQ(first.section(section_name(0, "own " + type)),
                  number_text(run_last - run_first + 1) + "\n");
        const auto listing = listed(first, 0, type);
        ASSERT_TRUE(listing.complete) << type << ": " << listing.trailer;
        ASSERT_GE(listing.records.size(), 2000u) << type;
        ASSERT_TRUE(listing.records.count(run_id)) << type;
        ASSERT_FALSE(listing.records.count(run_id - 150)) << type << ": a deleted id stays";
        churned.kernel[type] = listing.records;
    }
    churned.inodes = quota_inodes(churned.image);
    ASSERT_EQ(churned.inodes.size(), quota_types.size());

    std::vector<damaged_copy> copies;
    for (const auto& damage : salvage_damages)
        copies.push_back({&damage, dir.path("damaged-" + number_text(copies.size()) + ".img")});
    std::vector<std::unique_ptr<work_dir>> boot_dirs;
    for (std::size_t b = 0; b < boots; ++b) boot_dirs.push_back(std::make_unique<work_dir>());
    // Boot b takes copies b, b + boots, ...: the disk of copy k is k / boots.
    std::vector<std::future<guest_run>> runs;
    for (std::size_t b = 0; b < boots; ++b)
        runs.push_back(std::async(std::launch::async, [&, b] {
            std::vector<fs::path> disks;
            for (std::size_t k = b; k < copies.size(); k += boots) {
                prepare_copy(churned, copies[k], dir);
                disks.push_back(copies[k].image);
            }
            return boot(*boot_dirs[b], disks, read_back_script(disks.size(), 100 + 10 * b));
        }));
    for (std::size_t b = 0; b < boots; ++b) {
        const guest_run run = runs[b].get();
        ASSERT_TRUE(run.finished) << run.console;
        for (std::size_t k = b; k < copies.size(); k += boots)
            if (copies[k].ready) expect_read_back(churned, copies[k], run, k / boots);
    }
}

INSTANTIATE_TEST_SUITE_P(kernel, rebuilt_file_read_by_kernel, testing::ValuesIn(block_sizes),
                         [](const testing::TestParamInfo<unsigned>& p) {
                             return std::to_string(p.param) + "_byte_blocks";
                         });

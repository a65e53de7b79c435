// The kernel confirms what check says it does with each fault. One row per finding code whose
// row in check's table states an effect: a damage planted in a copy of a file that the kernel
// wrote under churn, which makes check report exactly the row's codes, and what the kernel
// then does with the copy (the answers to Q_GETQUOTA for the ids that the text names and their
// neighbours, chown into them, the mount's result and the kernel's log line, the file's bytes
// after it adds an entry). effects.txt lists every code that states an effect, confirmed here
// or with why the kernel cannot show it; the table and that list must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "effects_list.hpp"
#include "kernel_case.hpp"

namespace fs = std::filesystem;
using namespace kernel_tier;

namespace {

std::uint32_t number(const std::string& text, int base = 10) {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, base));
}
std::string str(std::uint64_t v) { return std::to_string(v); }

// ---- What the host reads of a planted copy ----

// The 256 words of `block` of the user quota file, as ptb prints them.
std::vector<std::uint32_t> words_of(const fs::path& image, std::uint32_t block) {
    const auto r = tallyprobe("user", image, "ptb " + str(block) + "\n");
    std::vector<std::uint32_t> words;
    static const std::regex word("[0-9a-f]{8}");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), word), end; it != end; ++it)
        words.push_back(number(it->str(), 16));
    return words;
}

struct path_step {
    std::uint32_t block, word, target;  // target 0: "none"
};
// find's path to `id`: the block and word read at each level, and what the word names.
std::vector<path_step> path_to(const fs::path& image, std::uint32_t id) {
    const auto r = tallyprobe("user", image, "find " + str(id) + "\n");
    static const std::regex step(R"(Level \d: block (\d+) word (\d+) -> (?:block (\d+)|none))");
    std::vector<path_step> steps;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), step), end; it != end; ++it)
        steps.push_back(
            {number((*it)[1]), number((*it)[2]), (*it)[3].matched ? number((*it)[3]) : 0u});
    return steps;
}

struct entry_place {
    std::uint32_t block, slot, id;
};
// Every entry that dump lists, in its order.
std::vector<entry_place> entries_of(const fs::path& image) {
    const auto r = tallyprobe("user", image, "dump\n");
    static const std::regex entry(R"(block (\d+) slot (\d+): ID: (\d+) )");
    std::vector<entry_place> places;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), entry), end; it != end; ++it)
        places.push_back({number((*it)[1]), number((*it)[2]), number((*it)[3])});
    return places;
}

// The codes of what check -j reports, each finding that stands on its own once per code, in
// the order first met, faults and warnings apart.
struct check_codes {
    std::vector<std::string> faults, warnings;
    std::string report;
};
check_codes codes_of(const fs::path& image, const std::string& check = "check") {
    const auto r =
        run_command({TALLYPROBE_BINARY, "-r", "-j", "-t", "user", image.string(), "-c", check});
    check_codes codes;
    codes.report = r.out + r.err;
    static const std::regex finding(
        R"re("type":"finding","kind":"(fault|warning)","code":"(\w+)")re");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, finding) ||
            line.find("\"cause_block\"") != std::string::npos)
            continue;
        auto& list = m[1] == "fault" ? codes.faults : codes.warnings;
        if (std::find(list.begin(), list.end(), m[2].str()) == list.end())
            list.push_back(m[2].str());
    }
    return codes;
}

// ---- The rows ----

// What the guest does with one planted copy, and how the host judges what it saw. In `steps`,
// "@" stands for the disk's name (vdb...).
struct observed {
    std::string disk;
    const guest_run* run;
    fs::path image;
    std::string before;  // the quota file's blocks as ptb prints them, before the boot
    std::string section(const std::string& what) const {
        return run->section(section_name_of(what));
    }
    std::string section_name_of(const std::string& what) const { return disk + " " + what; }
    // The kernel's lines about this disk, without their times.
    std::string log() const {
        std::string out;
        std::istringstream lines(run->kernel_log);
        static const std::regex stamp(R"(^\[ *\d+\.\d+\] )");
        for (std::string line; std::getline(lines, line);)
            if (line.find(disk) != std::string::npos)
                out += std::regex_replace(line, stamp, "") + "\n";
        return out;
    }
};
struct probe {
    std::string steps;
    std::function<void(const observed&)> judge;
};

// What a row plants in its copy. `kernel` is what the kernel listed of the churned file.
struct planting {
    fs::path image;
    const quota_listing* kernel;
    void write(const std::string& commands) const {
        const auto r = tallyprobe("user", image, commands, true);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }
    void wl(std::uint32_t block, std::uint32_t byte, std::uint32_t value) const {
        write("wl " + str(block) + " " + str(byte) + " " + str(value) + "\n");
    }
    std::uint32_t header(std::uint32_t byte) const { return words_of(image, 0).at(byte / 4); }
};

struct effect_row {
    std::string name;
    // What check reports of the copy: the faults' codes, or, when there are none, the
    // warnings', each once in the order met; `name` is the code that the row confirms, the
    // others follow from the damage or from what the row needs besides.
    std::vector<std::string> codes;
    std::function<probe(const planting&)> plant;
    std::string check = "check";  // how check is asked
};

// A mount of the copy that the kernel refuses with `error`, logging `line`.
// "@" in `line` stands for the disk's name.
probe mount_refused(const std::string& error, const std::string& line) {
    return {"section @ mount\nmount_quota @ && unmount @ && echo mounted\n",
            [=](const observed& o) {
                EXPECT_EQ(o.section("mount"), "mount: mounting /dev/" + o.disk + " on /mnt/" +
                                                  o.disk + " failed: " + error + "\ninit: mount " +
                                                  o.disk + " failed\n");
                const std::string named = std::regex_replace(line, std::regex("@"), o.disk);
                EXPECT_NE(o.log().find(named), std::string::npos) << o.log();
            }};
}

// `steps` between a mount and an unmount, each in sections of their own.
std::string mounted(const std::string& steps) {
    return "section @ mount\nmount_quota @\n" + steps + "section @ unmount\nunmount @\n";
}

// Q_GETQUOTA of each id, with the answer each must give: a record, or an error's text.
struct lookup {
    std::uint32_t id;
    std::optional<quota_record> record;
    std::string error;
};
std::string get_steps(const std::vector<lookup>& lookups) {
    std::string s = "section @ get\nquota_guest get user /dev/@";
    for (const auto& l : lookups) s += " " + str(l.id);
    return s + "\n";
}
void expect_answers(const observed& o, const std::vector<lookup>& lookups) {
    const auto answers = parse_guest_answers(o.section("get"));
    for (const auto& l : lookups) {
        SCOPED_TRACE("id " + str(l.id));
        ASSERT_TRUE(answers.count(l.id)) << o.section("get");
        const auto& a = answers.at(l.id);
        if (l.record) {
            ASSERT_TRUE(a.record) << a.error;
            EXPECT_EQ(listing_difference({{l.id, *l.record}}, {{l.id, *a.record}}), "");
        } else {
            EXPECT_FALSE(a.record);
            EXPECT_EQ(a.error, l.error);
        }
    }
}

const std::string unclean = "117 Structure needs cleaning";
const std::string io_error = "5 Input/output error";

// The nearest ids that the kernel listed below `first` and above `last`.
std::vector<std::uint32_t> neighbours(const quota_listing& kernel, std::uint32_t first,
                                      std::uint32_t last) {
    std::vector<std::uint32_t> ids;
    auto below = kernel.lower_bound(first);
    if (below != kernel.begin()) ids.push_back(std::prev(below)->first);
    auto above = kernel.upper_bound(last);
    if (above != kernel.end()) ids.push_back(above->first);
    return ids;
}

// Lookups of `failing` that fail with `error`, and of their neighbours outside `first` to
// `last`, which read as the kernel listed them; chown of a new file into the first failing
// id fails as well; and the kernel writes nothing of the file.
probe lookups_fail(const planting& p, std::vector<std::uint32_t> failing, std::uint32_t first,
                   std::uint32_t last, const std::string& error) {
    std::vector<lookup> lookups;
    for (const auto id : neighbours(*p.kernel, first, last))
        lookups.push_back({id, p.kernel->at(id), ""});
    for (const auto id : failing) lookups.push_back({id, std::nullopt, error});
    const std::string own =
        "section @ own\nquota_guest own user /mnt/@ " + str(failing.front()) + "\n";
    return {mounted(get_steps(lookups) + own), [=](const observed& o) {
                expect_answers(o, lookups);
                EXPECT_EQ(o.section("own"), str(failing.front()) + " error " + error + "\n");
                EXPECT_EQ(quota_file_words(o.image, blocks_of(o.image)), o.before);
            }};
}

// Lookups of ids that a damage sends elsewhere, with the answers they must give, and of the
// nearest ids outside `first` to `last`, which read as the kernel listed them; unless
// `writes` is false, the kernel writes nothing of the file (an entry that it adds to answer
// a lookup goes again when the answer is given).
struct lookups_probe : probe {
    std::vector<lookup> lookups;
};
lookups_probe lookups_answer(const planting& p, std::uint32_t first, std::uint32_t last,
                             std::vector<lookup> sent, bool unchanged = true) {
    std::vector<lookup> lookups;
    for (const auto id : neighbours(*p.kernel, first, last))
        lookups.push_back({id, p.kernel->at(id), ""});
    lookups.insert(lookups.end(), sent.begin(), sent.end());
    lookups_probe probe;
    probe.lookups = lookups;
    probe.steps = mounted(get_steps(lookups));
    probe.judge = [=](const observed& o) {
        expect_answers(o, lookups);
        if (unchanged) {
            EXPECT_EQ(quota_file_words(o.image, blocks_of(o.image)), o.before);
        }
    };
    return probe;
}

// Where find puts `id`'s entry: its block, and the byte of its id field.
struct entry_at {
    std::uint32_t block, byte;
};
entry_at entry_of(const fs::path& image, std::uint32_t id) {
    const auto r = tallyprobe("user", image, "find " + str(id) + "\n");
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"(Entry: block (\d+) slot \d+ byte (\d+))")))
        return {0, 0};
    return {number(m[1]), number(m[2])};
}

// The block that the entries from 80000000 up filled after the churn, off the free-entry
// list, every slot in use.
std::uint32_t full_block(const planting& p) {
    const std::uint32_t block = path_to(p.image, 80000000).at(3).target;
    EXPECT_EQ(words_of(p.image, block).at(2) & 0xffff, 14u);
    return block;
}

// The ids from 81000000 up that the block heading the free-entry list holds alone.
constexpr std::uint32_t own_ids = 12;

// An id that the churn never gives: its entry needs new tree blocks at levels 1 to 3.
constexpr std::uint32_t new_id = 90000000;

// Limits set on `ids` in turn, each adding an entry that stays: those before the last are
// added, the last fails with `error` and the kernel logs `line`; unless `writes`, the file is
// as it was when only the last is asked for.
probe adds_fail(std::vector<std::uint32_t> ids, const std::string& error, const std::string& line,
                bool writes = false) {
    std::string steps = "section @ add\n";
    for (const auto id : ids)
        steps += "quota_guest setlimits user /dev/@ " + str(id) + " 70 60 50 40\n";
    return {mounted(steps), [=](const observed& o) {
                EXPECT_EQ(o.section("add"), str(ids.back()) + " error " + error + "\n");
                EXPECT_NE(o.log().find(line), std::string::npos) << o.log();
                if (ids.size() == 1 && !writes) {
                    EXPECT_EQ(quota_file_words(o.image, blocks_of(o.image)), o.before);
                }
            }};
}

// `n` new ids from new_id up.
std::vector<std::uint32_t> new_ids(std::uint32_t n) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t k = 0; k < n; ++k) ids.push_back(new_id + k);
    return ids;
}

// The slots of data block `block` that its count leaves free.
std::uint32_t free_slots(const planting& p, std::uint32_t block) {
    return 14 - (words_of(p.image, block).at(2) & 0xffff);
}

// Limits set on new_id go into `block`: its entry lies there afterwards.
probe entry_lands_in(std::uint32_t block) {
    probe probe = adds_fail({new_id}, "", "");
    probe.judge = [block](const observed& o) {
        EXPECT_EQ(o.section("add"), "");
        EXPECT_EQ(entry_of(o.image, new_id).block, block);
    };
    return probe;
}

// After limits on new_id and (when `churn`) a churn of 300 files more, check still finds
// `blocks` leaked (its line starting with `line`) and their bytes are as they were.
probe stays_leaked(const planting& p, std::vector<std::uint32_t> blocks, const std::string& line,
                   bool churn) {
    std::vector<std::vector<std::uint32_t>> before;
    for (const auto b : blocks) before.push_back(words_of(p.image, b));
    std::string steps =
        "section @ add\nquota_guest setlimits user /dev/@ " + str(new_id) + " 70 60 50 40\n";
    if (churn) steps += "section @ churn\nquota_guest churn /mnt/@ /dev/@ 99 300\n";
    return {mounted(steps), [=](const observed& o) {
                EXPECT_EQ(o.section("add"), "");
                const std::string report = tallyprobe("user", o.image, "check\n").out;
                EXPECT_NE(
                    report.find("Warning at block " + str(blocks.front()) + " byte 0: " + line),
                    std::string::npos)
                    << report.substr(0, 2000);
                for (std::size_t k = 0; k < blocks.size(); ++k)
                    EXPECT_EQ(words_of(o.image, blocks[k]), before[k]) << blocks[k];
            }};
}

// The quota file grown by `n` blocks of zeros past "Blocks", as the kernel leaves them when
// it writes a block at the end: allocated (initialized) and inside the size.
void grow_past_blocks(const planting& p, std::uint32_t n) {
    const std::uint32_t blocks = p.header(20);
    const auto run = [&](const std::string& request) {
        EXPECT_EQ(run_command({"sh", "-c", debugfs_on_quota_inode(p.image, "user", request, true)})
                      .status,
                  0)
            << request;
    };
    cut_quota_inode_size(p.image, "user", std::uint64_t{blocks + n} * 1024);
    run("fallocate <$ino> " + str(blocks) + " " + str(blocks + n - 1));
    const auto extents =
        run_command({"sh", "-c", debugfs_on_quota_inode(p.image, "user", "ex <$ino>")}).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(extents, m,
                                  std::regex(" " + str(blocks) + " - +" + str(blocks + n - 1) +
                                             " +(\\d+) - +\\d+ +" + str(n) + " Uninit")))
        << extents;
    // The extent initialized, its blocks zeroed.
    const std::string script = "printf 'eo <%s>\\nlast_leaf\\nreplace_node " + str(blocks) + " " +
                               str(n) + " " + m[1].str() +
                               "\\nec\\n' \"$ino\" | debugfs -w -f - '" + p.image.string() +
                               "' >/dev/null 2>&1";
    const std::string ino = "PATH=$PATH:/sbin:/usr/sbin; ino=$(dumpe2fs -h '" + p.image.string() +
                            "' 2>/dev/null | sed -n 's/^User quota inode: *//p'); ";
    EXPECT_EQ(run_command({"sh", "-c", ino + script}).status, 0);
    for (std::uint32_t b = blocks; b < blocks + n; ++b) run("zap_block -f <$ino> -p 0 " + str(b));
}

// With no free block, the new id's path takes blocks from "Blocks" on: block `block`, which
// held a planted word at byte `byte`, is written over.
probe grows_over(std::uint32_t block, std::uint32_t byte) {
    return {mounted("section @ add\nquota_guest setlimits user /dev/@ " + str(new_id) +
                    " 70 60 50 40\n"),
            [=](const observed& o) {
                EXPECT_EQ(o.section("add"), "");
                bool taken = false;
                for (const auto& step : path_to(o.image, new_id))
                    taken = taken || step.target == block;
                EXPECT_TRUE(taken) << tallyprobe("user", o.image, "find " + str(new_id) + "\n").out;
                EXPECT_NE(words_of(o.image, block).at(byte / 4), 12345u);
            }};
}

// The first id of the level `level` subtree that holds `id`, and its last.
std::pair<std::uint32_t, std::uint32_t> span_at(std::uint32_t id, int level) {
    const std::uint64_t span = std::uint64_t{1} << (8 * (3 - level));
    const auto first = static_cast<std::uint32_t>(id & ~(span - 1));
    return {first, static_cast<std::uint32_t>(first + span - 1)};
}

// An id that the kernel listed whose data block holds other entries too, with room in the
// listing around it: the churn's dense run.
std::uint32_t listed_id(const planting& p, std::uint32_t from = 1200) {
    return p.kernel->lower_bound(from)->first;
}

// The ext4 line of a quota that is not turned on at mount, with the error's number.
std::string not_enabled(const std::string& error) {
    return ": Failed to enable quota tracking (type=0, err=-" + error +
           ", ino=3). Please run e2fsck to fix.";
}

std::vector<effect_row> effect_rows() {
    std::vector<effect_row> rows;
    // Block 0: quota on refuses the file, so the kernel refuses the mount.
    struct header_case {
        std::string code;
        std::uint32_t byte;
        std::function<std::uint32_t(const planting&)> value;
        std::string check, error, line;
    };
    const std::vector<header_case> headers = {
        {"unknown_magic", 0, [](const planting&) { return 0xd9c01f10u; }, "check",
         "Invalid argument", not_enabled("22")},
        // The group quota's magic in the user quota file.
        {"magic_not_the_type", 0, [](const planting&) { return 0xd9c01927u; }, "check",
         "Invalid argument", not_enabled("22")},
        {"unknown_version", 4, [](const planting&) { return 2u; }, "check", "Invalid argument",
         not_enabled("22")},
        {"blocks_past_file", 20, [](const planting& p) { return p.header(20) + 1; }, "check",
         "Structure needs cleaning",
         "Quota error (device @): v2_read_file_info: Number of blocks too big for quota file "
         "size"},
        {"first_free_block_out_of_range", 24, [](const planting&) { return 1u; }, "check",
         "Structure needs cleaning",
         "Quota error (device @): v2_read_file_info: Free block number 1 out of range"},
        {"first_free_entry_out_of_range", 28, [](const planting& p) { return p.header(20); },
         "check", "Structure needs cleaning",
         "Quota error (device @): v2_read_file_info: Block with free entry "},
    };
    for (const auto& h : headers)
        rows.push_back({h.code,
                        {h.code},
                        [h](const planting& p) {
                            p.wl(0, h.byte, h.value(p));
                            return mount_refused(h.error, h.line);
                        },
                        h.check});

    // Tree words on the way to X, an id of the churn's dense run: each fails the lookups below
    // it, and the kernel writes nothing.
    struct word_case {
        std::string code;
        int level;
        std::function<std::uint32_t(const planting&, const path_step&)> value;
        std::string error;
    };
    const std::vector<word_case> words = {
        {"word_outside", 2, [](const planting& p, const path_step&) { return p.header(20) + 100; },
         unclean},
        {"word_loop", 1, [](const planting&, const path_step& s) { return s.block; }, io_error},
        // Another data block, which holds no entry of X.
        {"id_not_present", 3,
         [](const planting& p, const path_step& s) {
             for (const auto& e : entries_of(p.image))
                 if (e.block != s.target) return e.block;
             return 0u;
         },
         io_error},
        // A level 2 tree block on another path.
        {"word_names_tree_as_data", 3,
         [](const planting& p, const path_step&) {
             return path_to(p.image, listed_id(p, 1u << 24)).at(2).block;
         },
         io_error},
    };
    for (const auto& w : words)
        rows.push_back({w.code, {w.code}, [w](const planting& p) {
                            const std::uint32_t x = listed_id(p);
                            const auto step = path_to(p.image, x).at(w.level);
                            p.wl(step.block, 4 * step.word, w.value(p, step));
                            const auto [first, last] = span_at(x, w.level);
                            std::vector<std::uint32_t> failing = {first};
                            if (x != first) failing.push_back(x);
                            if (last != x) failing.push_back(last);
                            return lookups_fail(p, failing, first, last, w.error);
                        }});

    // "Blocks" 1, and no free block nor free entry (which would then be out of range and refuse
    // the mount):
    // looking up id 0 fails, and so does adding an id, even to answer Q_GETQUOTA.
    rows.push_back({"blocks_below_2", {"blocks_below_2"}, [](const planting& p) {
                        p.wl(0, 20, 1);
                        p.wl(0, 24, 0);
                        p.wl(0, 28, 0);
                        const std::vector<lookup> lookups = {{0, std::nullopt, unclean},
                                                             {83886080, std::nullopt, unclean}};
                        return probe{mounted(get_steps(lookups)), [=](const observed& o) {
                                         expect_answers(o, lookups);
                                         EXPECT_EQ(quota_file_words(o.image, blocks_of(o.image)),
                                                   o.before);
                                     }};
                    }});

    // Words on X's path that lead its lookup elsewhere, which the kernel answers without an
    // entry or with an error, never with X's limits; the neighbours outside read as listed.
    rows.push_back({"word_names_data_as_tree", {"word_names_data_as_tree"}, [](const planting& p) {
                        // X's level 1 word names X's data block: the kernel reads the entries'
                        // bytes as tree words, which lead id 0 to an I/O error and X nowhere.
                        const std::uint32_t x = listed_id(p);
                        const auto path = path_to(p.image, x);
                        p.wl(path[1].block, 4 * path[1].word, path[3].target);
                        const auto [first, last] = span_at(x, 1);
                        return lookups_answer(p, first, last,
                                              {{first, std::nullopt, io_error},
                                               {x, quota_record{}, ""},
                                               {last, quota_record{}, ""}});
                    }});
    rows.push_back({"word_shares_tree_block", {"word_shares_tree_block"}, [](const planting& p) {
                        // X's level 2 word names Y's level 3 block: X's lookup reads Y's words,
                        // finds none at X's place, and the limits set on X go into Y's block.
                        const std::uint32_t x = listed_id(p), y = listed_id(p, 1u << 24);
                        const auto path = path_to(p.image, x);
                        const std::uint32_t other = path_to(p.image, y)[3].block;
                        const std::uint32_t place = x & 0xff;
                        EXPECT_EQ(words_of(p.image, other).at(place), 0u);
                        p.wl(path[2].block, 4 * path[2].word, other);
                        const auto [first, last] = span_at(x, 2);
                        lookups_probe probe = lookups_answer(p, first, last,
                                                             {{first, quota_record{}, ""},
                                                              {x, quota_record{}, ""},
                                                              {last, quota_record{}, ""},
                                                              {y, p.kernel->at(y), ""}},
                                                             false);
                        probe.steps = mounted(get_steps(probe.lookups) +
                                              "quota_guest setlimits user /dev/@ " + str(x) +
                                              " 70 60 50 40\n");
                        probe.judge = [judge = probe.judge, other, place](const observed& o) {
                            judge(o);
                            EXPECT_NE(words_of(o.image, other).at(place), 0u);
                        };
                        return probe;
                    }});
    rows.push_back({"word_missing", {"word_missing"}, [](const planting& p) {
                        const std::uint32_t x = listed_id(p);
                        const auto path = path_to(p.image, x);
                        p.wl(path[3].block, 4 * path[3].word, 0);
                        return lookups_answer(p, x, x, {{x, quota_record{}, ""}});
                    }});
    rows.push_back({"tree_word_missing", {"tree_word_missing"}, [](const planting& p) {
                        const std::uint32_t x = listed_id(p);
                        const auto path = path_to(p.image, x);
                        p.wl(path[2].block, 4 * path[2].word, 0);
                        const auto [first, last] = span_at(x, 2);
                        return lookups_answer(p, first, last,
                                              {{first, quota_record{}, ""},
                                               {x, quota_record{}, ""},
                                               {last, quota_record{}, ""}});
                    }});
    // X's data block: all zero, or X's entry with another id.
    rows.push_back({"data_block_all_zero",
                    {"data_block_all_zero", "free_entry_unreached"},
                    [](const planting& p) {
                        const std::uint32_t x = listed_id(p);
                        const std::uint32_t block = path_to(p.image, x)[3].target;
                        std::vector<std::uint32_t> failing = {x};
                        for (const auto& e : entries_of(p.image))
                            if (e.block == block && e.id != x) failing.push_back(e.id);
                        std::string zeros;
                        for (int w = 0; w < 256; ++w)
                            zeros += "wl " + str(block) + " " + str(4 * w) + " 0\n";
                        p.write(zeros);
                        const auto [low, high] =
                            std::minmax_element(failing.begin(), failing.end());
                        return lookups_fail(p, failing, *low, *high, io_error);
                    }});
    rows.push_back({"entry_id_damaged", {"entry_id_damaged"}, [](const planting& p) {
                        const std::uint32_t x = listed_id(p);
                        // An id that the file does not hold: no word leads to its entry.
                        std::uint32_t z = x + 1;
                        while (p.kernel->count(z)) ++z;
                        const auto place = entry_of(p.image, x);
                        p.wl(place.block, place.byte, z);
                        return lookups_fail(p, {x}, x, x, io_error);
                    }});
    // Header fields that the kernel refuses, as the mount shows.
    rows.push_back(
        {"blocks_past_recorded_size", {"blocks_past_recorded_size"}, [](const planting& p) {
             cut_quota_inode_size(p.image, "user", quota_inode_size(p.image, "user") / 2);
             return mount_refused("Structure needs cleaning",
                                  "Quota error (device @): v2_read_file_info: Number of "
                                  "blocks too big for quota file size");
         }});
    // Version 0 over version 1 entries: ext4 turns quota on in version 1 alone.
    rows.push_back({"version_contradicted", {"version_contradicted"}, [](const planting& p) {
                        p.wl(0, 4, 0);
                        return mount_refused("Invalid argument", not_enabled("22"));
                    }});
    // check told that the file is of version 0: the kernel reads it as the header says, every
    // entry as it listed it. Read at version 0, the file shows faults of every kind besides.
    rows.push_back({"version_not_the_given_one",
                    {"version_not_the_given_one", "tree_word_missing", "word_missing",
                     "entries_below_used", "id_not_present", "entry_shadowed"},
                    [](const planting& p) {
                        const quota_listing kernel = *p.kernel;
                        return probe{mounted("section @ list\nquota_guest list user /dev/@\n"),
                                     [kernel](const observed& o) {
                                         const auto listing =
                                             parse_guest_listing(o.section("list"));
                                         EXPECT_TRUE(listing.complete) << listing.trailer;
                                         EXPECT_EQ(listing_difference(kernel, listing.records), "");
                                     }};
                    },
                    "check 0"});

    // The free-block list: the first block that an entry of a new id takes (its path needs
    // new tree blocks) meets the damage, which the kernel's log names.
    rows.push_back(
        {"next_free_block_past_blocks", {"next_free_block_past_blocks"}, [](const planting& p) {
             const std::uint32_t blocks = p.header(20);
             p.wl(p.header(24), 0, blocks + 5);
             return adds_fail({new_id}, unclean,
                              "do_check_range: Getting dqdh_next_free " + str(blocks + 5) +
                                  " out of range 0-" + str(blocks - 1));
         }});
    // The root's words, read as a free block's head, count more entries than a block holds.
    rows.push_back({"next_free_block_is_root", {"next_free_block_is_root"}, [](const planting& p) {
                        const std::uint32_t count = words_of(p.image, 1).at(2) & 0xffff;
                        EXPECT_GT(count, 14u);
                        p.wl(p.header(24), 0, 1);
                        return adds_fail({new_id}, unclean,
                                         "do_check_range: Getting dqdh_entries " + str(count) +
                                             " out of range 0-14");
                    }});
    rows.push_back({"free_block_loop", {"free_block_loop"}, [](const planting& p) {
                        const std::uint32_t head = p.header(24);
                        p.wl(head, 0, head);
                        return adds_fail(
                            {new_id}, io_error,
                            "do_insert_tree: Free block already used in tree: block " + str(head));
                    }});

    // The head of the free-entry list, where a new entry goes.
    rows.push_back({"entries_past_slots", {"entries_past_slots"}, [](const planting& p) {
                        p.write("ww " + str(p.header(28)) + " 8 20\n");
                        return adds_fail(
                            {new_id}, unclean,
                            "do_check_range: Getting dqdh_entries 20 out of range 0-14");
                    }});
    rows.push_back({"next_out_of_range", {"next_out_of_range"}, [](const planting& p) {
                        const std::uint32_t blocks = p.header(20);
                        p.wl(p.header(28), 0, blocks + 5);
                        return adds_fail({new_id}, unclean,
                                         "do_check_range: Getting dqdh_next_free " +
                                             str(blocks + 5) + " out of range 0-" +
                                             str(blocks - 1));
                    }});
    rows.push_back({"previous_out_of_range", {"previous_out_of_range"}, [](const planting& p) {
                        const std::uint32_t blocks = p.header(20);
                        p.wl(p.header(28), 4, blocks + 5);
                        return adds_fail({new_id}, unclean,
                                         "do_check_range: Getting dqdh_prev_free " +
                                             str(blocks + 5) + " out of range 0-" +
                                             str(blocks - 1));
                    }});
    // Adds that fill the block at the head of the free-entry list, and one more, which meets a
    // full block: the kernel finds no free slot in it.
    const std::string no_slot = "find_free_dqentry: Data block full but it shouldn't";
    rows.push_back({"free_entry_head_full", {"free_entry_head_full"}, [=](const planting& p) {
                        // The kernel takes the block off the list before it looks for a slot.
                        p.wl(0, 28, full_block(p));
                        return adds_fail({new_id}, io_error, no_slot, true);
                    }});
    rows.push_back({"free_entry_full", {"free_entry_full"}, [=](const planting& p) {
                        const std::uint32_t head = p.header(28), full = full_block(p);
                        p.wl(head, 0, full);
                        p.wl(full, 4, head);
                        return adds_fail(new_ids(free_slots(p, head) + 1), io_error, no_slot);
                    }});
    rows.push_back({"free_entry_loop", {"free_entry_loop"}, [=](const planting& p) {
                        const std::uint32_t head = p.header(28);
                        p.wl(head, 0, head);
                        return adds_fail(new_ids(free_slots(p, head) + 1), io_error, no_slot);
                    }});
    // The second block of the list heads it, its previous block still the first: filled, it
    // leaves the list by the first's link, and the header still names it.
    rows.push_back(
        {"free_entry_head_links_back", {"free_entry_head_links_back"}, [=](const planting& p) {
             const std::uint32_t second = words_of(p.image, p.header(28)).at(0);
             p.wl(0, 28, second);
             return adds_fail(new_ids(free_slots(p, second) + 1), io_error, no_slot);
         }});
    // A block that is no data block of the tree heads the free-entry list: the new entry
    // goes into it.
    rows.push_back({"free_entry_in_tree", {"free_entry_in_tree"}, [](const planting& p) {
                        const std::uint32_t tree_block =
                            path_to(p.image, listed_id(p, 1u << 24))[3].block;
                        p.wl(0, 28, tree_block);
                        return entry_lands_in(tree_block);
                    }});
    rows.push_back({"free_entry_free_block", {"free_entry_free_block"}, [](const planting& p) {
                        // The second free block: the first goes to the new id's path, and then
                        // this one too, over the entry.
                        const std::uint32_t free_block = words_of(p.image, p.header(24)).at(0);
                        p.wl(0, 28, free_block);
                        probe probe = adds_fail({new_id}, "", "");
                        probe.judge = [free_block](const observed& o) {
                            EXPECT_EQ(o.section("add"), "");
                            EXPECT_EQ(words_of(o.image, free_block).at(4), new_id);
                        };
                        return probe;
                    }});
    rows.push_back({"free_entry_unreached", {"free_entry_unreached"}, [](const planting& p) {
                        // The first free block, off the free-block list.
                        const std::uint32_t leaked = p.header(24);
                        p.wl(0, 24, words_of(p.image, leaked).at(0));
                        p.wl(0, 28, leaked);
                        return entry_lands_in(leaked);
                    }});
    // No free entry: the new entry takes a new block, none of the data blocks with free slots.
    rows.push_back({"free_slots_off_list", {"free_slots_off_list"}, [](const planting& p) {
                        p.wl(0, 28, 0);
                        std::set<std::uint32_t> data_blocks;
                        for (const auto& e : entries_of(p.image)) data_blocks.insert(e.block);
                        probe probe = adds_fail({new_id}, "", "");
                        probe.judge = [data_blocks](const observed& o) {
                            EXPECT_EQ(o.section("add"), "");
                            const auto place = entry_of(o.image, new_id);
                            EXPECT_NE(place.block, 0u);
                            EXPECT_EQ(data_blocks.count(place.block), 0u) << place.block;
                        };
                        return probe;
                    }});

    // Blocks off the free-block list stay as they are through more churn.
    rows.push_back({"block_leaked", {"block_leaked"}, [](const planting& p) {
                        const std::uint32_t leaked = p.header(24);
                        p.wl(0, 24, words_of(p.image, leaked).at(0));
                        return stays_leaked(p, {leaked}, "block " + str(leaked) + " is neither",
                                            true);
                    }});
    rows.push_back({"blocks_leaked", {"blocks_leaked"}, [](const planting& p) {
                        const std::uint32_t first = p.header(24);
                        const std::uint32_t second = words_of(p.image, first).at(0);
                        EXPECT_EQ(second, first + 1);
                        p.wl(0, 24, words_of(p.image, second).at(0));
                        return stays_leaked(p, {first, second},
                                            "blocks " + str(first) + " to " + str(second) +
                                                " (2 blocks) are neither",
                                            false);
                    }});
    // A tree block heads the free-block list: the kernel gives it to the new id's path, and
    // the ids below it lose their entries.
    rows.push_back({"free_block_in_tree", {"free_block_in_tree"}, [](const planting& p) {
                        const std::uint32_t y = listed_id(p, 1u << 24);
                        const std::uint32_t tree_block = path_to(p.image, y)[3].block;
                        EXPECT_NE(p.kernel->at(y), quota_record{});
                        p.wl(0, 24, tree_block);
                        return probe{mounted("section @ add\nquota_guest setlimits user /dev/@ " +
                                             str(new_id) + " 70 60 50 40\n" +
                                             get_steps({{y, quota_record{}, ""}})),
                                     [=](const observed& o) {
                                         EXPECT_EQ(o.section("add"), "");
                                         expect_answers(o, {{y, quota_record{}, ""}});
                                         EXPECT_EQ(path_to(o.image, new_id).at(1).target,
                                                   tree_block);
                                     }};
                    }});

    // X's data block (the full one, off the free-entry list): random bytes, or a second half
    // that repeats another data block's.
    rows.push_back({"data_block_random", {"data_block_random"}, [](const planting& p) {
                        const std::uint32_t block = full_block(p);
                        std::vector<std::uint32_t> ids;
                        for (const auto& e : entries_of(p.image))
                            if (e.block == block) ids.push_back(e.id);
                        std::string noise;
                        std::uint64_t r = 88172645463325252ull;
                        for (int i = 0; i < 256; ++i) {
                            r ^= r << 13;
                            r ^= r >> 7;
                            r ^= r << 17;
                            noise += "wl " + str(block) + " " + str(4 * i) + " " +
                                     str(static_cast<std::uint32_t>(r)) + "\n";
                        }
                        p.write(noise);
                        const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
                        return lookups_fail(p, ids, *low, *high, io_error);
                    }});
    rows.push_back(
        {"data_block_torn", {"data_block_torn"}, [](const planting& p) {
             const std::uint32_t block = full_block(p);
             std::uint32_t other = 0;
             std::vector<lookup> lookups;
             for (const auto& e : entries_of(p.image)) {
                 if (e.block != block && other == 0) other = e.block;
                 // The entries wholly in the first half read as before, those of
                 // the second fail.
                 if (e.block == block && 16 + 72 * (e.slot + 1) <= 512)
                     lookups.push_back({e.id, p.kernel->at(e.id), ""});
                 else if (e.block == block && 16 + 72 * e.slot >= 512)
                     lookups.push_back({e.id, std::nullopt, io_error});
             }
             const auto other_words = words_of(p.image, other);
             std::string half;
             for (int i = 128; i < 256; ++i)
                 half += "wl " + str(block) + " " + str(4 * i) + " " + str(other_words[i]) + "\n";
             p.write(half);
             return probe{mounted(get_steps(lookups)), [=](const observed& o) {
                              expect_answers(o, lookups);
                              EXPECT_EQ(quota_file_words(o.image, blocks_of(o.image)), o.before);
                          }};
         }});
    // X's level 3 tree block all zero: the kernel finds no entry of X (and frees the block
    // when the entry it adds for the answer goes).
    rows.push_back(
        {"empty_tree_block_loses", {"empty_tree_block_loses"}, [](const planting& p) {
             const std::uint32_t x = listed_id(p);
             const std::uint32_t block = path_to(p.image, x)[3].block;
             std::string zeros;
             for (int i = 0; i < 256; ++i) zeros += "wl " + str(block) + " " + str(4 * i) + " 0\n";
             p.write(zeros);
             const auto [first, last] = span_at(x, 2);
             return lookups_answer(
                 p, first, last,
                 {{first, quota_record{}, ""}, {x, quota_record{}, ""}, {last, quota_record{}, ""}},
                 false);
         }});

    // "Blocks" just past the free-entry list's blocks, the free-block list empty: the ids
    // whose paths reach past it fail, and the new id's first new block is block "Blocks".
    rows.push_back({"blocks_below_use", {"blocks_below_use"}, [](const planting& p) {
                        std::uint32_t blocks = 0;
                        for (std::uint32_t b = p.header(28); b != 0; b = words_of(p.image, b).at(0))
                            blocks = std::max(blocks, b + 1);
                        p.wl(0, 20, blocks);
                        p.wl(0, 24, 0);
                        const auto path = path_to(p.image, 80000000);
                        std::uint32_t past = 0;
                        for (const auto& step : path)
                            if (step.target >= blocks && past == 0) past = step.target;
                        EXPECT_NE(past, 0u);
                        return probe{mounted(get_steps({{80000000, std::nullopt, unclean}}) +
                                             "section @ add\nquota_guest setlimits user /dev/@ " +
                                             str(new_id) + " 70 60 50 40\n"),
                                     [=](const observed& o) {
                                         expect_answers(o, {{80000000, std::nullopt, unclean}});
                                         EXPECT_NE(o.log().find("do_check_range: Getting block " +
                                                                str(past) + " out of range 1-" +
                                                                str(blocks - 1)),
                                                   std::string::npos)
                                             << o.log();
                                         EXPECT_EQ(o.section("add"), "");
                                         EXPECT_EQ(path_to(o.image, new_id).at(1).target, blocks);
                                     }};
                    }});
    // A word naming a block of the file that lies at or past "Blocks" (the file grown by four
    // blocks of zeros).
    rows.push_back({"word_past_blocks", {"word_past_blocks"}, [](const planting& p) {
                        const std::uint32_t blocks = p.header(20);
                        grow_past_blocks(p, 4);
                        const std::uint32_t x = listed_id(p);
                        const auto path = path_to(p.image, x);
                        p.wl(path[2].block, 4 * path[2].word, blocks + 1);
                        const auto [first, last] = span_at(x, 2);
                        return lookups_fail(p, {first, x, last}, first, last, unclean);
                    }});
    // Bytes in a block past "Blocks", and (with the size cut back to "Blocks") mapped past
    // the size: with no free block to take, the kernel grows the file over them.
    rows.push_back({"blocks_past_blocks_hold_bytes",
                    {"blocks_leaked", "blocks_past_blocks_hold_bytes"},
                    [](const planting& p) {
                        const std::uint32_t blocks = p.header(20);
                        grow_past_blocks(p, 4);
                        p.wl(blocks + 1, 100, 12345);
                        p.wl(0, 24, 0);
                        return grows_over(blocks + 1, 100);
                    }});
    rows.push_back({"blocks_mapped_past_size",
                    {"blocks_mapped_past_size", "blocks_leaked", "blocks_past_blocks_hold_bytes"},
                    [](const planting& p) {
                        const std::uint32_t blocks = p.header(20);
                        grow_past_blocks(p, 4);
                        p.wl(blocks + 1, 100, 12345);
                        cut_quota_inode_size(p.image, "user", blocks * 1024ull);
                        p.wl(0, 24, 0);
                        return grows_over(blocks + 1, 100);
                    }});

    // Entries that no lookup reaches: the kernel answers their ids with empty entries.
    rows.push_back({"entries_hidden",
                    {"word_missing", "entries_hidden", "empty_tree_block_loses"},
                    [](const planting& p) {
                        // Every level 3 word that names X's data block set to 0 (tree
                        // blocks left with no word, and ids that their parents' words
                        // alone reached, give the other two codes).
                        const std::uint32_t block = path_to(p.image, listed_id(p))[3].target;
                        std::vector<lookup> lookups;
                        std::string zeros;
                        for (const auto& e : entries_of(p.image))
                            if (e.block == block) {
                                lookups.push_back({e.id, quota_record{}, ""});
                                const auto step = path_to(p.image, e.id).at(3);
                                zeros +=
                                    "wl " + str(step.block) + " " + str(4 * step.word) + " 0\n";
                            }
                        p.write(zeros);
                        return probe{mounted(get_steps(lookups)),
                                     [=](const observed& o) { expect_answers(o, lookups); }};
                    }});
    // A second entry of X, with other limits, in a free slot after X's: the kernel finds X's
    // first, never the second.
    rows.push_back(
        {"entry_shadowed", {"entry_shadowed"}, [](const planting& p) {
             const std::uint32_t x = listed_id(p);
             const auto place = entry_of(p.image, x);
             const auto block_words = words_of(p.image, place.block);
             const std::uint32_t from = place.byte / 4;
             std::uint32_t to = 0;
             for (std::uint32_t slot = (from - 4) / 18 + 1; slot < 14 && to == 0; ++slot) {
                 bool zero = true;
                 for (std::uint32_t w = 0; w < 18; ++w)
                     zero = zero && block_words[4 + 18 * slot + w] == 0;
                 if (zero) to = 4 + 18 * slot;
             }
             EXPECT_NE(to, 0u) << "no free slot after X's";
             std::string copy;
             for (std::uint32_t w = 0; w < 18; ++w)  // word 8: bhardlimit's low half
                 copy += "wl " + str(place.block) + " " + str(4 * (to + w)) + " " +
                         str(w == 8 ? 4242u : block_words[from + w]) + "\n";
             copy += "ww " + str(place.block) + " 8 " + str((block_words[2] & 0xffff) + 1) + "\n";
             p.write(copy);
             return lookups_answer(p, x, x, {{x, p.kernel->at(x), ""}});
         }});
    // The full block counting 1: deleting one of its entries (new ids have no usage, so
    // limits of 0 delete them) frees the block with the others still in it, which the kernel
    // reads until the block is handed out again.
    rows.push_back({"entries_below_used", {"entries_below_used"}, [](const planting& p) {
                        const std::uint32_t block = full_block(p);
                        std::vector<lookup> others;
                        for (const auto& e : entries_of(p.image))
                            if (e.block == block && e.id != 80000000)
                                others.push_back({e.id, p.kernel->at(e.id), ""});
                        p.write("ww " + str(block) + " 8 1\n");
                        return probe{
                            mounted("quota_guest setlimits user /dev/@ 80000000 0 0 0 0\n" +
                                    get_steps(others)),
                            [=](const observed& o) {
                                expect_answers(o, others);
                                EXPECT_EQ(words_of(o.image, 0).at(6), block);
                                const auto after = words_of(o.image, block);
                                for (const auto& l : others) {
                                    bool held = false;
                                    for (std::uint32_t slot = 0; slot < 14; ++slot)
                                        held = held || after[4 + 18 * slot] == l.id;
                                    EXPECT_TRUE(held) << l.id;
                                }
                            }};
                    }});
    // The second block of the free-entry list names the third as its previous block: when the
    // head fills and leaves the list, the kernel writes the second's link anew.
    rows.push_back({"free_entry_previous", {"free_entry_previous"}, [](const planting& p) {
                        const std::uint32_t head = p.header(28);
                        const std::uint32_t second = words_of(p.image, head).at(0);
                        p.wl(second, 4, words_of(p.image, second).at(0));
                        probe probe = adds_fail(new_ids(free_slots(p, head)), "", "");
                        probe.judge = [second](const observed& o) {
                            EXPECT_EQ(o.section("add"), "");
                            EXPECT_EQ(words_of(o.image, 0).at(7), second);
                            EXPECT_EQ(words_of(o.image, second).at(1), 0u);
                            const std::string report = tallyprobe("user", o.image, "check\n").out;
                            EXPECT_NE(report.find("\n0 faults, 0 warnings\n"), std::string::npos)
                                << report.substr(0, 2000);
                        };
                        return probe;
                    }});
    // The block that holds ids 81000000 up alone counting one entry more: when every one of
    // them goes, the count stays at 1 and the block is not freed.
    rows.push_back({"entries_above_used", {"entries_above_used"}, [](const planting& p) {
                        const std::uint32_t block = p.header(28);
                        EXPECT_EQ(entry_of(p.image, 81000000).block, block);
                        p.write("ww " + str(block) + " 8 " + str(own_ids + 1) + "\n");
                        std::string steps = "section @ delete\n";
                        for (std::uint32_t k = 0; k < own_ids; ++k)
                            steps += "quota_guest setlimits user /dev/@ " + str(81000000 + k) +
                                     " 0 0 0 0\n";
                        return probe{mounted(steps), [block](const observed& o) {
                                         EXPECT_EQ(o.section("delete"), "");
                                         const auto after = words_of(o.image, block);
                                         EXPECT_EQ(after.at(2) & 0xffff, 1u);
                                         for (std::uint32_t w = 4; w < 256; ++w)
                                             EXPECT_EQ(after[w], 0u) << w;
                                         EXPECT_NE(words_of(o.image, 0).at(6), block);
                                     }};
                    }});
    return rows;
}

}  // namespace

TEST(kernel_effects, every_row_confirmed_in_the_list_and_nothing_else) {
    std::set<std::string> table, listed;
    for (const auto& row : effect_rows()) table.insert(row.name);
    for (const auto& [code, s] : kernel_effects::read_list(KERNEL_EFFECTS_TABLE))
        if (s.word == "confirmed") listed.insert(code);
    EXPECT_EQ(table, listed);
}

TEST(kernel_effects, each_planted_fault_does_in_the_kernel_what_check_says) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const fs::path churned = make_quota_image(dir, "churned.img", 1024);
    // After the churn, the ids from 80000000 up fill the block that heads the free-entry
    // list (full_block): it leaves the list, as no churn leaves a block.
    std::string fill = "mount_quota vda\n";
    for (std::uint32_t k = 0; k < 14; ++k)
        fill += "quota_guest setlimits user /dev/vda " + str(80000000 + k) + " 1 1 1 1\n";
    const auto first = boot(dir, {churned}, churn_script(1, 37, 2000) + fill + "unmount vda\n");
    ASSERT_TRUE(first.finished) << first.console;
    // Then, the free-entry list set aside, the ids from 81000000 up go into a block of their
    // own, which heads the list when the list is put back as the kernel would have linked it:
    // no churn leaves a block whose every entry can go.
    const auto head = words_of(churned, 0).at(7);
    ASSERT_EQ(tallyprobe("user", churned, "wl 0 28 0\n", true).status, 0);
    std::string own = "mount_quota vda\n";
    for (std::uint32_t k = 0; k < own_ids; ++k)
        own += "quota_guest setlimits user /dev/vda " + str(81000000 + k) + " 1 1 1 1\n";
    const auto second = boot(dir, {churned}, own + "unmount vda\n" + list_script(1));
    ASSERT_TRUE(second.finished) << second.console;
    const auto own_block = words_of(churned, 0).at(7);
    ASSERT_EQ(tallyprobe("user", churned,
                         "wl " + str(own_block) + " 0 " + str(head) + "\nwl " + str(head) + " 4 " +
                             str(own_block) + "\n",
                         true)
                  .status,
              0);
    const auto listing = listed(second, 0, "user");
    ASSERT_TRUE(listing.complete) << listing.trailer;
    expect_checks_clean("user", churned, listing.records.size());

    struct planted {
        std::string name;
        fs::path image;
        probe p;
        std::string before;
    };
    std::vector<planted> copies;
    const auto rows = effect_rows();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        planting p{dir.path(row.name + ".img"), &listing.records};
        // Sparse, as the image is: some fifty copies of 256 MiB in full would fill a small disk.
        const auto copied =
            run_command({"cp", "--sparse=always", churned.string(), p.image.string()});
        ASSERT_EQ(copied.status, 0) << copied.err;
        planted c{row.name, p.image, row.plant(p), ""};
        if (HasFatalFailure()) continue;
        const auto codes = codes_of(p.image, row.check);
        EXPECT_EQ(codes.faults.empty() ? codes.warnings : codes.faults, row.codes) << codes.report;
        c.before = quota_file_words(p.image, blocks_of(p.image));
        copies.push_back(std::move(c));
    }

    // Up to 19 copies a boot (the harness attaches at most 20 disks).
    constexpr std::size_t per_boot = 19;
    for (std::size_t from = 0; from < copies.size(); from += per_boot) {
        const std::size_t to = std::min(copies.size(), from + per_boot);
        std::vector<fs::path> disks;
        // Every line of the kernel's: its quota errors are rate-limited otherwise.
        std::string script = "echo 0 > /proc/sys/kernel/printk_ratelimit\n";
        for (std::size_t c = from; c < to; ++c) {
            disks.push_back(copies[c].image);
            script += std::regex_replace(copies[c].p.steps, std::regex("@"), disk_name(c - from));
        }
        const auto run = boot(dir, disks, script);
        ASSERT_TRUE(run.finished) << run.console;
        for (std::size_t c = from; c < to; ++c) {
            SCOPED_TRACE(copies[c].name);
            copies[c].p.judge({disk_name(c - from), &run, copies[c].image, copies[c].before});
            // Each batch's copies go once judged, unless kept to look at.
            if (std::getenv("TALLYPROBE_KERNEL_KEEP") == nullptr) fs::remove(copies[c].image);
        }
    }
}

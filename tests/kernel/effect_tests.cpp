// The kernel confirms what check says it does with each fault. One row per finding code whose
// row in check's table states an effect: a damage planted in a copy of a file that the kernel
// wrote under churn, which makes check report exactly that code, and what the running kernel
// then does with the copy (the answers to Q_GETQUOTA for the ids that the text names and their
// neighbours, chown into them, the mount's result and the kernel's log line, the file's bytes
// after it adds an entry). effects.txt lists every code that states an effect, confirmed here
// or with why the kernel cannot show it; the table and that list must agree.
#include <gtest/gtest.h>

#include <algorithm>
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
        steps.push_back({number((*it)[1]), number((*it)[2]),
                         (*it)[3].matched ? number((*it)[3]) : 0u});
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
    const auto r = run_command({TALLYPROBE_BINARY, "-r", "-j", "-t", "user", image.string(),
                                "-c", check});
    check_codes codes;
    codes.report = r.out + r.err;
    static const std::regex finding(R"re("type":"finding","kind":"(fault|warning)","code":"(\w+)")re");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, finding) || line.find("\"cause_block\"") != std::string::npos)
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
            if (line.find(disk) != std::string::npos) out += std::regex_replace(line, stamp, "") + "\n";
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
    // warnings'; the first is the code that the row confirms, the others follow from it.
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
                                                  o.disk + " failed: " + error +
                                                  "\ninit: mount " + o.disk + " failed\n");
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
    const std::string own = "section @ own\nquota_guest own user /mnt/@ " + str(failing.front()) + "\n";
    return {mounted(get_steps(lookups) + own),
            [=](const observed& o) {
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
        rows.push_back({h.code, {h.code}, [h](const planting& p) {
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
        {"word_outside", 2,
         [](const planting& p, const path_step&) { return p.header(20) + 100; }, unclean},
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
                        return probe{mounted(get_steps(lookups)),
                                     [=](const observed& o) {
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
    rows.push_back(
        {"word_shares_tree_block", {"word_shares_tree_block"}, [](const planting& p) {
             // X's level 2 word names Y's level 3 block: X's lookup reads Y's words, finds
             // none at X's place, and the limits set on X go into Y's block.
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
             probe.steps = mounted(get_steps(probe.lookups) + "quota_guest setlimits user /dev/@ " +
                                   str(x) + " 70 60 50 40\n");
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
    rows.push_back({"data_block_all_zero", {"data_block_all_zero", "free_entry_unreached"},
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
                        const auto [low, high] = std::minmax_element(failing.begin(), failing.end());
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
    return rows;
}

}  // namespace

TEST(kernel_effects, every_row_confirmed_in_the_list_and_nothing_else) {
    std::set<std::string> table, listed;
    for (const auto& row : effect_rows()) table.insert(row.codes.front());
    for (const auto& [code, s] : kernel_effects::read_list(KERNEL_EFFECTS_TABLE))
        if (s.word == "confirmed") listed.insert(code);
    EXPECT_EQ(table, listed);
}

TEST(kernel_effects, each_planted_fault_does_in_the_kernel_what_check_says) {
    KERNEL_TIER_OR_SKIP();
    work_dir dir;
    const fs::path churned = make_quota_image(dir, "churned.img", 1024);
    const auto first = boot(dir, {churned}, churn_script(1, 37, 2000) + list_script(1));
    ASSERT_TRUE(first.finished) << first.console;
    const auto listing = listed(first, 0, "user");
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
        fs::copy_file(churned, p.image);
        planted c{row.name, p.image, row.plant(p), ""};
        if (HasFatalFailure()) continue;
        const auto codes = codes_of(p.image, row.check);
        EXPECT_EQ(codes.faults.empty() ? codes.warnings : codes.faults, row.codes) << codes.report;
        c.before = quota_file_words(p.image, blocks_of(p.image));
        copies.push_back(std::move(c));
    }

    // Up to 19 copies a boot, the disks after vda.
    constexpr std::size_t per_boot = 19;
    for (std::size_t from = 0; from < copies.size(); from += per_boot) {
        const std::size_t to = std::min(copies.size(), from + per_boot);
        std::vector<fs::path> disks;
        std::string script;
        for (std::size_t c = from; c < to; ++c) {
            disks.push_back(copies[c].image);
            script += std::regex_replace(copies[c].p.steps, std::regex("@"),
                                         disk_name(c - from));
        }
        const auto run = boot(dir, disks, script);
        ASSERT_TRUE(run.finished) << run.console;
        for (std::size_t c = from; c < to; ++c) {
            SCOPED_TRACE(copies[c].name);
            copies[c].p.judge({disk_name(c - from), &run, copies[c].image, copies[c].before});
        }
    }
}

// Answers as JSON Lines: the escaping of any bytes a string may hold, and the objects of each
// command read back and compared with the same command's text answer.

// g++ 12 warns, wrongly, of an uninitialised member deep inside std::regex when it is built
// with the sanitizers; the warning's place is in the library's headers, so this comes first.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "command_loop.hpp"
#include "fixtures.hpp"
#include "json_lines.hpp"
#include "json_reader.hpp"
#include "json_schema.hpp"
#include "memory_file.hpp"
#include "script_in_memory.hpp"
#include "output.hpp"
#include "tool_runner.hpp"
#include "transcript.hpp"

namespace {

std::string as_json(const std::string& bytes) {
    std::string out;
    append_json_string(out, bytes);
    return out;
}

struct escape_case {
    const char* name;
    std::string bytes, json;
};

TEST(json_strings, escape_exactly) {
    using namespace std::string_literals;
    const escape_case cases[] = {
        {"empty", "", R"("")"},
        {"plain", "Bad id: 7x", R"("Bad id: 7x")"},
        {"quote and backslash", "a\"b\\c/", R"("a\"b\\c/")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other control bytes, NUL and DEL", "\x00\x01\x1f\x7f"s, R"("\u0000\u0001\u001f\u007f")"},
        {"well-formed UTF-8 passes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
        {"a lone continuation byte", "a\x80z", R"("a\ufffdz")"},
        {"bytes that never begin a sequence", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
         R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"a surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"cut short before another byte", "\xe2\x82x", R"("\ufffd\ufffdx")"},
        {"cut short at the end", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
    };
    for (const escape_case& c : cases) EXPECT_EQ(as_json(c.bytes), c.json) << c.name;
}

// Every string of one or two bytes, and of three from the bytes where sequences change, comes
// out as a string that a strict reader takes; a well-formed one reads back as it was.
TEST(json_strings, any_bytes_read_back) {
    auto check = [](const std::string& bytes, bool well_formed) {
        std::string error;
        const std::optional<json_value> v = read_json(as_json(bytes), error);
        ASSERT_TRUE(v) << error;
        if (well_formed) {
            EXPECT_EQ(v->text, bytes);
        }
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)), a < 0x80);
        for (int b = 0; b < 256; ++b) {
            const std::string two{static_cast<char>(a), static_cast<char>(b)};
            const bool well_formed =
                (a < 0x80 && b < 0x80) || (a >= 0xc2 && a <= 0xdf && b >= 0x80 && b <= 0xbf);
            check(two, well_formed);
        }
    }
    const unsigned char edges[] = {0x00, 0x22, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                   0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (unsigned char a : edges)
        for (unsigned char b : edges)
            for (unsigned char c : edges)
                check(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)},
                      false);
}

}  // namespace

// The objects of each command read back and compared, member by member, with the text that
// the same command prints on the same file.
namespace {

struct script_run {
    std::vector<json_value> objects;  // after the format's line
    std::vector<std::string> text;    // the lines of the text answers
    int status;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return lines;
}

// Runs the commands under -r, once as text and once under -j; both end alike.
script_run run_both(const std::string& path, const std::vector<std::string>& commands) {
    tool_run how;
    how.argv = {"tallyprobe", "-r"};
    for (const std::string& c : commands) {
        how.argv.push_back("-c");
        how.argv.push_back(c);
    }
    how.argv.push_back(path);
    const tool_result text = run_tool(how);
    how.argv.insert(how.argv.begin() + 1, "-j");
    const tool_result json = run_tool(how);
    EXPECT_EQ(json.status, text.status);
    EXPECT_EQ(json.err, text.err);
    std::vector<json_value> objects = read_json_lines(json.out);
    EXPECT_FALSE(objects.empty());
    if (!objects.empty()) objects.erase(objects.begin());
    return {std::move(objects), lines_of(text.out), text.status};
}

std::uint64_t number_at(const std::smatch& m, int i) { return std::stoull(m[i].str()); }

// Walks the text lines in step with the objects.
class text_cursor {
public:
    explicit text_cursor(const std::vector<std::string>& lines) : lines_(lines) {}
    // The next line, matched against `pattern`; fails the test when it does not match.
    std::smatch next(const std::string& pattern) {
        std::smatch m;
        if (at_ >= lines_.size()) {
            ADD_FAILURE() << "no text line left for " << pattern;
            return m;
        }
        // The match points into the line, which lives as long as the run.
        const std::string& line = lines_[at_++];
        if (!std::regex_match(line, m, std::regex(pattern)))
            ADD_FAILURE() << "line " << line << " is not " << pattern;
        return m;
    }
    bool at_end() const { return at_ == lines_.size(); }

private:
    const std::vector<std::string>& lines_;
    std::size_t at_ = 0;
};

// "Level 1: block 2 word 3 -> block 9: why", "Level 0: block 1" for the root's reference.
const std::string step_pattern =
    R"(Level (\d+): block (\d+)(?: word (\d+) -> (?:block (\d+)|none))?(?:: (.*))?)";

void expect_step(const json_value& o, text_cursor& text) {
    const std::smatch m = text.next(step_pattern);
    if (m.empty()) return;
    if (!m[3].matched) {  // the root's reference: no word holds it
        EXPECT_EQ(o["level"].integer(), -1);
        EXPECT_EQ(o["block"].number(), 0u);
        EXPECT_EQ(o["word"].number(), 0u);
        EXPECT_EQ(o["reference"].number(), number_at(m, 2));
    } else {
        EXPECT_EQ(o["level"].integer(), static_cast<std::int64_t>(number_at(m, 1)));
        EXPECT_EQ(o["block"].number(), number_at(m, 2));
        EXPECT_EQ(o["word"].number(), number_at(m, 3));
        EXPECT_EQ(o["reference"].number(), m[4].matched ? number_at(m, 4) : 0u);
        EXPECT_EQ(o["verdict"].text == "none", !m[4].matched);
    }
    EXPECT_EQ(o.has("why"), m[5].matched);
    if (m[5].matched) {
        EXPECT_EQ(o["why"].text, m[5].str());
    }
    EXPECT_EQ(o["verdict"].text == "good" || o["verdict"].text == "none", !m[5].matched);
}

// "ID: 7 B: 3/2(7)/1 I: 6/5(8)/4": version 0 prints its id signed.
void expect_entry_line(const json_value& o, const std::smatch& m, int first) {
    EXPECT_EQ(static_cast<std::uint32_t>(std::stoll(m[first].str())), o["id"].number());
    const char* order[] = {"curspace",  "bsoftlimit", "btime", "bhardlimit",
                           "curinodes", "isoftlimit", "itime", "ihardlimit"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(o[order[i]].number(), number_at(m, first + 1 + i)) << order[i];
}
const std::string entry_line_pattern =
    R"(ID: (-?\d+) B: (\d+)/(\d+)\((\d+)\)/(\d+) I: (\d+)/(\d+)\((\d+)\)/(\d+))";

void expect_same_answers(const script_run& run) {
    text_cursor text(run.text);
    for (const json_value& o : run.objects) {
        const std::string type = o["type"].text;
        const std::string command = o["command"].text;
        SCOPED_TRACE(command + " " + type);
        if (type == "finding") {
            const std::smatch m = text.next(R"((Fault|Warning) at block (\d+) byte (\d+): (.*))");
            if (m.empty()) continue;
            EXPECT_EQ(o["kind"].text, m[1] == "Fault" ? "fault" : "warning");
            EXPECT_EQ(o["block"].number(), number_at(m, 2));
            EXPECT_EQ(o["byte"].number(), number_at(m, 3));
            // The text's "; mend: wl B O V" is the object's "mend".
            const std::string said = m[4].str();
            const std::size_t mend = said.find("; mend: ");
            EXPECT_EQ(o["message"].text, said.substr(0, mend));
            EXPECT_EQ(o.has("mend"), mend != std::string::npos);
            if (mend != std::string::npos) {
                EXPECT_EQ(o["mend"].text, said.substr(mend + 8));
            }
            EXPECT_FALSE(o["code"].text.empty());
        } else if (type == "summary" && command == "check") {
            const std::smatch seen = text.next(
                R"(Seen: tree blocks (\d+), (\d+), (\d+), (\d+) \(levels 0 to 3\); data blocks (\d+); free blocks (\d+); entries (\d+))");
            const std::smatch totals = text.next(
                R"((\d+) faults?, (\d+) warnings?(?:; (\d+) ids? the kernel cannot reach, (\d+) of them with limits)?)");
            if (seen.empty() || totals.empty()) continue;
            ASSERT_EQ(o["tree_blocks"].items.size(), 4u);
            for (int level = 0; level < 4; ++level)
                EXPECT_EQ(o["tree_blocks"][static_cast<std::size_t>(level)].number(),
                          number_at(seen, 1 + level));
            EXPECT_EQ(o["data_blocks"].number(), number_at(seen, 5));
            EXPECT_EQ(o["free_blocks"].number(), number_at(seen, 6));
            EXPECT_EQ(o["entries"].number(), number_at(seen, 7));
            EXPECT_EQ(o["faults"].number(), number_at(totals, 1));
            EXPECT_EQ(o["warnings"].number(), number_at(totals, 2));
            EXPECT_EQ(o["unreachable_ids"].number(), totals[3].matched ? number_at(totals, 3) : 0);
            EXPECT_EQ(o["unreachable_with_limits"].number(),
                      totals[4].matched ? number_at(totals, 4) : 0);
        } else if (type == "entry" && command == "dump") {
            const std::smatch m = text.next(R"(block (\d+) slot (\d+): )" + entry_line_pattern +
                                            R"(( \(misplaced\))?)");
            if (m.empty()) continue;
            EXPECT_EQ(o["block"].number(), number_at(m, 1));
            EXPECT_EQ(o["slot"].number(), number_at(m, 2));
            expect_entry_line(o, m, 3);
            EXPECT_EQ(o["misplaced"].boolean, m[12].matched);
        } else if (type == "bad_reference" || type == "step") {
            expect_step(o, text);
        } else if (type == "absent") {
            const std::smatch m =
                text.next(R"(id (\d+): referenced by block (\d+) word (\d+) but not present)");
            if (m.empty()) continue;
            EXPECT_EQ(o["id"].number(), number_at(m, 1));
            EXPECT_EQ(o["block"].number(), number_at(m, 2));
            EXPECT_EQ(o["word"].number(), number_at(m, 3));
        } else if (type == "summary" && command == "dump") {
            const std::smatch m =
                text.next(R"((\d+) (?:entry|entries) listed, (\d+) bad references? skipped)");
            if (m.empty()) continue;
            EXPECT_EQ(o["entries"].number(), number_at(m, 1));
            EXPECT_EQ(o["bad_references"].number(), number_at(m, 2));
        } else if (type == "entry" && command == "find") {
            const std::smatch where = text.next(R"(Entry: block (\d+) slot (\d+) byte (\d+))");
            text.next(entry_line_pattern);
            if (where.empty()) continue;
            EXPECT_EQ(o["block"].number(), number_at(where, 1));
            EXPECT_EQ(o["slot"].number(), number_at(where, 2));
            EXPECT_EQ(o["byte"].number(), number_at(where, 3));
            for (const json_value& field : o["fields"].items) {
                const std::smatch m =
                    text.next(R"(Field (\w+) at byte (\d+) \((\d+) bytes\): (\d+))");
                if (m.empty()) break;
                EXPECT_EQ(field["name"].text, m[1].str());
                EXPECT_EQ(field["byte"].number(), number_at(m, 2));
                EXPECT_EQ(field["width"].number(), number_at(m, 3));
                EXPECT_EQ(field["value"].number(), number_at(m, 4));
            }
        } else if (type == "error") {
            const std::vector<std::string> want = lines_of(o["error"].text + "\n");
            for (const std::string& line : want)
                text.next(std::regex_replace(line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
        } else {
            ADD_FAILURE() << "an object of no known type";
        }
    }
    EXPECT_TRUE(text.at_end()) << "text lines with no object";
}

// The sample, and copies of it and of the four-id tree with damage planted: a word past the
// end, an entry whose id no longer matches its place (misplaced, and its old id absent), a
// data block cut off by the end of the file, an unknown version.
struct damaged_file {
    const char* name;
    std::string bytes;
    std::vector<std::string> commands;
};

// Under -j, check lists everything, what a fault explains too, as "check all" does in text.
std::vector<damaged_file> files_to_compare() {
    std::vector<damaged_file> files;
    const std::vector<std::string> all_ids = {"find 0", "find 1", "find 33", "find 99999",
                                              "find 4294967295"};
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> b) {
        a.insert(a.end(), b);
        return a;
    };
    files.push_back({"sample", sample_bytes(), with(all_ids, {"check all", "dump"})});

    std::string past_end = sample_bytes();
    quota_writer::store(past_end, 1024 + 0, 4, 99);  // root word 0 -> block 99
    files.push_back({"root word past the end", past_end, with(all_ids, {"check all", "dump"})});

    for (int version : {0, 1}) {
        quota_writer::file tree = four_id_tree(version);
        const quota_writer::placement& one = tree.placed[0];  // id 1, block 5 slot 0
        // Its id becomes 0xfffffffe: printed signed (-2) under version 0, and misplaced.
        quota_writer::store(tree.bytes, one.data_block * 1024 + one.byte, 4, 0xfffffffe);
        // Id 70000's level 2 word names block 99.
        const quota_writer::placement& last = tree.placed[3];
        quota_writer::store(tree.bytes, last.tree_blocks[2] * 1024 + 4 * (70000 >> 8 & 0xff), 4,
                            99);
        files.push_back({version == 0 ? "four ids, version 0, damaged" : "four ids, damaged",
                         tree.bytes,
                         {"check all", "dump", "find 1", "find 2", "find 70000", "find 4294967294",
                          "dump " + std::to_string(version)}});
    }

    std::string cut = sample_bytes();
    cut.resize(3 * 1024 + 100);  // level 2 block 3 lies past the end
    files.push_back({"cut short", cut, {"check all", "dump", "find 2"}});

    std::string unknown_version = sample_bytes();
    quota_writer::store(unknown_version, 4, 4, 7);
    files.push_back(
        {"unknown version", unknown_version, {"check all", "dump 1", "find 2 1", "find 2"}});
    return files;
}

TEST(json_answers, read_back_as_the_text_says) {
    for (const damaged_file& f : files_to_compare()) {
        SCOPED_TRACE(f.name);
        scratch_dir dir;
        const std::string path = dir.path("quota").string();
        write_file(path, f.bytes);
        // Each command alone, since a run stops at the first that fails.
        for (const std::string& command : f.commands) {
            SCOPED_TRACE(command);
            expect_same_answers(run_both(path, {command}));
        }
        // And all of them in one run, up to the first that fails.
        const script_run together = run_both(path, f.commands);
        expect_same_answers(together);
        EXPECT_EQ(read_file(path), f.bytes);
    }
}

}  // namespace

// Whole runs under -j, byte for byte: the format's line first, each command's objects, the
// objects of a failure and of text with no JSON form, strings from hostile input.
namespace {

const std::string format_line = "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n";

std::string json_lines(std::span<const std::string> objects) {
    std::string out = format_line;
    for (const std::string& o : objects) out += o + "\n";
    return out;
}
std::string json_lines(std::initializer_list<std::string> objects) {
    return json_lines(std::span<const std::string>(objects.begin(), objects.size()));
}

// The help text as one JSON string: it holds nothing to escape but its line ends.
std::string help_as_json() {
    std::string text = help_text.substr(0, help_text.size() - 1);
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "\"" + out + "\"";
}

std::vector<std::string> script(std::initializer_list<std::string> commands) {
    std::vector<std::string> args = {"-j"};
    for (const std::string& c : commands) {
        args.push_back("-c");
        args.push_back(c);
    }
    args.push_back("{file}");
    return args;
}

// id 2 of the four-id tree, version 1: block 5 slot 1, its entry at byte 16 + 72.
std::string four_with_bsoftlimit_4096() {
    std::string bytes = four_id_tree().bytes;
    put_bytes(bytes, 5 * 1024 + 88 + 40, le_bytes(4096, 8));
    return bytes;
}

std::vector<transcript> json_runs() {
    const std::string four = four_id_tree().bytes;
    return {
        {"version_first_then_each_answer", script({"ph", "pi"}), "", sample_bytes(),
         json_lines({R"({"command":"ph","type":"header","magic":3653246737,"quota_type":"user",)"
                     R"("version":1,"entry_size":72,"per_block":14})",
                     R"({"command":"pi","type":"info","flags":0,"blocks":19,"free_block":0,)"
                     R"("free_entry":11,"block_grace":604800,"inode_grace":604800})"}),
         "", 0},
        {"an_empty_script_prints_the_version_alone",
         {"-j", "-f", "-", "{file}"},
         "# nothing\n\n",
         sample_bytes(),
         format_line,
         "",
         0},
        {"q_ends_the_run", script({"q", "ph"}), "", sample_bytes(), format_line, "", 0},
        {"unknown_header_and_unknown_type", script({"ph"}), "", zeros(1024),
         json_lines({R"({"command":"ph","type":"header","magic":0,"quota_type":null,"version":0,)"
                     R"("entry_size":48,"per_block":21})"}),
         "", 0},
        {"a_failure_names_its_line_and_ends_the_run", script({"find 7x", "ph"}), "", sample_bytes(),
         json_lines({R"({"command":"find","type":"error","line":"find 7x","error":"Bad id: 7x"})"}),
         "", 8},
        {"hostile_bytes_in_a_command_word", script({"\x1b[2J\xff\x01\"\\ x\t\x7f"}), "",
         sample_bytes(),
         json_lines({R"({"command":"\u001b[2J\ufffd\u0001\"\\","type":"error",)"
                     R"("line":"\u001b[2J\ufffd\u0001\"\\ x\t\u007f",)"
                     R"("error":"Unknown command. Type h for help."})"}),
         "", 8},
        {"hostile_bytes_echoed_in_a_message",
         {"-j", "-f", "-", "{file}"},
         std::string("find 1\xc3\x00\xe2\x82\n", 11),
         sample_bytes(),
         json_lines({R"({"command":"find","type":"error","line":"find 1\ufffd\u0000\ufffd\ufffd",)"
                     R"("error":"Bad id: 1\ufffd\u0000\ufffd\ufffd"})"}),
         "",
         8},
        {"a_line_too_long_to_keep",
         {"-j", "-f", "-", "{file}"},
         std::string(5000, 'x') + "\nph\n",
         sample_bytes(),
         json_lines({R"({"command":"","type":"error","line":"","error":"Line too long."})"}),
         "",
         8},
        // The same under -c, where the whole line was typed: nothing of it is echoed.
        {"a_line_too_long_under_c", script({std::string(5000, 'x'), "ph"}), "", sample_bytes(),
         json_lines({R"({"command":"","type":"error","line":"","error":"Line too long."})"}),
         "", 8},
        {"a_message_of_two_lines", script({"set 2 bsoft 1"}), "", four,
         json_lines(
             {R"({"command":"set","type":"error","line":"set 2 bsoft 1","error":"Bad field: )"
              R"(bsoft\nFields: bhardlimit bsoftlimit curspace ihardlimit isoftlimit )"
              R"(curinodes btime itime"})"}),
         "", 8},
        {"text_with_no_json_form", script({"h"}), "", sample_bytes(),
         json_lines({R"({"command":"h","type":"text","line":"h","text":)" + help_as_json() + "}"}),
         "", 0},
        {"a_write_that_succeeds_prints_nothing", script({"ww 5 8 3"}), "", four, format_line, "", 0,
         [&four] {
             std::string bytes = four;
             put_bytes(bytes, 5 * 1024 + 8, le_bytes(3, 2));
             return bytes;
         }()},
        {"a_refused_write",
         {"-r", "-j", "-c", "wl 5 8 3", "{file}"},
         "",
         four,
         json_lines({R"({"command":"wl","type":"error","line":"wl 5 8 3",)"
                     R"("error":"Can't write value: Bad file descriptor"})"}),
         "",
         8},
        {"set", script({"set 2 bsoftlimit 4096"}), "", four,
         json_lines({R"({"command":"set","type":"set","id":2,"field":"bsoftlimit","before":202,)"
                     R"("after":4096,"block":5,"byte":128,"kept_entry":false})"}),
         "", 0, four_with_bsoftlimit_4096()},
        {"check_finds_faults", script({"check"}), "",
         [&four] {
             std::string bytes = four;
             put_bytes(bytes, 5 * 1024 + 8, le_bytes(3, 2));  // entries in use: 3, not 4
             return bytes;
         }(),
         json_lines(
             {R"({"command":"check","type":"finding","kind":"fault","code":"entries_below_used",)"
              R"("block":5,"byte":8,"message":"entries in use 3, but 4 slots hold an entry: the )"
              R"(kernel frees the block when the count reaches 0, with entries still in it",)"
              R"("field":"entries","mend":"ww 5 8 4"})",
              R"({"command":"check","type":"summary","tree_blocks":[1,1,2,3],"data_blocks":1,)"
              R"("free_blocks":0,"entries":4,"faults":1,"warnings":0,"unreachable_ids":0,)"
              R"("unreachable_with_limits":0})"}),
         "", 4},
    };
}

class json_run : public testing::TestWithParam<transcript> {};
TEST_P(json_run, prints_exactly) { expect_transcript(GetParam()); }
INSTANTIATE_TEST_SUITE_P(json_lines, json_run, testing::ValuesIn(json_runs()), case_name);

// ptb, pdq0 and pdq1 read the words and slots at the positions that the format gives them,
// spelled out here: word i at byte 4i; slot s at 16 + 48s (version 0) or 16 + 72s (version
// 1), with its fields at these bytes and widths, in the order that the objects name them.
struct slot_field {
    const char* name;
    std::size_t offset, width;
};
constexpr slot_field r0_fields[] = {
    {"id", 0, 4},         {"bhardlimit", 16, 4}, {"bsoftlimit", 20, 4},
    {"curspace", 24, 8},  {"ihardlimit", 4, 4},  {"isoftlimit", 8, 4},
    {"curinodes", 12, 4}, {"btime", 32, 8},      {"itime", 40, 8}};
constexpr slot_field r1_fields[] = {
    {"id", 0, 4},         {"bhardlimit", 32, 8}, {"bsoftlimit", 40, 8},
    {"curspace", 48, 8},  {"ihardlimit", 8, 8},  {"isoftlimit", 16, 8},
    {"curinodes", 24, 8}, {"btime", 56, 8},      {"itime", 64, 8}};

TEST(json_blocks, words_and_slots_at_their_bytes) {
    const std::string bytes = pattern_bytes(2 * 1024);
    auto at = [&bytes](std::size_t byte, std::size_t width) {
        return std::to_string(quota_writer::load(bytes, 1024 + byte, width));
    };
    std::string words;
    for (std::size_t i = 0; i < 256; ++i) words += (i ? "," : "") + at(4 * i, 4);
    auto quota_block = [&at](int version, std::span<const slot_field> fields, std::size_t size,
                             std::size_t slots) {
        std::string out = R"({"command":"pdq)" + std::to_string(version) +
                          R"(","type":"quota_block","block":1,"version":)" +
                          std::to_string(version) + ",\"entries\":" + at(8, 2) +
                          ",\"next_block\":" + at(0, 4) + ",\"prev_block\":" + at(4, 4) +
                          ",\"slots\":[";
        for (std::size_t s = 0; s < slots; ++s) {
            out += std::string(s ? "," : "") + "{\"slot\":" + std::to_string(s);
            for (const slot_field& f : fields)
                out += std::string(",\"") + f.name + "\":" + at(16 + size * s + f.offset, f.width);
            out += "}";
        }
        return out + "]}";
    };
    expect_transcript(
        {"ptb_pdq0_and_pdq1", script({"ptb 1", "pdq0 1", "pdq1 1"}), "", bytes,
         json_lines({R"({"command":"ptb","type":"tree_block","block":1,"words":[)" + words + "]}",
                     quota_block(0, r0_fields, 48, 21), quota_block(1, r1_fields, 72, 14)}),
         "", 0});
}

// rebuild under -j: its counts, and the new file as the text form writes it.
TEST(json_blocks, rebuild_reports_its_counts) {
    scratch_dir dir;
    const std::string source = dir.path("quota").string();
    const std::string target = dir.path("new\"quota\\").string();
    write_file(source, sample_bytes());
    tool_run how;
    how.argv = {"tallyprobe", "-r", "-j", "-c", "rebuild " + target, source};
    const tool_result r = run_tool(how);
    // The directory's own name holds nothing to escape.
    const std::string quoted_target = "\"" + dir.path("").string() + "new\\\"quota\\\\\"";
    EXPECT_EQ(r.out,
              json_lines({R"({"command":"rebuild","type":"rebuild","path":)" + quoted_target +
                          R"(,"entries":38,"blocks":19,"left_out":0,"salvaged":0,)"
                          R"("blocks_not_reached":0,"blocks_not_read":0})"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(target), sample_bytes());
    EXPECT_EQ(read_file(source), sample_bytes());
}

}  // namespace

// A block that cannot be read: the objects say where, and the command fails with an error
// object whose text is empty, since the command printed nothing else. Run in this process,
// on a file in memory whose block 5 (the four-id tree's data block) fails every read, with
// standard output caught in a file.
namespace {

TEST(json_unreadable_block, steps_say_where_and_the_error_is_empty) {
    const std::string step = R"({"command":"find","type":"step",)";
    const std::string bad = R"({"command":"dump","type":"bad_reference","level":3,)";
    const std::string why = R"(,"reference":5,"verdict":"unreadable","why":"can't read it: )"
                            R"(Input/output error"})";
    const std::string finding = R"({"command":"check","type":"finding","kind":"fault","code":)";
    const std::string eio =
        R"x( names block 5 as a data block, which can't be read (Input/output error): looking )x"
        R"x(up id 1 fails with an I/O error","target":5,"level":3})x";
    const struct {
        std::vector<const char*> commands;
        std::string out;
        int status = command_failed_status;  // with faults_found_status where check found any
    } rows[] = {
        {{"find 300", "ph"},
         json_lines({step + R"("level":0,"block":1,"word":0,"reference":2,"verdict":"good"})",
                     step + R"("level":1,"block":2,"word":0,"reference":3,"verdict":"good"})",
                     step + R"("level":2,"block":3,"word":1,"reference":6,"verdict":"good"})",
                     step + R"("level":3,"block":6,"word":44)" + why,
                     R"({"command":"find","type":"error","line":"find 300","error":""})"})},
        {{"dump", "ph"},
         json_lines({bad + R"("block":4,"word":1)" + why, bad + R"("block":4,"word":2)" + why,
                     bad + R"("block":6,"word":44)" + why, bad + R"("block":8,"word":112)" + why,
                     R"({"command":"dump","type":"summary","entries":0,"bad_references":4})",
                     R"({"command":"dump","type":"error","line":"dump","error":""})"})},
        {{"check", "ph"},
         json_lines(
             {finding + R"("free_entry_unreached","block":0,"byte":28,"message":"block 5 on the )"
                        R"(free-entry list is a block that the tree does not reach, not a data )"
                        R"(block of the tree: adding an entry writes into it","target":5})",
              // The block that can't be read is named once, at the first word naming it.
              finding + R"("word_unreadable","block":4,"byte":4,"message":"word 1)" + eio,
              R"({"command":"check","type":"summary","tree_blocks":[1,1,2,3],"data_blocks":0,)"
              R"("free_blocks":0,"entries":0,"faults":2,"warnings":0,"unreachable_ids":0,)"
              R"("unreachable_with_limits":0})",
              R"({"command":"check","type":"error","line":"check","error":""})"}),
         faults_found_status | command_failed_status},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.commands[0]);
        memory_quota_file file;
        file.bytes = four_id_tree().bytes;
        file.length = file.bytes.size();
        file.failing_block = 5;
        const script_in_memory_run r = run_script_in_memory(row.commands, file, true);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.status, row.status);
    }
}

}  // namespace

namespace {

// What rebuild leaves out, named under -j: an entry whose id another one kept ("left_out"),
// an id whose data block holds no entry of it, or can't be read, and the ids below a tree
// block that can't be read ("left_out_id"), and what the kernel does about them in the last
// object.
TEST(json_left_out, each_id_with_why_and_the_kernel_in_the_summary) {
    const std::string left_out_id = R"({"command":"rebuild","type":"left_out_id",)";
    const std::string summary = R"({"command":"rebuild","type":"rebuild","path":)";
    const std::string lost =
        R"("kernel":"the kernel finds no entry of the ids left out: no limits hold for )"
        R"(them, and it counts their usage from 0 as it changes"})";
    scratch_dir dir;
    const std::string path = dir.path("new").string();
    const std::string rebuild = "rebuild " + path;
    const struct {
        std::string name, bytes;
        std::int64_t failing;
        std::vector<std::string> out;
    } rows[] = {
        // Ids 1 to 20; slot 13 of block 5 (byte 952), id 14's entry, now says 16.
        {"overwritten_by_a_duplicate",
         [] {
             std::string bytes = quota_writer::write(marked_range(1, 20)).bytes;
             quota_writer::store(bytes, 5 * 1024 + 952, 4, 16);
             return bytes;
         }(),
         -1,
         {R"({"command":"rebuild","type":"left_out","block":5,"slot":13,"id":16,)"
          R"("kept_block":6,"kept_slot":1,"kept_reached":true})",
          left_out_id + R"("id":14,"block":5,"why":"overwritten"})",
          summary + "\"" + path +
              R"(","entries":19,"blocks":7,"left_out":1,"salvaged":0,"blocks_not_reached":0,)"
              R"("blocks_not_read":0,"ids_left_out":1,"kernel":"the kernel reads the entry )"
              R"(kept of each id that an entry left out held; it finds no entry of the ids )"
              R"(left out: no limits hold for them, and it counts their usage from 0 as it )"
              R"(changes"})"}},
        // The four-id tree's data block, which four words name.
        {"data_block_unreadable", four_id_tree().bytes, 5,
         {left_out_id + R"("id":1,"block":5,"why":"unreadable"})",
          left_out_id + R"("id":2,"block":5,"why":"unreadable"})",
          left_out_id + R"("id":300,"block":5,"why":"unreadable"})",
          left_out_id + R"("id":70000,"block":5,"why":"unreadable"})",
          summary + "\"" + path +
              R"(","entries":0,"blocks":2,"left_out":0,"salvaged":0,"blocks_not_reached":1,)"
              R"("blocks_not_read":1,"ids_left_out":4,)" + lost}},
        // The level 3 block of id 300, whose entry the words of ids 1 and 2 still reach.
        {"tree_block_unreadable", four_id_tree().bytes, 6,
         {left_out_id + R"("id":256,"last_id":511,"kept":1,"block":6,"why":"unreadable"})",
          summary + "\"" + path +
              R"(","entries":4,"blocks":9,"left_out":0,"salvaged":0,"blocks_not_reached":1,)"
              R"("blocks_not_read":1,"ids_left_out":1,)" + lost}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(path);
        memory_quota_file file;
        file.bytes = row.bytes;
        file.length = file.bytes.size();
        file.failing_block = row.failing;
        std::vector<std::string> want = row.out;
        // A block that can't be read fails the command.
        if (row.failing >= 0)
            want.push_back(R"({"command":"rebuild","type":"error","line":")" + rebuild +
                           R"(","error":""})");
        const script_in_memory_run r = run_script_in_memory({rebuild.c_str()}, file, true);
        EXPECT_EQ(r.out, json_lines(want));
        EXPECT_EQ(r.status, row.failing < 0 ? 0 : command_failed_status);
    }
}

// The records' schema (docs/records.schema.json), which every -j line that the tests print
// is checked against, tells a record as the tool prints it from one with a member planted of
// the wrong type, missing, unknown, or of a value that the record cannot hold.
TEST(record_schema, tells_each_planted_misfit) {
    const std::string header = R"({"command":"ph","type":"header","magic":3653246737,)"
                               R"("quota_type":"user","version":1,"entry_size":72,"per_block":14})";
    EXPECT_EQ(record_misfit(R"({"format":"tallyprobe-jsonl","version":1})"), "");
    EXPECT_EQ(record_misfit(header), "");
    const struct {
        std::string line, why;
    } misfits[] = {
        {R"({"command":"ph","type":"header","magic":"3653246737","quota_type":"user",)"
         R"("version":1,"entry_size":72,"per_block":14})",
         "magic is not of type integer"},
        {R"({"command":"ph","type":"header","magic":3653246737,"quota_type":"user",)"
         R"("version":1,"entry_size":72})",
         "the record lacks per_block"},
        {R"({"command":"ph","type":"header","magic":3653246737,"quota_type":"user",)"
         R"("version":1,"entry_size":72,"per_block":14,"extra":0})",
         "the record has a member the schema lacks: extra"},
        {R"({"command":"ph","type":"header","magic":3653246737,"quota_type":"users",)"
         R"("version":1,"entry_size":72,"per_block":14})",
         "quota_type fits none of what the schema allows"},
        {R"({"command":"check","type":"summary","tree_blocks":[1,1,"1",1],"data_blocks":1,)"
         R"("free_blocks":0,"entries":1,"faults":0,"warnings":0,"unreachable_ids":0,)"
         R"("unreachable_with_limits":0})",
         "tree_blocks[2] is not of type integer"},
        {R"({"command":"ph","type":"nothing"})", "the record fits none of what the schema allows"},
        // Any 64-bit value is a number that the record may hold.
        {R"({"command":"pi","type":"info","flags":0,"blocks":18446744073709551615,"free_block":0,)"
         R"("free_entry":0,"block_grace":0,"inode_grace":0})",
         ""},
        {R"({"command":"pi","type":"info","flags":-1,"blocks":19,"free_block":0,)"
         R"("free_entry":0,"block_grace":0,"inode_grace":0})",
         "flags is below 0"},
    };
    for (const auto& m : misfits) {
        SCOPED_TRACE(m.line);
        EXPECT_EQ(record_misfit(m.line), m.why);
    }
}

}  // namespace

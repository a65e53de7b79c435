/*
 * Builds the expected text of sessions and checks one run of the tool against it. The session
 * builders make rows whose output is the greeting, the answers and the last prompt.
 * expect_transcript turns a row into a file in a fresh directory, a command line and standard
 * input, runs the tool once, then compares both streams, the status and the file. The zero and
 * pattern builders give whole answers of the display commands, to be passed in as one answer.
 */
#include "transcript.hpp"

const std::string help_text =
    "Simple utility for debugging quota.\n"
    "Commands:\n"
    "h - help\n"
    "q - quit\n"
    "ptb <blk> - print block as tree block\n"
    "pdq0 <blk> - print block as quota block of version 0 structures\n"
    "pdq1 <blk> - print block as quota block of version 1 structures\n"
    "pi - print base info\n"
    "ww <blk> <off> <val> - write word to given block on given offset\n"
    "wl <blk> <off> <val> - write long ...\n"
    "ph - print header: magic, quota type and version\n"
    "find <id> [0|1] - walk the tree to an id's entry and show it\n"
    "dump [0|1] - list every entry that the tree reaches\n"
    "set <id> <field> <value> [0|1] - set one field of an id's entry\n"
    "check [0|1] [all] - list every structural fault, at its block and byte\n"
    "rebuild <path> [user|group|project] [0|1] - write a sound copy\n"
    "repair <backup> [user|group|project] [0|1] - rebuild the file in place\n"
    "restore <backup> - write a backup back into the file\n"
    "map [<file>.svg] [<from> [<to>]] - draw each block in its role\n"
    "convert <path> <0|1> [clamp] - write a copy in the other version\n"
    "help [command] - show a command's usage and what it does\n"
    "usage [0|1] - under -t, compare the entries' usage with the filesystem's\n"
    "limit <id> <bsoft> <bhard> <isoft> <ihard> - set an id's four limits\n"
    "export [<path>] - list every entry's limits, usage and grace times\n"
    "import <path> - take the limits of an export file\n"
    "diff <other> [user|group|project] - compare the entries of two files\n"
    "merge-limits <from> [user|group|project] [dry] - take another file's limits\n"
    "report [over] [limited] [<ids>] - a table of usage and limits\n";

std::string served(std::initializer_list<std::string> answers) {
    std::string out = "Ready to serve.\n";
    // An answer brings its own newline, as the next prompt follows it directly. An empty last
    // answer leaves a bare "> ", the prompt at which q is read.
    for (const std::string& a : answers) out += "> " + a;
    return out;
}

transcript read_only_session(std::string name, const std::string& file, const std::string& input,
                   std::initializer_list<std::string> answers) {
    // input must end in a newline, or the added q would join its last command. q itself prints
    // nothing, so the output ends with the prompt.
    return {std::move(name), {"-r", "{file}"}, input + "q\n", file, served(answers) + "> ", "", 0};
}

transcript writing_session(std::string name, const std::string& file, const std::string& input,
                           std::initializer_list<std::string> answers,
                           std::optional<std::string> after) {
    return {std::move(name), {"{file}"}, input + "q\n", file, served(answers) + "> ", "", 0,
            std::move(after)};
}

transcript typed_session(std::string name, const std::string& file, std::string input,
                         std::string out) {
    return {std::move(name), {"{file}"}, std::move(input), file, std::move(out), "", 0};
}

std::string zero_slots(int slots) {
    std::string text;
    for (int i = 0; i < slots; ++i) text += "ID: 0 B: 0/0(0)/0 I: 0/0(0)/0\n";
    return text;
}

std::string zero_quota_block(int slots) {
    return "HEAD:\nEntries: 0 Nextblk: 0 Prevblk: 0\nENTRIES:\n" + zero_slots(slots);
}

std::string zero_tree_block() {
    std::string text;
    // 256 words of 4 bytes make up a 1024-byte block; the last word has its space too, before the
    // newline.
    for (int i = 0; i < 256; ++i) text += "00000000 ";
    return text + "\n";
}

std::string zero_info() {
    return "Flags: 00000000\nBlocks: 0 = 0\nFree block: 0\nFree entry: 0\nBGrace: 0\nIGrace: 0\n";
}

std::string pattern_info() {
    // The block count prints as a signed number: a29b948d is 2728105101, and less 2^32 that is
    // -1566862195.
    return "Flags: 867f7871\nBlocks: -1566862195 = a29b948d\nFree block: beb7b0a9\n"
           "Free entry: dad3ccc5\nBGrace: 1313292345\nIGrace: 1784896597\n";
}

std::string usage_text(const std::string& name) {
    return "Utility for quota debugging.\nUsage:\n" + name + " [-r] file\nBugs to /dev/null\n";
}

void expect_transcript(const transcript& t) {
    scratch_dir dir;
    const std::string file = dir.path("quota").string();
    if (t.file_before) write_file(file, *t.file_before);
    tool_run how = t.how;
    how.argv = {"tallyprobe"};
    // Just an argument that is "{file}" as a whole is replaced; one that merely contains it is
    // passed on as it stands.
    for (const std::string& a : t.args) how.argv.push_back(a == "{file}" ? file : a);
    how.input = t.input;
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, t.out);
    EXPECT_EQ(r.err, t.err);
    EXPECT_EQ(r.status, t.status);
    if (t.file_before) {
        // Without a file_after the bytes from before the run are expected, so a row that names
        // none still checks that the run wrote nothing.
        EXPECT_EQ(read_file(file), t.file_after.value_or(*t.file_before)) << "file bytes after";
    } else {
        EXPECT_FALSE(std::filesystem::exists(file)) << "the run made the file";
    }
}

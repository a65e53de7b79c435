// map: exact text maps of the sample and of damaged copies of it (a redirected word, a zeroed
// tree block, a flood of level 3 words), the range, the folded lines of long runs, the runs
// under -j, the colours at a terminal, and the SVG file as a real renderer draws it.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fixtures.hpp"
#include "memory_file.hpp"
#include "quota_check.hpp"
#include "quota_writer.hpp"
#include "shell.hpp"
#include "transcript.hpp"

namespace {

const std::string& sample = sample_bytes();

// The sample's blocks: the root 1, level 1 block 2, level 2 block 3, level 3 blocks 4, 6, 8,
// 9, 10 and 12 to 18, data blocks 5 and 7 (full) and 11 (10 entries).
const std::string sample_legend =
    "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
    "        D data, full; d data, half full or more\n";

// Word 0 of the level 2 block names data block 7 instead of level 3 block 4.
std::string redirected_word() {
    std::string bytes = sample;
    put_word(bytes, 3, 0, 7);
    return bytes;
}
// The level 2 block zeroed: every level 3 block below it is lost.
std::string zeroed_tree_block() {
    std::string bytes = sample;
    std::fill_n(bytes.begin() + 3 * 1024, 1024, '\0');
    return bytes;
}
// The root's word 0, which leads to every id, names a block past the end.
std::string root_word_past_the_end() {
    std::string bytes = sample;
    put_word(bytes, 1, 0, 100000);
    return bytes;
}
// Data block 5 (ids 0 to 102) zeroed.
std::string zeroed_data_block() {
    std::string bytes = sample;
    std::fill_n(bytes.begin() + 5 * 1024, 1024, '\0');
    return bytes;
}
// Every word of every level 3 block names data block 5.
std::string flood() {
    std::string bytes = sample;
    for (const std::uint32_t block : {4, 6, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18})
        for (std::uint32_t w = 0; w < 256; ++w)
            if (quota_writer::load(bytes, block * 1024 + 4 * w, 4) != 0) put_word(bytes, block, 4 * w, 5);
    return bytes;
}

// 3,000 ids in a row, then all but the first 14 and the last deleted: the data blocks and
// level 3 blocks between are freed, one run of free blocks.
std::string mostly_freed() {
    quota_writer::file f = written(count_up(0, 2999), 1);
    for (std::uint32_t id = 14; id < 2999; ++id) quota_writer::remove(f, id);
    return f.bytes;
}

// What check hands a block_use_visitor, one run a word: "first+count:use[level|entries]".
class recorded_uses : public block_use_visitor {
public:
    void on_run(const block_use_run& run) override {
        static constexpr const char* names[] = {"header", "tree", "data", "free", "hidden",
                                                "unreadable", "past_blocks", "leaked", "zero"};
        text += std::to_string(run.first) + "+" + std::to_string(run.count) + ":" +
                names[static_cast<int>(run.use)];
        if (run.use == block_kind::tree) text += std::to_string(run.level);
        if (run.use == block_kind::data) text += std::to_string(run.entries);
        text += " ";
    }
    std::string text;
};

std::string uses_of(memory_quota_file& file) {
    file.length = file.bytes.size();
    const std::string& b = file.bytes;
    const auto word = [&](std::size_t at) { return quota_writer::load(b, at, 4); };
    const check_input input{{b.size() / 1024, static_cast<std::uint32_t>(word(20)), &entry_layouts[1],
                             b.size(), &file},
                            {word(0), word(4)},
                            {word(8), word(12), word(16), word(20), word(24), word(28)},
                            static_cast<std::int64_t>(b.size())};
    recorded_uses uses;
    check_quota_file(input, &uses);
    return uses.text;
}

// Every block once, in ascending order, in check's roles: a level 3 block that can't be read
// (block 4: its data block 5, which holds ids 0 to 102, is then hidden), a free block, a
// stretch of zeros, and the blocks past "Blocks", a partial last one too.
TEST(block_uses, every_block_once_in_checks_roles) {
    memory_quota_file file;
    file.bytes = sample;
    file.failing_block = 4;
    put_word(file.bytes, 0, 24, 19);  // the free-block list: block 19
    file.bytes.resize(file.bytes.size() + 4 * 1024, '\0');
    put_word(file.bytes, 0, 20, 22);  // "Blocks"
    put_word(file.bytes, 21, 0, 0xff);  // bytes in a block that nothing reaches
    file.bytes += "partial";
    EXPECT_EQ(uses_of(file),
              "0+1:header 1+1:tree0 2+1:tree1 3+1:tree2 4+1:unreadable 5+1:hidden 6+1:tree3 "
              "7+1:data14 8+1:tree3 9+1:tree3 10+1:tree3 11+1:data10 12+1:tree3 13+1:tree3 "
              "14+1:tree3 15+1:tree3 16+1:tree3 17+1:tree3 18+1:tree3 19+1:free 20+1:zero "
              "21+1:leaked 22+1:past_blocks 23+1:past_blocks ");
}

class map_command : public testing::TestWithParam<transcript> {};
TEST_P(map_command, transcript) { expect_transcript(GetParam()); }

// A refusal in a script: the line alone, and the status of a failed command.
transcript failing(std::string name, const std::string& file, const std::string& command,
                   const std::string& answer) {
    return {std::move(name), {"-r", "-c", command, "{file}"}, "", file, answer, "", 8};
}

std::string unknown_version() {
    std::string bytes = sample;
    put_word(bytes, 0, 4, 7);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    text, map_command,
    testing::Values(
        read_only_session("sample", sample, "map\n", {" 0 H0123D3D333d3333333\n" + sample_legend}),
        read_only_session("redirected_word", redirected_word(), "map\n",
                {" 0 H012hh3D333d3333333\n"
                 "      !\n"
                 "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
                 "        D data, full; d data, half full or more; h hidden past a fault;\n"
                 "        ! under a block: it has a fault\n"}),
        read_only_session("zeroed_tree_block", zeroed_tree_block(), "map\n",
                {" 0 H012LhLhLLLhLLLLLLL\n"
                 "     !  ! !   !\n"
                 "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2;\n"
                 "        h hidden past a fault; L leaked; ! under a block: it has a fault\n"}),
        read_only_session("flood", flood(), "map\n",
                {" 0 H0123D3h333h3333333\n"
                 "         !!!!!!!!!!!!!\n"
                 "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
                 "        D data, full; h hidden past a fault; ! under a block: it has a fault\n"}),
        // One root word past the end hides everything below it: the cause alone stands out.
        read_only_session("root_word_past_the_end", root_word_past_the_end(), "map\n",
                {" 0 H0hhhhhhhhhhhhhhhhh\n"
                 "    !\n"
                 "Legend: H header; 0 tree level 0; h hidden past a fault;\n"
                 "        ! under a block: it has a fault\n"}),
        // A data block zeroed: the fault is the block's own, all zero.
        read_only_session("zeroed_data_block", zeroed_data_block(), "map\n",
                {" 0 H0123_3D333d3333333\n"
                 "        !\n"
                 "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
                 "        D data, full; d data, half full or more; _ all zero;\n"
                 "        ! under a block: it has a fault\n"}),
        // The range: its first block at the left, the label as wide as its last.
        read_only_session("range", redirected_word(), "map 3 12\nmap 18 18\nmap 17 4000\n",
                {" 3 2hh3D333d3\n"
                 "   !\n"
                 "Legend: 2 tree level 2; 3 tree level 3; D data, full; d data, half full or more;\n"
                 "        h hidden past a fault; ! under a block: it has a fault\n",
                 "18 3\nLegend: 3 tree level 3\n", "17 33\nLegend: 3 tree level 3\n"}),
        // A run of two rows or more from a row's start is one line.
        // ids 0 to 13 fill block 5; 2999 is alone in block 230 under level 3 block 217.
        read_only_session("folded_free_run", mostly_freed(), "map\nmap 0 191\nmap 0 190\n",
                {"  0 H0123D..........................................................\n"
                 "blocks 64 to 216: free\n"
                 "217 3............p\n"
                 "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
                 "        D data, full; p data, under half full; . free\n",
                 "  0 H0123D..........................................................\n"
                 "blocks 64 to 191: free\n"
                 "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
                 "        D data, full; . free\n",
                 "  0 H0123D..........................................................\n"
                 " 64 ................................................................\n"
                 "128 ...............................................................\n"
                 "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
                 "        D data, full; . free\n"}),
        // A magic that no quota type has is check's fault at block 0; the map goes on.
        read_only_session("unknown_magic", std::string(4, '\0') + sample.substr(4), "map 0 5\n",
                {"0 H0123D\n"
                 "  !\n"
                 "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
                 "        D data, full; ! under a block: it has a fault\n"}),
        failing("past_the_end", sample, "map 19", "Block 19 is past the end of the file (19 blocks)\n"),
        failing("range_backwards", sample, "map 9 5", "No blocks from 9 to 5\n"),
        failing("bad_block", sample, "map 4x", "Bad block number: 4x\n"),
        failing("block_past_32_bits", sample, "map 0 4294967296",
                "Bad block number: 4294967296\n"),
        failing("too_many_numbers", sample, "map 1 2 3", "Bad number of arguments.\n"),
        failing("four_fields", sample, "map a.svg 1 2 3", "Bad number of arguments.\n"),
        failing("unknown_version", unknown_version(), "map",
                "Unknown header: magic 0xd9c01f11, version 7 (map reads the version from the "
                "header: mend it first)\n")),
    case_name);

std::vector<std::string> json_map(std::initializer_list<std::string> commands) {
    std::vector<std::string> args = {"-j", "-r"};
    for (const std::string& c : commands) args.insert(args.end(), {"-c", c});
    args.push_back("{file}");
    return args;
}
std::string run_line(unsigned first, unsigned last, const std::string& role, bool fault) {
    return R"({"command":"map","type":"run","first":)" + std::to_string(first) +
           R"(,"last":)" + std::to_string(last) + R"(,"role":)" + role + R"(,"fault":)" +
           (fault ? "true" : "false") + "}\n";
}

INSTANTIATE_TEST_SUITE_P(
    json, map_command,
    testing::Values(
        transcript{"runs_of_one_role",
                   json_map({"map 0 9"}),
                   "",
                   redirected_word(),
                   R"({"format":"tallyprobe-jsonl","version":1})"
                   "\n" +
                       run_line(0, 0, R"("header")", false) +
                       run_line(1, 1, R"("tree","level":0)", false) +
                       run_line(2, 2, R"("tree","level":1)", false) +
                       run_line(3, 3, R"("tree","level":2)", true) +
                       run_line(4, 5, R"("hidden")", false) +
                       run_line(6, 6, R"("tree","level":3)", false) +
                       run_line(7, 7, R"("data","fill":"full")", false) +
                       run_line(8, 9, R"("tree","level":3)", false),
                   "",
                   0},
        transcript{"flood_runs",
                   json_map({"map 5 11"}),
                   "",
                   flood(),
                   R"({"format":"tallyprobe-jsonl","version":1})"
                   "\n" +
                       run_line(5, 5, R"("data","fill":"full")", false) +
                       run_line(6, 6, R"("tree","level":3)", true) +
                       run_line(7, 7, R"("hidden")", true) +
                       run_line(8, 10, R"("tree","level":3)", true) +
                       run_line(11, 11, R"("hidden")", true),
                   "",
                   0}),
    case_name);

// A sparse file of 2^20 blocks: the sample, "Blocks" raised to 600,000, and a block of bytes
// at 500,000. Each long run is one line, and the map fits a screen.
TEST(map_large_file, folds_long_runs) {
    scratch_dir dir;
    const std::string path = dir.path("big.user").string();
    std::string bytes = sample;
    put_word(bytes, 0, 20, 600000);
    write_file(path, bytes);
    std::filesystem::resize_file(path, std::uint64_t{1} << 30);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff{500000} * 1024);
        f.write("junk", 4);
    }
    tool_run how;
    how.argv = {"tallyprobe", "-r", path, "-c", "map"};
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out,
              "      0 H0123D3D333d3333333_____________________________________________\n"
              "blocks 64 to 499999: all zero\n"
              " 500000 L_______________________________________________________________\n"
              "blocks 500064 to 599999: all zero\n"
              "blocks 600000 to 1048575: past Blocks\n"
              "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
              "        D data, full; d data, half full or more; x past Blocks; L leaked;\n"
              "        _ all zero\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A map of more than 4096 blocks folds the rows of sound tree and data blocks too, so that what
// is left is the damage: 60,000 ids (4,517 blocks), a level 3 word of id 30000 naming a block
// past the end; a range of 4096 blocks or fewer shows every row.
TEST(map_large_file, folds_sound_rows_around_the_damage) {
    quota_writer::file f = written(count_up(0, 59999), 1);
    const quota_writer::placement& p = f.placed[30000];
    put_word(f.bytes, p.tree_blocks[3], 4 * (30000 & 0xff), 100000);
    ASSERT_EQ(p.tree_blocks[3], 2261u);  // cell 21 of the row of 2240
    scratch_dir dir;
    const std::string path = dir.path("big.user").string();
    write_file(path, f.bytes);
    tool_run how;
    how.argv = {"tallyprobe", "-r", path, "-c", "map", "-c", "map 2240 2303"};
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out,
              "blocks 0 to 2239: mixed H0123D, no fault\n"
              "2240 DD3DDDDDDDDDDDDDDDDDD3DDDDDDDDDDDDDDDDDD3DDDDDDDDDDDDDDDDDD3DDDD\n"
              "                          !\n"
              "blocks 2304 to 4479: mixed 3D, no fault\n"
              "4480 DDDDDDDDDDDDDDDDDD3DDDDDDDDDDDDDDDDDD3DDDDDDd\n"
              "Legend: H header; 0 tree level 0; 1 tree level 1; 2 tree level 2; 3 tree level 3;\n"
              "        D data, full; d data, half full or more; ! under a block: it has a fault\n"
              "2240 DD3DDDDDDDDDDDDDDDDDD3DDDDDDDDDDDDDDDDDD3DDDDDDDDDDDDDDDDDD3DDDD\n"
              "                          !\n"
              "Legend: 3 tree level 3; D data, full; ! under a block: it has a fault\n");
    EXPECT_EQ(r.status, 0);
}

// At a terminal, the same cells in colour: a background for each role, the role's letter on
// it, a fault's cell red.
TEST(map_terminal, colours_only_at_a_terminal) {
    if (shell("command -v script").status != 0) GTEST_SKIP() << "script (bsdutils) is missing";
    scratch_dir dir;
    const std::string path = dir.path("a.user").string();
    write_file(path, redirected_word());
    const command_output out =
        shell("script -q -e -c '" + tool_path() + " -r " + path + " -c \"map 2 4\"' /dev/null");
    EXPECT_EQ(out.out,
              "2 \x1b[48;5;61;38;5;15m1\x1b[0m\x1b[1;48;5;196;38;5;15m2\x1b[0m"
              "\x1b[48;5;208;38;5;16mh\x1b[0m\r\n"
              "Legend: \x1b[48;5;61;38;5;15m1\x1b[0m tree level 1; "
              "\x1b[48;5;104;38;5;16m2\x1b[0m tree level 2; \x1b[48;5;208;38;5;16mh\x1b[0m hidden past a fault;\r\n"
              "        \x1b[1;48;5;196;38;5;15m!\x1b[0m a block with a fault\r\n");
    // Not a terminal: letters.
    EXPECT_EQ(shell(tool_path() + " -r " + path + " -c 'map 2 4' | head -1").out, "2 12h\n");
}

// The colour of the pixel at (x, y) of what rsvg-convert draws of `svg`, as "#rrggbb".
class rendered_picture {
public:
    explicit rendered_picture(const std::string& svg) {
        const command_output ppm = shell("rsvg-convert '" + svg + "' | pngtopnm");
        int w = 0, h = 0, most = 0, used = 0;
        if (std::sscanf(ppm.out.c_str(), "P6 %d %d %d%n", &w, &h, &most, &used) != 3) return;
        width_ = w;
        height_ = h;
        pixels_ = ppm.out.substr(static_cast<std::size_t>(used) + 1);
    }
    int width() const { return width_; }
    int height() const { return height_; }
    std::string at(int x, int y) const {
        const std::size_t i = 3 * (static_cast<std::size_t>(y) * width_ + x);
        if (i + 3 > pixels_.size()) return "outside";
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned char>(pixels_[i]),
                      static_cast<unsigned char>(pixels_[i + 1]),
                      static_cast<unsigned char>(pixels_[i + 2]));
        return text;
    }

private:
    int width_ = 0, height_ = 0;
    std::string pixels_;
};

bool have_svg_tools() {
    return shell("command -v rsvg-convert && command -v pngtopnm && command -v xmllint").status == 0;
}

// The redirected word's map: 19 cells of 12 pixels, 64 to a row, from (17, 28); the fault's
// outline is 2 pixels inside its cell.
TEST(map_svg, drawn_by_a_real_renderer) {
    if (!have_svg_tools()) GTEST_SKIP() << "librsvg2-bin, netpbm or libxml2-utils is missing";
    scratch_dir dir;
    const std::string file = dir.path("a.user").string(), svg = dir.path("a.svg").string();
    write_file(file, redirected_word());
    tool_run how;
    how.argv = {"tallyprobe", "-r", file, "-c", "map " + svg};
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, "Blocks 0 to 18 drawn in " + svg + ": 19 cells of 1 block, 64 to a row\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(shell("xmllint --noout '" + svg + "' 2>&1 && echo valid").out, "valid\n");
    const rendered_picture picture(svg);
    ASSERT_EQ(picture.width(), 1001);
    const auto centre = [&](int block) { return picture.at(17 + 12 * block + 5, 28 + 5); };
    EXPECT_EQ(centre(0), "#252525");  // header
    EXPECT_EQ(centre(1), "#54278f");  // the root
    EXPECT_EQ(centre(3), "#9e9ac8");  // level 2, its word at fault
    EXPECT_EQ(picture.at(17 + 12 * 3, 28), "#e31a1c");  // its outline
    EXPECT_EQ(centre(4), "#fd8d3c");  // hidden: the level 3 block that the bad word hides
    EXPECT_EQ(centre(5), "#fd8d3c");  // hidden
    EXPECT_EQ(centre(7), "#006d2c");  // data, full
    EXPECT_EQ(centre(11), "#31a354");  // data, 10 of 14
    EXPECT_EQ(centre(18), "#cbc9e2");  // level 3
    EXPECT_EQ(centre(19), "#ffffff");  // past the last block
    // Each cell's tooltip: its block, its role, and what check says there.
    const std::string text = read_file(svg);
    EXPECT_NE(text.find("<title>block 3: tree level 2, with a fault&#10;Fault at block 3 byte 0: "
                        "word 0 names block 7 as a level 3 tree block, but it is a data block"),
              std::string::npos);
    EXPECT_NE(text.find("<title>blocks 12 to 18: tree level 3</title>"), std::string::npos);
}

// A path that names a file already there is refused, the file untouched, as rebuild refuses.
TEST(map_svg, never_over_a_file) {
    scratch_dir dir;
    const std::string file = dir.path("a.user").string(), svg = dir.path("a.svg").string();
    write_file(file, sample);
    write_file(svg, "keep");
    tool_run how;
    how.argv = {"tallyprobe", "-r", file, "-c", "map " + svg};
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, "Can't create the SVG file: File exists\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(read_file(svg), "keep");
}

// Past a million blocks, each cell is a run of blocks, the grid 1024 cells wide; the picture
// still renders, the sample's blocks in its first cell, its fault outlined.
TEST(map_svg, cells_merge_past_a_million_blocks) {
    if (!have_svg_tools()) GTEST_SKIP() << "librsvg2-bin, netpbm or libxml2-utils is missing";
    scratch_dir dir;
    const std::string file = dir.path("big.user").string(), svg = dir.path("big.svg").string();
    write_file(file, redirected_word());
    std::filesystem::resize_file(file, std::uint64_t{3} << 30);  // 3 Mi blocks
    tool_run how;
    how.argv = {"tallyprobe", "-r", file, "-c", "map " + svg};
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out,
              "Blocks 0 to 3145727 drawn in " + svg + ": 1048576 cells of 3 blocks, 1024 to a row\n");
    EXPECT_EQ(shell("xmllint --noout '" + svg + "' 2>&1 && echo valid").out, "valid\n");
    const std::string text = read_file(svg);
    EXPECT_NE(text.find("<title>blocks 3 to 5: tree level 2 (1); hidden past a fault (2); "
                        "faults&#10;Fault at block 3 byte 0: "),
              std::string::npos);
    EXPECT_NE(text.find("<title>blocks 9 to 11: tree level 3 (2); data, half full or more (1)"
                        "</title>"),
              std::string::npos);
    // Row labels need 7 digits: the grid starts at x 59.
    const rendered_picture picture(svg);
    EXPECT_EQ(picture.width(), 59 + 2048 + 16 + 200);
    EXPECT_EQ(picture.at(59 + 2 * 1, 28), "#e31a1c");   // cell 1: blocks 3 to 5, a fault
    EXPECT_EQ(picture.at(59 + 2 * 1 - 4, 28 - 2), "#e31a1c");  // the ring that shows it
    EXPECT_EQ(picture.at(59 + 2 * 5, 28), "#cbc9e2");   // cell 5: blocks 15 to 17, level 3
    EXPECT_EQ(picture.at(59 + 2 * 20, 28), "#737373");  // past Blocks
    EXPECT_EQ(picture.at(59 + 2047, 28 + 2047), "#737373");
}

}  // namespace

// check through -t on images whose user quota inode's size debugfs cut: the inode still maps
// the blocks after the size, which belong to the file. check says how many before anything
// else, and that "Blocks" reaches past the size, and reads the whole tree from them. The bytes
// inside the size, dumped into a plain file, check as a file cut short, with no word of the
// blocks that no file maps. A cut inside the last filesystem block leaves nothing wholly past
// the size: the rest of that block is the filesystem's slack, not read.
#include "shell.hpp"
#include "transcript.hpp"

#ifdef TALLYPROBE_EXT4

namespace {

tool_result check_of(const std::vector<std::string>& args) {
    tool_run how;
    how.argv = {"tallyprobe"};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.input = "check\nq\n";
    return run_tool(how);
}

// What check says of the quota file that mke2fs and tune2fs make (6 quota blocks: the
// header, 4 tree blocks and a data block), cut to 2 and to 4 whole quota blocks.
const std::string cut_to_2 =
    "Fault at block 0 byte 20: Blocks 6 is more than the file's 2 whole blocks: quota on "
    "refuses the file\n"
    "Fault at block 0 byte 28: block 5 on the free-entry list lies past the end of the file (2 "
    "whole blocks)\n"
    "Fault at block 1 byte 0: word 0 names block 2, past the end of the file (2 whole blocks): "
    "looking up any id from 0 to 16777215 fails\n"
    "Seen: tree blocks 1, 0, 0, 0 (levels 0 to 3); data blocks 0; free blocks 0; entries 0\n";
const std::string cut_to_4 =
    "Fault at block 0 byte 20: Blocks 6 is more than the file's 4 whole blocks: quota on "
    "refuses the file\n"
    "Fault at block 0 byte 28: block 5 on the free-entry list lies past the end of the file (4 "
    "whole blocks)\n"
    "Fault at block 3 byte 0: word 0 names block 4, past the end of the file (4 whole blocks): "
    "looking up any id from 0 to 255 fails\n"
    "Seen: tree blocks 1, 1, 1, 0 (levels 0 to 3); data blocks 0; free blocks 0; entries 0\n";
const std::string uncut =
    "Seen: tree blocks 1, 1, 1, 1 (levels 0 to 3); data blocks 1; free blocks 0; entries 1\n";

// What -t finds of a size cut with blocks mapped past it: the warning, the fault of "Blocks"
// (6), and then the file whole.
std::string past_size(const std::string& blocks, const std::string& size, unsigned block_size) {
    return "Warning at block 0 byte 0: the quota inode maps " + blocks + " past its size of " +
           size + " bytes (filesystem blocks of " + std::to_string(block_size) +
           " bytes): the kernel reads nothing past the size, and overwrites what lies there as "
           "the file grows\n"
           "Fault at block 0 byte 0: Blocks 6 reaches past the quota inode's size of " +
           size +
           " bytes, into the blocks that it maps past it (repair writes the file whole with its "
           "size): quota on refuses the file\n" +
           uncut;
}

struct cut_size {
    std::string name;
    unsigned block_size;
    std::string size;       // "": left as tune2fs made it (6144 bytes)
    std::string through_t;  // -t's findings and what check saw
    std::string t_counts;   // and its counts
    std::string plain;      // the plain file's findings and what check saw
    std::string faults;     // the plain file's count of faults
};

// Only whole filesystem blocks past the size count: 4097 bytes end inside the second
// 4096-byte block, which holds the rest of the file.
const std::vector<cut_size> cuts = {
    {"1k_blocks_cut_to_2048", 1024, "2048", past_size("4 blocks", "2048", 1024),
     "1 fault, 1 warning", cut_to_2, "3 faults"},
    {"4k_blocks_cut_to_4096", 4096, "4096", past_size("1 block", "4096", 4096),
     "1 fault, 1 warning", cut_to_4, "3 faults"},
    {"4k_blocks_cut_to_4097", 4096, "4097", cut_to_4, "3 faults, 0 warnings", cut_to_4,
     "3 faults"},
    {"1k_blocks_as_made", 1024, "", uncut, "0 faults, 0 warnings", uncut, "0 faults"},
    {"4k_blocks_as_made", 4096, "", uncut, "0 faults, 0 warnings", uncut, "0 faults"},
};

void PrintTo(const cut_size& c, std::ostream* os) { *os << c.name; }

class ext4_cut_size : public testing::TestWithParam<cut_size> {};

TEST_P(ext4_cut_size, check_reads_the_blocks_mapped_past_it_and_the_plain_file_ends_at_the_size) {
    if (!have_e2fsprogs()) GTEST_SKIP() << "e2fsprogs is missing";
    const cut_size& c = GetParam();
    scratch_dir dir;
    const std::string image = dir.path("image").string(), plain = dir.path("plain").string();
    ASSERT_TRUE(sh_ok("mke2fs -q -F -t ext4 -b " + std::to_string(c.block_size) + " " + image +
                      " 8M") &&
                sh_ok("tune2fs -O quota " + image));
    if (!c.size.empty()) {
        ASSERT_TRUE(sh_ok("debugfs -w -R 'sif <3> size " + c.size + "' " + image));
    }
    ASSERT_TRUE(sh_ok("debugfs -R 'dump <3> " + plain + "' " + image));
    const std::string before = read_file(image);

    const tool_result through_t = check_of({"-t", "user", image});
    EXPECT_EQ(through_t.out, served({c.through_t + c.t_counts + "\n", ""}));
    EXPECT_EQ(through_t.err, "");
    EXPECT_EQ(through_t.status, 0);
    EXPECT_TRUE(read_file(image) == before) << "the image changed";

    const tool_result of_plain = check_of({"-r", plain});
    EXPECT_EQ(of_plain.out, served({c.plain + c.faults + ", 0 warnings\n", ""}));
    EXPECT_EQ(of_plain.err, "");
    EXPECT_EQ(of_plain.status, 0);
}

INSTANTIATE_TEST_SUITE_P(images, ext4_cut_size, testing::ValuesIn(cuts),
                         [](const testing::TestParamInfo<cut_size>& row) {
                             return row.param.name;
                         });

}  // namespace

#endif

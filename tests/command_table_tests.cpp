// The command table as the loop serves it: the commands added to the original eight have
// their fields counted before they run, while the eight keep their own answers to missing
// or extra arguments; counts of one in the new commands' summaries; and a new file whose
// write takes nothing.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fixtures.hpp"
#include "quota_source.hpp"
#include "quota_writer.hpp"
#include "rebuild_command.hpp"
#include "rebuild_pipeline.hpp"
#include "transcript.hpp"

namespace {

using quota_writer::store;

const std::string& sample = sample_bytes();
const std::string bad_count = "Bad number of arguments.\n";

class command_table : public testing::TestWithParam<transcript> {};
TEST_P(command_table, transcript) { expect_transcript(GetParam()); }

// Each new command with one field too many or too few, where its handler would otherwise
// have refused a field of its own ("Bad id: x", "Bad version: y") or answered: the count
// comes first.
INSTANTIATE_TEST_SUITE_P(
    counted_fields, command_table,
    testing::Values(
        read_only_session("header_takes_none", sample, "ph junk here\nph junk\nph \n",
                {bad_count, bad_count, bad_count}),
        read_only_session("too_many", sample,
                "find x 1 1\ndump x y\nset x y z 1 1\ncheck x y z\nrebuild a b c d\n",
                {bad_count, bad_count, bad_count, bad_count, bad_count}),
        read_only_session("too_few", sample, "find\nset x y\nrebuild\n", {bad_count, bad_count, bad_count}),
        read_only_session("counted_then_the_handler", sample,
                "find x 1\ndump y\nset x y z 1\ncheck y\ncheck 1 y\n",
                {"Bad id: x\n", "Bad version: y\n", "Bad id: x\n", "Bad version: y\n",
                 "Bad field: y\n"})),
    case_name);

// The original eight answer missing and extra arguments as they always did: the text after
// the first space is theirs to read, or to ignore.
INSTANTIATE_TEST_SUITE_P(
    original_commands, command_table,
    testing::Values(read_only_session("missing_and_extra", sample,
                            "ptb\nptb 1 2\npdq0\npdq1 1 2\nww 1\nwl 1 2 3 4\npi x y\n",
                            {"Bad number of arguments\n", "Illegal block number 1 2\n", bad_count,
                             "Illegal block number: 1 2\n", bad_count, "Bad value: 3 4\n",
                             "Flags: 00000000\nBlocks: 19 = 13\nFree block: 0\nFree entry: b\n"
                             "BGrace: 604800\nIGrace: 604800\n"})),
    case_name);

// A file of one whole block that claims five, with block 3 heading the free-block list, and
// a count of 1 in the head of a free block.
std::string one_whole_block() {
    std::string bytes(1024, '\0');
    store(bytes, 0, 4, quota_writer::user_magic);
    store(bytes, 4, 4, 1);
    store(bytes, 20, 4, 5);  // Blocks
    store(bytes, 24, 4, 3);  // first free block
    return bytes;
}

// Ids 1 and 2 in a clean version 1 file (blocks 0 to 5), then block 6 heading the
// free-block list ("Blocks" 7), with 1 entry in use in its head.
const std::string clean_1_and_2 = quota_writer::write({{1, 10}, {2, 20}}).bytes;
std::string free_block_counting_one() {
    std::string bytes = clean_1_and_2 + std::string(1024, '\0');
    store(bytes, 20, 4, 7);            // Blocks
    store(bytes, 24, 4, 6);            // first free block
    store(bytes, 6 * 1024 + 8, 2, 1);  // its head: 1 entry in use
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    counts_of_one, command_table,
    testing::Values(
        read_only_session("one_whole_block", one_whole_block(), "check\n",
                {"Fault at block 0 byte 20: Blocks 5 is more than the file's 1 whole block: quota "
                 "on refuses the file\n"
                 "Fault at block 0 byte 24: free block 3 lies past the end of the file (1 whole "
                 "block)\n"
                 "Seen: tree blocks 0, 0, 0, 0 (levels 0 to 3); data blocks 0; free blocks 0; "
                 "entries 0\n"
                 "2 faults, 0 warnings\n"}),
        read_only_session("one_entry_in_use_and_one_warning", free_block_counting_one(), "check\n",
                {"Warning at block 6 byte 8: free block 6 counts 1 entry in use, not 0\n"
                 "Seen: tree blocks 1, 1, 1, 1 (levels 0 to 3); data blocks 1; free blocks 1; "
                 "entries 2\n"
                 "0 faults, 1 warning\n"})),
    case_name);

// The one block that the tree does not reach is a free one, and nothing is salvaged from
// it; the new file is the clean one.
TEST(rebuild_summary, one_block_not_read) {
    scratch_dir dir;
    write_file(dir.path("quota"), free_block_counting_one());
    tool_run how;
    how.argv = {"tallyprobe", "-r", dir.path("quota").string()};
    how.input = "rebuild " + dir.path("new").string() + "\n";
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, served({"2 entries written in 6 blocks, 0 left out; 0 salvaged from 1 block "
                             "that the tree does not reach\n",
                             ""}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(dir.path("new")) == clean_1_and_2);
}

// The new file of rebuild, in memory, behind writes that take nothing. Were they tried
// again, the hundred-and-first would fail as no real write does.
int zero_writes = 0;
bool new_file_removed = false;
int create_in_memory(const char*) { return memfd_create("new", 0); }
int remove_new_file(const char*) {
    new_file_removed = true;
    return 0;
}
ssize_t write_nothing(int, const void*, std::size_t, off_t) {
    if (++zero_writes > 100) {
        errno = ELOOP;
        return -1;
    }
    return 0;
}
constexpr new_file_backend writes_take_nothing{create_in_memory, remove_new_file, write_nothing,
                                               nullptr};

TEST(rebuild_new_file, write_that_takes_nothing_fails) {
    const int opened = ::open(sample_path().c_str(), O_RDONLY);
    ASSERT_GE(opened, 0);
    descriptor_source file(opened);
    struct session s{file, true};
    use_new_file_backend(&writes_take_nothing);
    testing::internal::CaptureStdout();
    const std::string_view fields[] = {"new"};
    rebuild_file(s, fields);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    use_new_file_backend(nullptr);
    EXPECT_EQ(out, "Can't write the new file: Input/output error; the partial file is removed\n");
    EXPECT_EQ(zero_writes, 1);
    EXPECT_TRUE(new_file_removed);
}

}  // namespace

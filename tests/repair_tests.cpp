// repair and restore on plain files: a sound file that e2fsprogs wrote comes out as it was;
// every failure before the first write leaves the file and the directory as they were and says
// so; a write refused halfway names the backup, which holds the old bytes, and restore puts
// them back. Full file systems are small memory file systems mounted for the test (as root).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <map>

#include "command_loop.hpp"
#include "fixtures.hpp"
#include "quota_source.hpp"
#include "quota_writer.hpp"
#include "repair_command.hpp"
#include "shell.hpp"
#include "transcript.hpp"

namespace {

using namespace std::string_literals;
using quota_writer::store;

// Ids 1, 70000 and 16777216 in data block 5, which only id 1's words reach: the other two
// are misplaced, and the repaired file gives each its own path, 11 blocks for the old 6.
const std::vector<quota_writer::entry> three = marked_ids({1, 70000, 16777216});
std::string crowded_file() {
    std::string bytes = quota_writer::write(three).bytes.substr(0, 6 * 1024);
    store(bytes, 20, 4, 6);            // Blocks
    store(bytes, 1024 + 4, 4, 0);      // root word 1
    store(bytes, 2 * 1024 + 4, 4, 0);  // block 2 word 1
    return bytes;
}
const std::string crowded = crowded_file();
const std::string crowded_repaired = quota_writer::write(three).bytes;
const std::string crowded_summary =
    "3 entries written in 11 blocks, 0 left out; 0 salvaged from 0 blocks that the tree does not "
    "reach";

// The names in a directory with the bytes of each plain file.
std::map<std::string, std::string> contents(const std::filesystem::path& dir) {
    std::map<std::string, std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names[e.path().filename().string()] =
            e.is_regular_file() ? read_file(e.path()) : std::string("<directory>");
    return names;
}

std::string with_dir(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

// A memory file system of `kib` KiB at `path`, for the length of a test; "" when it could not
// be mounted (not root, or no right to mount here).
class small_file_system {
public:
    small_file_system(const std::filesystem::path& path, unsigned kib) : path_(path) {
        std::filesystem::create_directory(path);
        const std::string options = "size=" + std::to_string(kib) + "k";
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~small_file_system() {
        if (mounted_) ::umount(path_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path path_;
    bool mounted_;
};

// One failure: the open file, the session's lines (and "{dir}" for the scratch directory),
// the answer, and where the backup goes. The open file and the directory stay as they were.
struct repair_refusal {
    std::string name;
    std::string file;
    std::vector<std::string> options;  // before the file
    std::string input, answer;
    unsigned backup_file_system_kib = 0;  // the backup's directory is that small, when not 0
    unsigned quota_file_system_kib = 0;   // the open file's directory is that small, when not 0
};
std::ostream& operator<<(std::ostream& os, const repair_refusal& r) { return os << r.name; }

const std::vector<repair_refusal> refusals = {
    {"backup_exists",
     crowded,
     {},
     "repair {dir}/taken\n",
     "Can't create the backup: File exists; nothing was changed\n"},
    {"backup_directory_missing",
     crowded,
     {},
     "repair {dir}/none/backup\n",
     "Can't create the backup: No such file or directory; nothing was changed\n"},
    {"read_only",
     crowded,
     {"-r"},
     "repair {dir}/backup\nrestore {dir}/taken\n",
     "Can't write value: Bad file descriptor\n> Can't write value: Bad file descriptor\n"},
    {"arguments",
     crowded,
     {},
     "repair\nrepair {dir}/backup usr\nrepair {dir}/backup user 2\nrepair {dir}/b\0p\n"
     "restore\nrestore {dir}/a {dir}/b\n"s,
     "Bad number of arguments.\n> Bad quota type: usr\n> Bad version: 2\n> Bad path: {dir}/b\0p\n"
     "> Bad number of arguments.\n> Bad number of arguments.\n"s},
    {"unknown_header",
     crowded.substr(0, 3) + "x" + crowded.substr(4),
     {},
     "repair {dir}/backup\n",
     "Unknown header: magic 0x78c01f11, version 1 (name the quota type and the version after "
     "the path)\n"},
    // 4 KiB of memory for a backup of 6 KiB.
    {"full_file_system_for_the_backup",
     crowded,
     {},
     "repair {dir}/small/backup\n",
     "Can't write the backup: No space left on device; nothing was changed, the partial backup "
     "is removed\n",
     4},
    // The open file of 6 KiB in 8 KiB of memory, and the repaired one needs 11 KiB.
    {"full_file_system_for_the_growth",
     crowded,
     {},
     "repair {dir}/backup\n",
     "Can't make room for the repaired file: No space left on device; nothing was changed, the "
     "backup is removed\n",
     0,
     8},
    {"restore_from_nothing",
     crowded,
     {},
     "restore {dir}/none\nrestore {dir}/sub\nrestore {dir}/fifo\n",
     "Can't read the backup: No such file or directory; nothing was changed\n"
     "> Can't read the backup: not a regular file; nothing was changed\n"
     // No writer ever opens the FIFO: refused at once, without waiting in the open.
     "> Can't read the backup: not a regular file; nothing was changed\n"},
};

class repair_refused : public testing::TestWithParam<repair_refusal> {};

TEST_P(repair_refused, changes_nothing_and_says_so) {
    const repair_refusal& c = GetParam();
    scratch_dir dir;
    write_file(dir.path("taken"), "taken");
    std::filesystem::create_directory(dir.path("sub"));
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    const small_file_system small_backup(dir.path("small"), c.backup_file_system_kib);
    const small_file_system small_quota(dir.path("quota_dir"), c.quota_file_system_kib);
    if ((c.backup_file_system_kib != 0 && !small_backup.mounted()) ||
        (c.quota_file_system_kib != 0 && !small_quota.mounted()))
        GTEST_SKIP() << "a memory file system can't be mounted here";
    const std::filesystem::path quota =
        dir.path(c.quota_file_system_kib != 0 ? "quota_dir/quota" : "quota");
    write_file(quota, c.file);
    const auto before = contents(dir.path(""));

    tool_run how;
    how.argv = {"tallyprobe"};
    how.argv.insert(how.argv.end(), c.options.begin(), c.options.end());
    how.argv.push_back(quota.string());
    const std::string top = dir.path("").parent_path().string();
    how.input = with_dir(c.input, top) + "q\n";
    how.time_limit_seconds = 20;
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, "Ready to serve.\n> " + with_dir(c.answer, top) + "> ");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(quota), c.file);
    EXPECT_EQ(contents(dir.path("")), before);
    if (small_backup.mounted()) {
        EXPECT_TRUE(std::filesystem::is_empty(dir.path("small")));
    }
}

INSTANTIATE_TEST_SUITE_P(repair, repair_refused, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<repair_refusal>& row) {
                             return row.param.name;
                         });

// The sample that e2fsprogs wrote, in id order: the repaired file is byte for byte the old one,
// and so is the backup.
TEST(repair, sound_file_in_id_order_comes_out_as_it_was) {
    scratch_dir dir;
    const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
    write_file(quota, sample_bytes());
    tool_run how;
    how.argv = {"tallyprobe", quota};
    how.input = "repair " + backup + "\nq\n";
    const tool_result r = run_tool(how);
    EXPECT_EQ(r.out, served({"38 entries written in 19 blocks, 0 left out; 0 salvaged from 0 "
                             "blocks that the tree does not reach; the old bytes are in " +
                                 backup + "\n",
                             ""}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(quota) == sample_bytes());
    EXPECT_TRUE(read_file(backup) == sample_bytes());
}

// The sample with an entry of id 70000, whose lookup alone passes the new level 2 block 19,
// and id 0's level 3 word (block 4 word 0) then naming block 19: the slot of its words whose
// id bytes are 0 is no entry of id 0. check blames the word alone and mends it to block 5,
// which holds id 0's entry; dump lists that entry, and repair keeps it: the repaired file is
// the one that set wrote, byte for byte.
TEST(repair, id_0_word_naming_a_lone_tree_block_keeps_the_real_entry) {
    scratch_dir dir;
    const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
    write_file(quota, sample_bytes());
    tool_run how;
    how.argv = {"tallyprobe", quota};
    how.input = "set 70000 bsoftlimit 1\nq\n";
    ASSERT_EQ(run_tool(how).status, 0);
    const std::string with_70000 = read_file(quota);
    how.input = "wl 4 0 19\ncheck\ndump\nrepair " + backup + "\ncheck\nq\n";
    const tool_result r = run_tool(how);
    const std::string seen =
        "Seen: tree blocks 1, 1, 2, 13 (levels 0 to 3); data blocks 3; free blocks 0; entries 39\n";
    const std::string out = r.out;
    const std::string dump_start =
        "> Level 3: block 4 word 0 -> block 19: a level 2 tree block, named by block 2 word 1\n"
        "block 5 slot 0: ID: 0 B: 17408/0(0)/0 I: 4/0(0)/0 (misplaced)\n";
    const std::size_t dump_at = out.find(dump_start);
    ASSERT_NE(dump_at, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, dump_at),
              served({"",
                      "Fault at block 4 byte 0: word 0 names block 19 as a data block, but it is a "
                      "level 2 tree block (reached from block 2 word 1): looking up id 0 fails, "
                      "and so does adding it; mend: wl 4 0 5\n" +
                          seen + "1 fault, 0 warnings\n"}));
    const std::string end = "\n39 entries listed, 1 bad reference skipped\n> 39 entries written in "
                            "21 blocks, 0 left out; 0 salvaged from 0 blocks that the tree does "
                            "not reach; the old bytes are in " +
                            backup + "\n> " + seen + "0 faults, 0 warnings\n> ";
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(quota) == with_70000) << "the repaired file is not the one set wrote";
}

// The new file's block 8 lies past a limit of 8 KiB on the file's size: blocks 3, 4, 2, 6 and
// 7 are written by then, as the paths of 70000 and 16777216 leave them. The line names the backup
// and how to put it back; restore, in a run without the limit, does, and a repair then succeeds.
TEST(repair, write_refused_halfway_names_the_backup_and_restore_puts_it_back) {
    scratch_dir dir;
    const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
    write_file(quota, crowded);
    tool_run how;
    how.argv = {"tallyprobe", quota};
    how.input = "repair " + backup + "\nq\n";
    how.file_size_limit = 8 * 1024;
    const tool_result failed = run_tool(how);
    EXPECT_EQ(failed.out,
              served({"Can't write the file: File too large; the file is incomplete: its old "
                      "bytes are in " +
                          backup + ", and restore " + backup + " puts them back\n",
                      ""}));
    EXPECT_EQ(failed.status, 0);
    EXPECT_EQ(read_file(backup), crowded);
    std::string partly = crowded;
    partly.resize(8 * 1024, '\0');
    for (std::size_t block : {2, 3, 4, 6, 7})
        partly.replace(block * 1024, 1024, crowded_repaired, block * 1024, 1024);
    EXPECT_TRUE(read_file(quota) == partly) << "the blocks written before the failure";

    how.file_size_limit.reset();
    how.input = "restore " + backup + "\nrepair " + dir.path("second").string() + "\nq\n";
    const tool_result restored = run_tool(how);
    EXPECT_EQ(
        restored.out,
        served({"6144 bytes written from " + backup + ": the file holds the backup's bytes\n",
                crowded_summary + "; the old bytes are in " + dir.path("second").string() + "\n",
                ""}));
    EXPECT_TRUE(read_file(dir.path("second")) == crowded);
    EXPECT_TRUE(read_file(quota) == crowded_repaired);
}

// The stretches of a file that hold bytes, by SEEK_DATA and SEEK_HOLE, and the bytes that
// its blocks take on the disk.
struct file_layout {
    std::vector<std::pair<off_t, off_t>> data;
    off_t size, allocated;
    bool operator==(const file_layout&) const = default;
};

void PrintTo(const file_layout& l, std::ostream* os) {
    *os << "size " << l.size << ", " << l.allocated << " bytes allocated, data";
    for (const auto& [start, end] : l.data) *os << " [" << start << ", " << end << ")";
}

file_layout layout_of(const std::string& path) {
    file_layout layout{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return layout;
    layout.size = st.st_size;
    layout.allocated = st.st_blocks * 512;
    for (off_t at = 0; at < st.st_size;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        layout.data.push_back({data, hole});
        at = hole;
    }
    ::close(fd);
    return layout;
}

// A sparse file of 16 MiB that holds 11 KiB of a sound file and a block of junk at 8 MiB:
// repair's backup holds the same bytes in as little room, holes where the file has them, and
// restore puts them back over the repaired file, holes again.
TEST(repair, backup_of_a_sparse_file_keeps_its_holes_and_restore_puts_them_back) {
    scratch_dir dir;
    const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
    write_file(quota, crowded_repaired);
    constexpr off_t junk_at = 8 << 20, size = 16 << 20;
    {
        const int fd = ::open(quota.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string junk = pattern_bytes(4096);
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), junk_at), 4096);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    const file_layout sparse = layout_of(quota);
    if (sparse.allocated >= 1 << 20) GTEST_SKIP() << "the file system here makes no holes";
    const std::string bytes = read_file(quota);

    tool_run how;
    how.argv = {"tallyprobe", quota};
    how.input = "repair " + backup + "\nq\n";
    const tool_result repaired = run_tool(how);
    EXPECT_EQ(repaired.out,
              served({"3 entries written in 11 blocks, 0 left out; 0 salvaged from 16373 blocks "
                      "that the tree does not reach; the old bytes are in " +
                          backup + "\n",
                      ""}));
    EXPECT_EQ(repaired.status, 0);
    EXPECT_TRUE(read_file(backup) == bytes);
    EXPECT_EQ(layout_of(backup), sparse);
    EXPECT_TRUE(read_file(quota) == crowded_repaired);

    how.input = "restore " + backup + "\nq\n";
    const tool_result restored = run_tool(how);
    EXPECT_EQ(restored.out, served({std::to_string(size) + " bytes written from " + backup +
                                        ": the file holds the backup's bytes\n",
                                    ""}));
    EXPECT_EQ(restored.status, 0);
    EXPECT_TRUE(read_file(quota) == bytes);
    EXPECT_EQ(layout_of(quota), sparse);
}

}  // namespace

namespace {

// SIGTERM sent as soon as the open file starts to change: the write is finished first, the
// file cut to its new size, and only then does the signal end the run. A file of 400,000 ids
// (about 32 MiB) with 8 MiB that the tree does not reach past "Blocks" takes long enough to
// write that the signal lands during the write.
TEST(repair, sigterm_during_the_write_waits_until_the_file_is_whole) {
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id = 1; id <= 400000; ++id) entries.push_back({id, id, id});
    const std::string sound = quota_writer::write(entries).bytes;
    const std::string damaged = sound + std::string(8 << 20, 'j');
    scratch_dir dir;
    const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
    write_file(quota, damaged);
    write_file(dir.path("input"), "repair " + backup + "\nq\n");
    struct stat before {};
    ASSERT_EQ(::stat(quota.c_str(), &before), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int in = ::open(dir.path("input").c_str(), O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) _exit(127);
        ::execl(tool_path().c_str(), "tallyprobe", quota.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The open file's time changes with its first write, after the backup is whole.
    bool changing = false;
    for (int waited = 0; waited < 60000 && !changing; ++waited) {
        struct stat now {};
        if (::stat(quota.c_str(), &now) == 0 && (now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                                                 now.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
            changing = true;
        else
            ::usleep(500);
    }
    ASSERT_TRUE(changing) << "the file never changed";
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_TRUE(read_file(quota) == sound) << "the file is not the repaired one";
    EXPECT_TRUE(read_file(backup) == damaged);
}

}  // namespace

namespace {

// Under -j each answers with one object: the entry that set adds names its slot, repair its
// backup and rebuild's counts, restore the bytes it wrote.
TEST(repair, json_objects_of_a_new_entry_repair_and_restore) {
    scratch_dir dir;
    const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
    write_file(quota, sample_bytes());
    tool_run how;
    how.argv = {
        "tallyprobe",        "-j", "-c", "set 6 bhardlimit 1", "-c", "repair " + backup, "-c",
        "restore " + backup, quota};
    const tool_result r = run_tool(how);
    EXPECT_EQ(
        r.out,
        "{\"format\":\"tallyprobe-jsonl\",\"version\":1}\n"
        "{\"command\":\"set\",\"type\":\"set\",\"id\":6,\"field\":\"bhardlimit\",\"before\":0,"
        "\"after\":1,\"block\":11,\"byte\":768,\"kept_entry\":false,\"new_entry_slot\":10}\n"
        "{\"command\":\"repair\",\"type\":\"repair\",\"backup\":\"" +
            backup +
            "\",\"entries\":39,\"blocks\":19,\"left_out\":0,\"salvaged\":0,"
            "\"blocks_not_reached\":0,\"blocks_not_read\":0}\n"
            "{\"command\":\"restore\",\"type\":\"restore\",\"backup\":\"" +
            backup + "\",\"bytes\":19456}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace

namespace {

// A script run inside the test's process on the plain file at `path`, standard output
// caught: for the test hooks of the library, which a run of the tool cannot reach.
struct in_process_run {
    std::string out;
    int status;
};
in_process_run run_in_process(const std::string& path, const std::vector<const char*>& commands) {
    scratch_dir dir;
    const std::string caught = dir.path("out").string();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    std::FILE* sink = std::fopen(caught.c_str(), "w");
    ::dup2(fileno(sink), STDOUT_FILENO);
    descriptor_source file(::open(path.c_str(), O_RDWR));
    struct session s{file};
    std::vector<script_part> parts;
    for (const char* c : commands) parts.push_back({c, -1});
    const script_outcome outcome = run_script(s, parts);
    file.close();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::fclose(sink);
    return {read_file(caught), outcome.status};
}

// A fault planted in what repair writes: its reading back finds the result unsound, and the
// old bytes go back into the file, which the backup keeps too.
TEST(repair, result_that_does_not_check_is_undone) {
    scratch_dir dir;
    const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
    std::string damaged = sample_bytes();
    store(damaged, 4, 4, 0);  // the version, which repair takes from the entries
    write_file(quota, damaged);
    plant_repair_write_fault(true);
    const in_process_run r = run_in_process(quota, {("repair " + backup).c_str()});
    plant_repair_write_fault(false);
    EXPECT_EQ(r.out, "The repaired file does not check (check finds 4 faults in it): the file "
                     "holds its old bytes again, which " +
                         backup + " keeps too\n");
    EXPECT_EQ(r.status, command_failed_status);
    EXPECT_TRUE(read_file(quota) == damaged);
    EXPECT_TRUE(read_file(backup) == damaged);
    // Without the fault, the same repair gives back what e2fsprogs wrote.
    std::filesystem::remove(backup);
    const in_process_run sound = run_in_process(quota, {("repair " + backup).c_str()});
    EXPECT_EQ(sound.status, 0) << sound.out;
    EXPECT_TRUE(read_file(quota) == sample_bytes());
}

}  // namespace

namespace {

// The header's version against the entries, on plain files of each version: check puts the
// one fault at byte 4 with its mend, which gives the file back; repair with nothing typed
// takes the entries' version and writes the sound file again, the backup holding the damaged
// bytes; a version typed that finds fewer entries is refused, for repair and rebuild alike,
// naming what keeps them, and nothing is written.
TEST(repair, version_of_the_entries_over_the_header) {
    for (const int version : {0, 1}) {
        SCOPED_TRACE(version);
        const std::string sound = written(count_up(1, 40), version).bytes;
        std::string flipped = sound;
        store(flipped, 4, 4, 1 - version);
        scratch_dir dir;
        const std::string quota = dir.path("quota").string(), backup = dir.path("backup").string();
        write_file(quota, flipped);
        const std::string v = std::to_string(version), other = std::to_string(1 - version);
        tool_run how;
        how.argv = {"tallyprobe", quota};
        how.input = "check\nrepair " + backup + " user " + other + "\n";
        const tool_result refused = run_tool(how);
        const std::string blocks_read = version == 0 ? "2" : "3";
        const std::string found_as_other = version == 0 ? "14 entries" : "20 entries";
        EXPECT_EQ(refused.out,
                  served({"Fault at block 0 byte 4: version " + other +
                              ", but the data blocks hold version " + v + " entries (" +
                              blocks_read + " read as version " + v + " alone, 0 as version " +
                              other + "): quota on in the entries' version refuses the file, "
                              "and in the header's the kernel reads every entry at the wrong "
                              "place; mend: wl 0 4 " + v + "\n" +
                              (version == 0 ? "Seen: tree blocks 1, 1, 1, 1 (levels 0 to 3); data "
                                              "blocks 2; free blocks 0; entries 40\n"
                                            : "Seen: tree blocks 1, 1, 1, 1 (levels 0 to 3); data "
                                              "blocks 3; free blocks 0; entries 40\n") +
                              "1 fault, 0 warnings\n",
                          "Refused: read as version " + other + ", the tree's words find " +
                              found_as_other + "; read as version " + v +
                              ", 40: to keep them, type repair " + backup + " user " + v +
                              ", or mend the header's version (block 0 byte 4) with wl 0 4 " + v +
                              " first; nothing was changed\n",
                          ""}));
        EXPECT_FALSE(std::filesystem::exists(backup));
        EXPECT_TRUE(read_file(quota) == flipped);

        how.input = "rebuild " + dir.path("new").string() + " user " + other + "\n";
        const tool_result rebuild_refused = run_tool(how);
        EXPECT_NE(rebuild_refused.out.find("Refused: read as version " + other), std::string::npos)
            << rebuild_refused.out;
        EXPECT_FALSE(std::filesystem::exists(dir.path("new")));

        how.input = "wl 0 4 " + v + "\n";
        run_tool(how);
        EXPECT_TRUE(read_file(quota) == sound) << "the mend gives the file back";
        write_file(quota, flipped);
        how.input = "repair " + backup + "\nq\n";
        const tool_result repaired = run_tool(how);
        EXPECT_EQ(repaired.status, 0) << repaired.out;
        EXPECT_TRUE(read_file(quota) == sound);
        EXPECT_TRUE(read_file(backup) == flipped);
    }
}

// "repair DIR/" and "rebuild DIR/" with DIR an existing directory: the new file goes inside
// it, named for the open file, its quota type and the time in UTC, with ".1" after a name
// that is taken, and the answer says the name. "DIR" without the slash stays a refusal.
TEST(new_files_in_a_directory, are_named_for_the_file_its_type_and_the_time) {
    scratch_dir dir;
    const auto file = dir.path("aquota.user");
    const auto into = dir.path("kept");
    std::filesystem::create_directory(into);
    write_file(file, crowded);
    const auto stamp = [] {
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        gmtime_r(&now, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
        return std::string(text);
    };
    const std::string before = stamp();
    tool_run how;
    how.argv = {"tallyprobe", "-c", "repair " + into.string() + "/", "-c",
                "rebuild " + into.string() + "/", "-c", "rebuild " + into.string(),
                file.string()};
    const tool_result r = run_tool(how);
    const std::string after = stamp();
    EXPECT_EQ(r.status, command_failed_status);
    std::map<std::string, std::string> made = contents(into);
    ASSERT_EQ(made.size(), 2u);
    // The two names, in the order made: the stamp, then the stamp with ".1" when the
    // rebuild came in the same second.
    const std::string lead = "aquota.user.user.";
    std::vector<std::string> names;
    for (const auto& [n, bytes] : made) {
        ASSERT_TRUE(n.starts_with(lead)) << n;
        const std::string time = n.substr(lead.size(), before.size());
        EXPECT_TRUE(time >= before && time <= after) << n;
        const std::string rest = n.substr(lead.size() + time.size());
        EXPECT_TRUE(rest.empty() || (rest == ".1" && !names.empty())) << n;
        names.push_back(n);
    }
    const std::string backup = (into / names[0]).string(), rebuilt = (into / names[1]).string();
    EXPECT_TRUE(made[names[0]] == crowded) << "the backup holds the old bytes";
    EXPECT_TRUE(made[names[1]] == crowded_repaired) << "the rebuilt file is the repaired one";
    EXPECT_EQ(r.out, crowded_summary + "; the old bytes are in " + backup + "\n" +
                         crowded_summary + "; the new file is " + rebuilt + "\n" +
                         "Can't create the new file: File exists\n");
    EXPECT_TRUE(read_file(file) == crowded_repaired);
}

}  // namespace

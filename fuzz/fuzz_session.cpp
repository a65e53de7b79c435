// libFuzzer target: arbitrary bytes as a whole command session, run by the real command loop
// and handlers against a small quota file in memory. The first byte picks the mode: its low
// bit set, read-only; bit 1 set, the file is a clean quota tree that the tests' own writer
// built (bit 2 picks version 0), damaged by the patches that follow (a count byte, then
// that many of: a 16-bit little-endian offset and a byte to XOR in); otherwise a 4 KiB
// pattern. With bits 1 and 3 set, the clean tree holds ids taken from the input instead (a
// count byte, then 3 bytes an id), some of them deleted again as the kernel does, before
// the patches. check must find nothing in a clean tree before it is patched, and read nothing
// outside it. The rest is standard input. With bit 4 set, the session runs instead under -t on
// a small ext4 image whose superblock and quota inode the input damages (image_mode.cpp).
//
// It checks what the tool must never do, not only that it survives: a read-only session
// leaves the file as it was; in a read-write session every changed byte lies inside a write
// that some well-formed "ww" or "wl" line of the session named, or inside a field that a
// "set" reported writing (a set changes nothing else), and the file grows no further than
// the end of such a write; and a session that runs none of the commands that show raw blocks
// (ptb, pdq0, pdq1, pi) never reads past the end of the file. Those writes are found by the
// small parsers below, written apart from the tool's own. A "rebuild" writes its new file
// into memory, never the file system; each new file that it kept must be sound: check and
// dump of it find nothing wrong, and rebuilding it gives the same bytes, with nothing left
// out.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command_loop.hpp"
#ifdef TALLYPROBE_EXT4
#include "image_mode.hpp"
#endif
#include "memory_file.hpp"
#include "quota_check.hpp"
#include "quota_source.hpp"
#include "quota_writer.hpp"
#include "rebuild_pipeline.hpp"
#include "tree_open.hpp"

namespace {

constexpr std::size_t initial_size = 4096;
// Writes beyond this fail with EFBIG, so that a session cannot make a file of terabytes.
constexpr rlim_t file_size_cap = 1 << 20;

struct byte_range {
    std::uint64_t begin, end;
};

// strtol with base 0 over the whole field (empty reads 0); false on anything else.
bool field_number(std::string_view field, long lowest, long highest, long& out) {
    if (field.find('\0') != std::string_view::npos) return false;
    const std::string text(field);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (errno == ERANGE || end != text.c_str() + text.size() || v < lowest || v > highest)
        return false;
    out = v;
    return true;
}

// The bytes that a "ww"/"wl" line may write: block, offset in range, at block * 1024 +
// offset. The value is not looked at, so the range is a superset of what the tool may do.
bool allowed_write(std::string_view line, byte_range& range) {
    std::uint64_t width;
    if (line.substr(0, 3) == "ww ") width = 2;
    else if (line.substr(0, 3) == "wl ") width = 4;
    else return false;
    const std::string_view args = line.substr(3);
    const std::size_t first = args.find(' ');
    if (first == std::string_view::npos) return false;
    const std::size_t second = args.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    long block, offset;
    if (!field_number(args.substr(0, first), 0, 0x7fffffff, block)) return false;
    if (!field_number(args.substr(first + 1, second - first - 1), 0, 1024, offset)) return false;
    range.begin = static_cast<std::uint64_t>(block) * 1024 + static_cast<std::uint64_t>(offset);
    range.end = range.begin + width;
    return true;
}

// The lines of the session that the loop runs: up to "q", without the ones too long to run.
std::vector<std::string_view> run_lines(std::string_view session) {
    std::vector<std::string_view> lines;
    while (!session.empty()) {
        const std::size_t newline = session.find('\n');
        const std::string_view line = session.substr(0, newline);
        session = newline == std::string_view::npos ? "" : session.substr(newline + 1);
        if (line.size() > 4095) continue;  // not run
        if (line == "q" || line.substr(0, 2) == "q ") break;
        lines.push_back(line);
    }
    return lines;
}

std::vector<byte_range> allowed_writes(const std::vector<std::string_view>& lines) {
    std::vector<byte_range> ranges;
    for (std::string_view line : lines) {
        byte_range r;
        if (allowed_write(line, r)) ranges.push_back(r);
    }
    return ranges;
}

// The fields that "set" reported writing: each "(block B byte O)" on an answer line that
// begins "ID ", taken as 8 bytes (the widest field) from block B byte O.
void add_reported_fields(std::string_view output, std::vector<byte_range>& ranges) {
    for (std::size_t at = 0; (at = output.find("> ID ", at)) != std::string_view::npos;) {
        const std::size_t end = output.find('\n', at);
        const std::string line(output.substr(at, end - at));
        at = end;
        for (std::size_t p = 0; (p = line.find("(block ", p)) != std::string::npos; ++p) {
            unsigned long block, offset;
            if (std::sscanf(line.c_str() + p, "(block %lu byte %lu)", &block, &offset) == 2) {
                const std::uint64_t start = std::uint64_t{block} * 1024 + offset;
                ranges.push_back({start, start + 8});
            }
        }
    }
}

// True when the session added an entry (set), or wrote the file whole (repair, restore):
// those writes reach blocks that no line names, and the test suite and the kernel tier judge
// their bytes, so the sessions that made them are not held to the named writes.
bool rewrote_blocks(std::string_view output) {
    for (std::string_view mark :
         {"(new entry at block ", "the new entry is only partly written", "; the old bytes are in ",
          ": the file holds the backup's bytes", "the file is incomplete"})
        if (output.find(mark) != std::string_view::npos) return true;
    return false;
}

// True when a line runs a command that shows raw blocks, which may read past the end.
bool shows_raw_blocks(std::string_view line) {
    const std::string_view word = line.substr(0, line.find(' '));
    return word == "ptb" || word == "pdq0" || word == "pdq1" || word == "pi";
}

std::string contents(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

int memory_file(const char* name, std::string_view bytes) {
    const int fd = memfd_create(name, 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
    return fd;
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_session: %s\n", what);
    std::abort();
}

// The descriptor's source, noting every read reaching past the end of the file when asked.
bool read_past_end = false;
class checked_descriptor : public descriptor_source {
public:
    checked_descriptor(int descriptor, bool checked)
        : descriptor_source(descriptor), checked_(checked) {}
    ssize_t read(void* buffer, std::size_t size, std::int64_t position) override {
        const off_t end = lseek(descriptor(), 0, SEEK_END);
        if (checked_ && (position < 0 || static_cast<std::uint64_t>(position) + size >
                                             static_cast<std::uint64_t>(end)))
            read_past_end = true;
        return descriptor_source::read(buffer, size, position);
    }

private:
    bool checked_;
};

// rebuild's new files: memory files, each kept open here so that it can be looked at after
// the session; a removal marks the one made last.
struct rebuilt_file {
    int fd;
    bool removed;
    std::string path;
};
std::vector<rebuilt_file> rebuilt;
int create_in_memory(const char* path) {
    const int made = memfd_create("rebuilt", 0);
    if (made < 0) return -1;
    rebuilt.push_back({dup(made), false, path});
    return made;
}

// The backups that repair lines name: they hold the old bytes, sound or not.
// The new files that are no quota files: repair's backups, and map's pictures.
std::set<std::string> backup_paths(const std::vector<std::string_view>& lines) {
    std::set<std::string> paths;
    for (std::string_view line : lines)
        for (const std::string_view word : {"repair ", "map "})
            if (line.starts_with(word)) {
                const std::string_view rest = line.substr(word.size());
                paths.insert(std::string(rest.substr(0, rest.find(' '))));
            }
    return paths;
}
int remove_in_memory(const char*) {
    if (rebuilt.empty()) std::abort();
    rebuilt.back().removed = true;
    return 0;
}
constexpr new_file_backend memory_new_files{create_in_memory, remove_in_memory, ::pwrite,
                                             nullptr};

// A clean tree of both shapes: ids 0 to 30 fill data blocks, the others take paths apart.
std::string clean_tree(int version) {
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id = 0; id <= 30; ++id) entries.push_back({id, id, id + 1, id * 1024});
    for (std::uint32_t id : {300u, 70000u, 0x12345678u, 0xffffffffu})
        entries.push_back({id, 5, 6, 7, 8, 9, 10, 11, 12});
    quota_writer::options how;
    how.version = version;
    return quota_writer::write(entries, how).bytes;
}

// A clean tree of up to 47 ids, 3 bytes each after a count, spread over every level; the
// ids whose first byte is odd are deleted again as the kernel deletes them, so that both of
// the file's lists are in use. `input` loses the bytes used.
std::string clean_tree_after_deletions(int version, std::string_view& input) {
    constexpr std::size_t most_ids = 48;
    const std::size_t wanted = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % most_ids;
    input.remove_prefix(input.empty() ? 0 : 1);
    std::set<std::uint32_t> ids, deleted;
    for (std::size_t i = 0; i < wanted && input.size() >= 3; ++i, input.remove_prefix(3)) {
        const auto b = [&](std::size_t k) {
            return std::uint32_t{static_cast<unsigned char>(input[k])};
        };
        const std::uint32_t id = b(0) | b(1) << 12 | b(2) << 24;
        if (ids.insert(id).second && (b(0) & 1) != 0) deleted.insert(id);
    }
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id : ids) entries.push_back({id, id % 7, id % 5, id % 3});
    quota_writer::options how;
    how.version = version;
    quota_writer::file f = quota_writer::write(entries, how);
    for (std::uint32_t id : deleted) quota_writer::remove(f, id);
    return f.bytes;
}

// What check finds in a quota file in memory, opened as the check command opens it.
std::size_t check_findings(const std::string& bytes) {
    memory_quota_file file;
    file.bytes = bytes;
    file.length = bytes.size();
    const opened_tree opened = open_tree(file, {nullptr, nullptr, header_use::checked});
    if (!opened.ok()) finding("check cannot open a clean or rebuilt file");
    const check_input input{opened.file, *opened.header, opened.info};
    const std::size_t found = check_quota_file(input).findings.size();
    if (file.read_outside) finding("check read outside the file");
    return found;
}

// The file a session starts from, and the session itself, as the mode byte says.
std::string starting_file(std::uint8_t mode, std::string_view& input) {
    if ((mode & 2) == 0) {
        std::string bytes(initial_size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
        return bytes;
    }
    static const std::string trees[2] = {clean_tree(0), clean_tree(1)};
    const int version = (mode & 4) != 0 ? 0 : 1;
    std::string bytes = (mode & 8) != 0 ? clean_tree_after_deletions(version, input)
                                        : trees[version];
    if (check_findings(bytes) != 0) finding("check found something in a clean file");
    std::size_t patches = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
    input.remove_prefix(input.empty() ? 0 : 1);
    for (; patches > 0 && input.size() >= 3; --patches, input.remove_prefix(3)) {
        const std::size_t at = (static_cast<unsigned char>(input[0]) |
                                static_cast<std::size_t>(static_cast<unsigned char>(input[1])) << 8) %
                               bytes.size();
        bytes[at] = static_cast<char>(bytes[at] ^ input[2]);
    }
    return bytes;
}

// Runs the command loop on `input` against the memory file `file`, and returns what it printed;
// `checked`: noting every read past its end.
std::string run_session(int file, bool read_only, std::string_view input, bool checked = false) {
    const int in = memory_file("session", input);
    if (lseek(in, 0, SEEK_SET) != 0 || dup2(in, STDIN_FILENO) < 0) std::abort();
    close(in);
    const int output = memory_file("output", "");
    std::fflush(stdout);
    if (dup2(output, STDOUT_FILENO) < 0) std::abort();

    const std::string path = "/proc/self/fd/" + std::to_string(file);
    const int opened = open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
    if (opened < 0) std::abort();
    checked_descriptor source(opened, checked);
    session s{source, read_only};
    run(s);
    std::fflush(stdout);
    const std::string printed = contents(output);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) std::abort();
    close(null);
    close(output);
    return printed;
}

bool holds(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A file that rebuild wrote: check and dump find nothing wrong in it, and rebuilding it again
// gives the same bytes with nothing left out.
void expect_sound(const std::string& bytes) {
    if (check_findings(bytes) != 0) finding("check finds something in a rebuilt file");
    const std::size_t first_new = rebuilt.size();
    const int file = memory_file("rebuilt", bytes);
    const std::string printed = run_session(file, true, "dump\nrebuild again\nq\n");
    close(file);
    const bool all_listed = holds(printed, " entries listed, 0 bad references skipped\n") ||
                            holds(printed, " entry listed, 0 bad references skipped\n");
    if (!all_listed ||
        holds(printed, "(misplaced)") || holds(printed, "but not present"))
        finding("dump finds something wrong in a rebuilt file");
    if (!holds(printed, " 0 left out; 0 salvaged from 0 blocks that the tree does not reach\n") ||
        rebuilt.size() != first_new + 1 || rebuilt.back().removed ||
        contents(rebuilt.back().fd) != bytes)
        finding("rebuilding a rebuilt file does not give the same file");
    close(rebuilt.back().fd);
    rebuilt.pop_back();
}

// Every new file that the session kept is sound, but for repair's backups: they hold the old
// bytes, sound or not.
void expect_rebuilt_files_sound(std::string_view session) {
    std::vector<rebuilt_file> made;
    made.swap(rebuilt);
    const std::set<std::string> backups = backup_paths(run_lines(session));
    for (const rebuilt_file& r : made) {
        if (!r.removed && backups.count(r.path) == 0) expect_sound(contents(r.fd));
        close(r.fd);
    }
}

}  // namespace

// libFuzzer's entry points.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGXFSZ, SIG_IGN);
#ifdef TALLYPROBE_EXT4
    // The image of the -t mode is made before the cap.
    prepare_image_mode();
#endif
    // The soft limit alone, so that the -t mode can lift it for its image.
    rlimit cap{};
    getrlimit(RLIMIT_FSIZE, &cap);
    cap.rlim_cur = std::min(file_size_cap, cap.rlim_max);
    setrlimit(RLIMIT_FSIZE, &cap);
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool read_only = (data[0] & 1) != 0;
    std::string_view session(reinterpret_cast<const char*>(data) + 1, size - 1);
#ifdef TALLYPROBE_EXT4
    if ((data[0] & 0x10) != 0) {
        // A rebuild writes into memory here too, and what it kept must be sound.
        use_new_file_backend(&memory_new_files);
        fuzz_image_session(read_only, session);
        expect_rebuilt_files_sound(session);
        use_new_file_backend(nullptr);
        return 0;
    }
#endif
    const std::string before = starting_file(data[0], session);

    const int file = memory_file("quota", before);
    read_past_end = false;
    use_new_file_backend(&memory_new_files);
    const std::string printed = run_session(file, read_only, session, true);

    const std::string after = contents(file);
    close(file);
    expect_rebuilt_files_sound(session);
    use_new_file_backend(nullptr);
    const std::vector<std::string_view> lines = run_lines(session);
    if (read_past_end && std::none_of(lines.begin(), lines.end(), shows_raw_blocks))
        finding("a command that follows the tree read past the end of the file");
    if (read_only) {
        if (after != before) finding("a read-only session changed the file");
        return 0;
    }
    if (rewrote_blocks(printed)) return 0;
    std::vector<byte_range> allowed = allowed_writes(lines);
    add_reported_fields(printed, allowed);
    // A write cut short (reported without its place) can only be one that crossed the cap.
    if (printed.find("Warning: Written only ") != std::string::npos)
        allowed.push_back({file_size_cap - 8, file_size_cap});
    std::uint64_t largest_end = before.size();
    for (const byte_range& r : allowed) largest_end = std::max(largest_end, r.end);
    if (after.size() > largest_end) finding("the file grew past every write the session named");
    for (std::size_t i = 0; i < after.size(); ++i) {
        const char old = i < before.size() ? before[i] : '\0';
        if (after[i] == old) continue;
        const bool named = std::any_of(allowed.begin(), allowed.end(), [i](const byte_range& r) {
            return r.begin <= i && i < r.end;
        });
        if (!named) finding("a byte changed outside every write the session named");
    }
    return 0;
}

// libFuzzer target: arbitrary bytes as a whole command session, run by the real command loop
// and handlers against a small quota file in memory. The first byte picks the mode (bit 0:
// read-only; bit 1: a clean quota file instead of a byte pattern) and the rest is standard
// input. A clean file is built by the tests' own writer from the bytes after the mode (bit 2
// picks version 0, bit 3 deletes some of the ids again as the kernel does), and check must
// find nothing in it before the session runs; the session may then damage it and check it.
//
// It checks what the tool must never do, not only that it survives: a read-only session
// leaves the file as it was, and in a read-write session every changed byte lies inside a
// write that some well-formed "ww" or "wl" line of the session named, and the file grows no
// further than the end of such a write. Those writes are found by the small parser below,
// written apart from the tool's own.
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
#include "quota_check.hpp"
#include "quota_file.hpp"
#include "quota_writer.hpp"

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

std::vector<byte_range> allowed_writes(std::string_view session) {
    std::vector<byte_range> ranges;
    while (!session.empty()) {
        const std::size_t newline = session.find('\n');
        const std::string_view line = session.substr(0, newline);
        session = newline == std::string_view::npos ? "" : session.substr(newline + 1);
        if (line.size() > 4095) continue;  // not run
        if (line == "q" || line.substr(0, 2) == "q ") break;
        byte_range r;
        if (allowed_write(line, r)) ranges.push_back(r);
    }
    return ranges;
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

constexpr unsigned read_only_mode = 1, clean_file_mode = 2, version_0_mode = 4, deletions_mode = 8;
constexpr std::size_t most_ids = 48;

// A clean file of up to 48 ids, 3 bytes each after a count, spread over every level of the
// tree; with deletions_mode, the ids whose first byte is odd are deleted again. `input`
// loses the bytes used.
quota_writer::file clean_file(unsigned mode, std::string_view& input) {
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
    how.version = (mode & version_0_mode) != 0 ? 0 : 1;
    quota_writer::file f = quota_writer::write(entries, how);
    if ((mode & deletions_mode) != 0)
        for (std::uint32_t id : deleted) quota_writer::remove(f, id);
    return f;
}

// What check finds in the open file, the version taken from its header.
std::size_t check_findings(const std::string& bytes) {
    quota_header_bytes header;
    base_info_bytes info;
    std::copy_n(bytes.begin(), header.size(), header.begin());
    std::copy_n(bytes.begin() + base_info_position, info.size(), info.begin());
    const quota_header h = decode_quota_header(header);
    const base_info i = decode_base_info(info);
    const check_input input{{bytes.size() / block_size, static_cast<std::uint32_t>(i.blocks),
                             find_entry_layout(h.version)},
                            h,
                            i};
    return check_quota_file(input).findings.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{file_size_cap, file_size_cap};
    setrlimit(RLIMIT_FSIZE, &cap);
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned mode = data[0];
    const bool read_only = (mode & read_only_mode) != 0;
    std::string_view session(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string before(initial_size, '\0');
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(i * 7 + 1);
    if ((mode & clean_file_mode) != 0) before = clean_file(mode, session).bytes;
    const int file = memory_file("quota", before);
    const int input = memory_file("session", session);
    if (lseek(input, 0, SEEK_SET) != 0 || dup2(input, STDIN_FILENO) < 0) std::abort();
    close(input);

    const std::string path = "/proc/self/fd/" + std::to_string(file);
    fd = open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
    if (fd < 0) std::abort();
    if ((mode & clean_file_mode) != 0 && check_findings(before) != 0)
        finding("check found something in a clean file");
    run();
    std::fflush(stdout);
    close(fd);
    fd = -1;

    const std::string after = contents(file);
    close(file);
    if (read_only) {
        if (after != before) finding("a read-only session changed the file");
        return 0;
    }
    const std::vector<byte_range> allowed = allowed_writes(session);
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

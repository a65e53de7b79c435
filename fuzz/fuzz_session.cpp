// libFuzzer target: arbitrary bytes as a whole command session, run by the real command loop
// and handlers against a small quota file in memory. The first byte picks the mode (low bit
// set: read-only) and the rest is standard input.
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
#include <string>
#include <string_view>
#include <vector>

#include "command_loop.hpp"
#include "quota_file.hpp"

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
    const bool read_only = (data[0] & 1) != 0;
    const std::string_view session(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string before(initial_size, '\0');
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(i * 7 + 1);
    const int file = memory_file("quota", before);
    const int input = memory_file("session", session);
    if (lseek(input, 0, SEEK_SET) != 0 || dup2(input, STDIN_FILENO) < 0) std::abort();
    close(input);

    const std::string path = "/proc/self/fd/" + std::to_string(file);
    fd = open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
    if (fd < 0) std::abort();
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

// The floor that the tree benchmarks measure tallyprobe against: the least a program can do
// to print what tallyprobe prints for a clean version 1 file. It trusts the file: it follows
// every tree word, reads every block that the tree reaches once, formats the numbers with a
// plain loop and writes its output in 64 KiB pieces, and checks nothing that a clean file
// does not need. It never reads outside the file, and stops with a message at the faults that
// would lead it astray (a reference outside the file or "Blocks", a block reached twice or in
// two roles, a leaked block); the benchmarks compare its whole output with tallyprobe's.
//
//   tree_floor dump FILE [BYTES]   what "dump" then "q" on standard input makes
//   tree_floor check FILE [BYTES]  what "check" then "q" makes (tallyprobe -r FILE)
//   tree_floor find FILE < SCRIPT  the answers to a script of "find ID" lines and "q", with
//                                  the reads of tallyprobe's find: the size, the header, the
//                                  base information and the five blocks of the path
//   tree_floor copy FROM TO        copies FROM into a new file TO and syncs it to disk
//
// BYTES is how much one read takes: 1024 (the default) reads one block per pread; a larger
// multiple of 1024 reads that much at a time around the block wanted, one window per level.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t block = 1024;
constexpr std::size_t head = 16, entry_size = 72, slots = 14;  // version 1 entries
constexpr std::uint32_t version_1 = 1;
constexpr int levels = 4;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tree_floor: %s\n", what);
    std::exit(1);
}
[[noreturn]] void fail_errno(const char* what) {
    std::fprintf(stderr, "tree_floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

std::uint32_t load32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Standard output, written in pieces of 64 KiB (and before every read of standard input).
struct output {
    char bytes[64 * 1024];
    std::size_t used = 0;

    void flush() {
        for (std::size_t done = 0; done < used;) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes + done, used - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail_errno("can't write the output");
            done += static_cast<std::size_t>(n);
        }
        used = 0;
    }
    // Room for one line of at most 256 bytes.
    char* line() {
        if (sizeof bytes - used < 256) flush();
        return bytes + used;
    }
    void end_line(char* p) { used = static_cast<std::size_t>(p - bytes); }
    template <std::size_t n>
    void text(const char (&s)[n]) {
        end_line(put(line(), s));
    }

    // A literal: its length is known, so the copy is a few moves.
    template <std::size_t n>
    static char* put(char* p, const char (&s)[n]) {
        std::memcpy(p, s, n - 1);
        return p + n - 1;
    }
    static char* put_name(char* p, const char* s) {
        const std::size_t n = std::strlen(s);
        std::memcpy(p, s, n);
        return p + n;
    }
    // Decimal, two digits at a time from the last.
    static char* put(char* p, std::uint64_t v) {
        static constexpr char pairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        std::size_t digits = 1;
        for (std::uint64_t ten = 10; digits < 20 && v >= ten; ten *= 10) ++digits;
        char* q = p + digits;
        while (v >= 100) {
            q -= 2;
            std::memcpy(q, pairs + 2 * (v % 100), 2);
            v /= 100;
        }
        if (v >= 10)
            std::memcpy(q - 2, pairs + 2 * v, 2);
        else
            q[-1] = static_cast<char>('0' + v);
        return p + digits;
    }
};
output out;

// "ID: %u B: %llu/%llu(%llu)/%llu I: %llu/%llu(%llu)/%llu\n" of the entry at `e`.
char* put_entry(char* p, const unsigned char* e) {
    p = output::put(output::put(p, "ID: "), std::uint64_t{load32(e)});
    p = output::put(output::put(p, " B: "), load64(e + 48));
    p = output::put(output::put(p, "/"), load64(e + 40));
    p = output::put(output::put(p, "("), load64(e + 56));
    p = output::put(output::put(p, ")/"), load64(e + 32));
    p = output::put(output::put(p, " I: "), load64(e + 24));
    p = output::put(output::put(p, "/"), load64(e + 16));
    p = output::put(output::put(p, "("), load64(e + 64));
    p = output::put(output::put(p, ")/"), load64(e + 8));
    *p++ = '\n';
    return p;
}

bool slot_in_use(const unsigned char* data, std::size_t slot) {
    const unsigned char* e = data + head + slot * entry_size;
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < entry_size; i += 8) any |= load64(e + i);
    return any != 0;
}

// The open file, read through one window per level of the tree (and one for data blocks).
struct quota_source {
    int fd = -1;
    std::uint64_t whole_blocks = 0;
    std::uint32_t blocks = 0, free_block = 0, free_entry = 0;  // of the base information
    std::size_t window_blocks = 1;
    struct window {
        std::uint64_t first = 0, count = 0;
        std::vector<unsigned char> bytes;
    } windows[levels + 1];

    void open(const char* path, std::size_t read_size) {
        fd = ::open(path, O_RDONLY);
        if (fd < 0) fail_errno("can't open the file");
        window_blocks = read_size / block;
        for (window& w : windows) w.bytes.resize(window_blocks * block);
    }

    // What tallyprobe reads before every command that follows the tree.
    void read_base() {
        struct stat st;
        if (::fstat(fd, &st) != 0) fail_errno("can't get the file's size");
        whole_blocks = static_cast<std::uint64_t>(st.st_size) / block;
        unsigned char header[8], info[24];
        if (whole_blocks < 2 || ::pread(fd, header, sizeof header, 0) != sizeof header ||
            ::pread(fd, info, sizeof info, 8) != sizeof info)
            fail("the file is too short for a quota file");
        if (load32(header + 4) != version_1) fail("only files of version 1 entries are read");
        blocks = load32(info + 12);
        free_block = load32(info + 16);
        free_entry = load32(info + 20);
    }

    void forget() {
        for (window& w : windows) w.count = 0;
    }

    // Block `b`, which a reference names: it must lie inside the file and below "Blocks".
    const unsigned char* at(int cell, std::uint32_t b) {
        if (b >= whole_blocks || b >= blocks) fail("a reference leads outside the file or Blocks");
        window& w = windows[cell];
        if (b < w.first || b - w.first >= w.count) {
            w.first = b - b % window_blocks;
            w.count = whole_blocks - w.first < window_blocks ? whole_blocks - w.first : window_blocks;
            const std::size_t size = w.count * block;
            if (::pread(fd, w.bytes.data(), size, static_cast<off_t>(w.first * block)) !=
                static_cast<ssize_t>(size))
                fail_errno("can't read the file");
        }
        return w.bytes.data() + (b - w.first) * block;
    }
};

// The walk of dump and check: every tree block once, every data block when first reached.
struct tree_walk {
    tree_walk(quota_source& f, bool listing) : file(f), list(listing) {}
    quota_source& file;
    bool list;  // dump: print every entry
    std::vector<bool> used;  // blocks of the tree, data blocks and free blocks
    std::vector<bool> data;  // data blocks
    std::uint64_t tree_blocks[levels] = {}, data_blocks = 0, entries = 0;

    void mark(std::uint32_t b) {
        if (used[b]) fail("a block is reached twice");
        used[b] = true;
    }

    void walk(int level, std::uint32_t b) {
        const unsigned char* tree = file.at(level, b);
        ++tree_blocks[level];
        for (std::uint32_t w = 0; w < block / 4; ++w) {
            const std::uint32_t target = load32(tree + 4 * w);
            if (target == 0) continue;
            if (level + 1 < levels) {
                if (target < file.whole_blocks) mark(target);
                walk(level + 1, target);
            } else if (target >= file.whole_blocks || !used[target]) {
                data_block(target);
            } else if (!data[target]) {
                fail("a block is both a tree block and a data block");
            }
        }
    }

    void data_block(std::uint32_t b) {
        const unsigned char* bytes = file.at(levels, b);
        mark(b);
        data[b] = true;
        ++data_blocks;
        std::uint64_t in_use = 0;
        for (std::size_t slot = 0; slot < slots; ++slot) {
            if (!slot_in_use(bytes, slot)) continue;
            ++in_use;
            if (!list) continue;
            char* p = out.line();
            p = output::put(output::put(p, "block "), std::uint64_t{b});
            p = output::put(output::put(p, " slot "), std::uint64_t{slot});
            out.end_line(put_entry(output::put(p, ": "), bytes + head + slot * entry_size));
        }
        if (in_use != (bytes[8] | unsigned{bytes[9]} << 8)) fail("a data block miscounts its entries");
        entries += in_use;
    }

    void run() {
        used.assign(file.whole_blocks, false);
        data.assign(file.whole_blocks, false);
        used[0] = used[1] = true;
        walk(0, 1);
    }
};

int dump(const char* path, std::size_t read_size) {
    out.text("Ready to serve.\n> ");
    quota_source file;
    file.open(path, read_size);
    file.read_base();
    tree_walk walk(file, true);
    walk.run();
    char* p = output::put(out.line(), walk.entries);
    out.end_line(output::put(p, " entries listed, 0 bad references skipped\n> "));
    out.flush();
    return 0;
}

// The free-block list, and the free-entry list of data blocks with room.
std::uint64_t walk_free_lists(tree_walk& walk) {
    quota_source& file = walk.file;
    std::uint64_t free_blocks = 0;
    for (std::uint32_t b = file.free_block; b != 0; ++free_blocks) {
        const unsigned char* bytes = file.at(levels, b);
        walk.mark(b);
        b = load32(bytes);
    }
    std::vector<bool> on_list(file.whole_blocks, false);
    for (std::uint32_t b = file.free_entry; b != 0;) {
        const unsigned char* bytes = file.at(levels, b);
        if (on_list[b] || !walk.data[b]) fail("the free-entry list is not sound");
        on_list[b] = true;
        b = load32(bytes);
    }
    return free_blocks;
}

int check(const char* path, std::size_t read_size) {
    out.text("Ready to serve.\n> ");
    quota_source file;
    file.open(path, read_size);
    file.read_base();
    tree_walk walk(file, false);
    walk.run();
    const std::uint64_t free_blocks = walk_free_lists(walk);
    for (std::uint64_t b = 2; b < file.blocks; ++b)
        if (!walk.used[b]) fail("a block is leaked");
    char* p = out.line();
    p = output::put(output::put(p, "Seen: tree blocks "), walk.tree_blocks[0]);
    for (int level = 1; level < levels; ++level)
        p = output::put(output::put(p, ", "), walk.tree_blocks[level]);
    p = output::put(output::put(p, " (levels 0 to 3); data blocks "), walk.data_blocks);
    p = output::put(output::put(p, "; free blocks "), free_blocks);
    p = output::put(output::put(p, "; entries "), walk.entries);
    out.end_line(output::put(p, "\n0 faults, 0 warnings\n> "));
    out.flush();
    return 0;
}

// Standard input, read 64 KiB at a time, the output flushed before each read.
struct input {
    char bytes[64 * 1024];
    std::size_t start = 0, end = 0;
    bool at_end = false;

    // The next line without its newline, or false at the end of input.
    bool next(char* line, std::size_t capacity) {
        std::size_t length = 0;
        for (;;) {
            if (start == end) {
                if (at_end || !refill()) return length > 0;
            }
            const char c = bytes[start++];
            if (c == '\n') return true;
            if (length + 1 >= capacity) fail("a line of the script is too long");
            line[length++] = c;
            line[length] = '\0';
        }
    }
    bool refill() {
        out.flush();
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail_errno("can't read the script");
            at_end = n == 0;
            start = 0;
            end = static_cast<std::size_t>(n);
            return n > 0;
        }
    }
};
input in;

// "Level L: block B word W -> block T" down to the data block, then the entry field by field.
void find(quota_source& file, std::uint32_t id) {
    file.read_base();
    file.forget();  // tallyprobe starts every find from the root
    std::uint32_t b = 1;
    for (int level = 0; level < levels; ++level) {
        const std::uint32_t word = (id >> (8 * (levels - 1 - level))) & 0xffu;
        const std::uint32_t target = load32(file.at(level, b) + 4 * word);
        if (target == 0) fail("an id of the script has no entry");
        char* p = output::put(out.line(), "Level ");
        p = output::put(output::put(p, std::uint64_t(level)), ": block ");
        p = output::put(output::put(p, std::uint64_t{b}), " word ");
        p = output::put(output::put(p, std::uint64_t{word}), " -> block ");
        out.end_line(output::put(output::put(p, std::uint64_t{target}), "\n"));
        b = target;
    }
    const unsigned char* data = file.at(levels, b);
    std::size_t slot = 0;
    while (slot < slots && (load32(data + head + slot * entry_size) != id ||
                            (id == 0 && !slot_in_use(data, slot))))
        ++slot;
    if (slot == slots) fail("an id of the script has no entry");
    const std::size_t start = head + slot * entry_size;
    char* p = output::put(out.line(), "Entry: block ");
    p = output::put(output::put(p, std::uint64_t{b}), " slot ");
    p = output::put(output::put(p, std::uint64_t{slot}), " byte ");
    out.end_line(put_entry(output::put(output::put(p, std::uint64_t{start}), "\n"), data + start));
    static const struct {
        const char* name;
        std::size_t offset;
    } fields[] = {{"id", 0},          {"ihardlimit", 8},  {"isoftlimit", 16},
                  {"curinodes", 24},  {"bhardlimit", 32}, {"bsoftlimit", 40},
                  {"curspace", 48},   {"btime", 56},      {"itime", 64}};
    for (const auto& f : fields) {
        const std::size_t width = f.offset == 0 ? 4 : 8;
        const unsigned char* e = data + start + f.offset;
        p = output::put_name(output::put(out.line(), "Field "), f.name);
        p = output::put(output::put(p, " at byte "), std::uint64_t{start + f.offset});
        p = output::put(output::put(p, " ("), std::uint64_t{width});
        p = output::put(output::put(p, " bytes): "), width == 4 ? load32(e) : load64(e));
        out.end_line(output::put(p, "\n"));
    }
}

int find_loop(const char* path) {
    out.text("Ready to serve.\n");
    quota_source file;
    file.open(path, block);
    char line[4096];
    for (;;) {
        out.text("> ");
        if (!in.next(line, sizeof line) || std::strcmp(line, "q") == 0) break;
        if (std::strncmp(line, "find ", 5) != 0) fail("the script holds a line other than find");
        char* end = nullptr;
        const unsigned long long id = std::strtoull(line + 5, &end, 10);
        if (*end != '\0' || id > 0xffffffffu) fail("the script names a bad id");
        find(file, static_cast<std::uint32_t>(id));
    }
    out.flush();
    return 0;
}

int copy(const char* from, const char* to) {
    const int in_fd = ::open(from, O_RDONLY);
    if (in_fd < 0) fail_errno("can't open the file");
    const int out_fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out_fd < 0) fail_errno("can't create the copy");
    static unsigned char bytes[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in_fd, bytes, sizeof bytes);
        if (n < 0) fail_errno("can't read the file");
        if (n == 0) break;
        if (::write(out_fd, bytes, static_cast<std::size_t>(n)) != n) fail_errno("can't write the copy");
    }
    if (::fsync(out_fd) != 0 || ::close(out_fd) != 0) fail_errno("can't sync the copy");
    return ::close(in_fd);
}

std::size_t read_size_of(int argc, char** argv) {
    if (argc < 4) return block;
    const unsigned long size = std::strtoul(argv[3], nullptr, 10);
    if (size == 0 || size % block != 0 || size > 64 * 1024 * 1024)
        fail("the read size must be a multiple of 1024, at most 64 MiB");
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    const char* what = argc > 1 ? argv[1] : "";
    if ((argc == 3 || argc == 4) && std::strcmp(what, "dump") == 0)
        return dump(argv[2], read_size_of(argc, argv));
    if ((argc == 3 || argc == 4) && std::strcmp(what, "check") == 0)
        return check(argv[2], read_size_of(argc, argv));
    if (argc == 3 && std::strcmp(what, "find") == 0) return find_loop(argv[2]);
    if (argc == 4 && std::strcmp(what, "copy") == 0) return copy(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: %s dump|check FILE [BYTES]\n       %s find FILE < SCRIPT\n"
                 "       %s copy FROM TO\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}

// Writes the tree benchmark's input: a version 1 quota file of IDS ids, with usage and limits
// of several digits, written by the tests' own writer, and a script of 100,000 "find"
// commands for ids of the file in a fixed pseudo-random order.
//   dense (the default): every third id from 0, 14 to a data block under a few tree blocks;
//   sparse: IDS distinct ids drawn at random from the whole 32-bit range, so that nearly
//           every id has a level 3 tree block of its own (1,000,000 ids make 1.1 million
//           blocks).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quota_writer.hpp"

namespace {

struct xorshift64 {
    std::uint64_t x;
    std::uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

std::vector<std::uint32_t> dense_ids(std::uint32_t count) {
    std::vector<std::uint32_t> ids(count);
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = i * 3;
    return ids;
}

// `count` distinct ids in ascending order, drawn until there are enough.
std::vector<std::uint32_t> sparse_ids(std::uint32_t count) {
    std::vector<std::uint32_t> ids;
    ids.reserve(count);
    xorshift64 random{0x2545f4914f6cdd1du};
    while (ids.size() < count) {
        while (ids.size() < count) ids.push_back(static_cast<std::uint32_t>(random.next() >> 32));
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    return ids;
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    const bool sparse = argc == 4 && std::strcmp(argv[3], "sparse") == 0;
    if ((argc != 3 && argc != 4) || (argc == 4 && !sparse && std::strcmp(argv[3], "dense") != 0)) {
        std::fprintf(stderr, "usage: %s IDS DIR [dense|sparse]\n", argv[0]);
        return 2;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string dir = argv[2];
    const std::vector<std::uint32_t> ids = sparse ? sparse_ids(count) : dense_ids(count);
    std::vector<quota_writer::entry> entries;
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t id = ids[i];
        entries.push_back({ids[i], 1000000 + id, 900000 + id, id * 4096, 50000 + i % 1000,
                           40000 + i % 1000, i % 5000, 0, 0});
    }
    if (!write_file(dir + "/quota.tree", quota_writer::write(std::move(entries)).bytes)) return 1;

    std::FILE* script = std::fopen((dir + "/find.txt").c_str(), "w");
    if (!script) return 1;
    xorshift64 random{0x9e3779b97f4a7c15u};
    for (int i = 0; i < 100000; ++i)
        std::fprintf(script, "find %lu\n", static_cast<unsigned long>(ids[random.next() % count]));
    std::fputs("q\n", script);
    return std::fclose(script) == 0 ? 0 : 1;
}

// Writes the tree benchmark's input: a version 1 quota file of IDS ids, with usage and limits
// of several digits, written by the tests' own writer, and a script of 100,000 "find"
// commands for ids of the file in a fixed pseudo-random order.
//   dense (the default): every third id from 0, 14 to a data block under a few tree blocks;
//   sparse: IDS distinct ids drawn at random from the whole 32-bit range, so that nearly
//           every id has a level 3 tree block of its own (1,000,000 ids make 1.1 million
//           blocks).
// With "flood MIB DIR", a hostile file of MIB MiB instead: a whole tree whose level 3 words
// all name one data block, which holds none of their ids.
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

// Block 1 names block 2 at level 1, whose words name the level 2 blocks; the level 3 blocks
// fill the rest of the file, 256 below each level 2 block, and every one of their words
// names block D, just after the level 2 blocks. D is a full data block of ids from
// 0xfffff000, under the root's word 255, which is 0.
int write_flood(unsigned long mib, const std::string& dir) {
    const std::uint32_t blocks = static_cast<std::uint32_t>(mib * 1024);
    const std::uint32_t level_2 = (blocks - 4 + 256) / 257;
    const std::uint32_t data = 3 + level_2;
    std::string bytes(std::size_t{blocks} * 1024, '\0');
    const auto word = [&](std::uint32_t block, std::uint32_t w, std::uint32_t value) {
        quota_writer::store(bytes, std::size_t{block} * 1024 + 4 * w, 4, value);
    };
    quota_writer::store(bytes, 0, 4, quota_writer::user_magic);
    quota_writer::store(bytes, 4, 4, 1);
    quota_writer::store(bytes, 8, 4, 604800);
    quota_writer::store(bytes, 12, 4, 604800);
    quota_writer::store(bytes, 20, 4, blocks);
    word(1, 0, 2);
    for (std::uint32_t i = 0; i < level_2; ++i) word(2, i, 3 + i);
    for (std::uint32_t b = data + 1; b < blocks; ++b) {
        const std::uint32_t i = b - data - 1;
        word(3 + i / 256, i % 256, b);
        for (std::uint32_t w = 0; w < 256; ++w) word(b, w, data);
    }
    quota_writer::store(bytes, std::size_t{data} * 1024 + 8, 2, 14);
    for (std::uint32_t slot = 0; slot < 14; ++slot) {
        const std::size_t at = std::size_t{data} * 1024 + 16 + 72 * slot;
        quota_writer::store(bytes, at, 4, 0xfffff000u + slot);
        quota_writer::store(bytes, at + 24, 8, 1 + slot);  // inodes in use
    }
    return write_file(dir + "/quota.tree", bytes) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "flood") == 0)
        return write_flood(std::strtoul(argv[2], nullptr, 10), argv[3]);
    const bool sparse = argc == 4 && std::strcmp(argv[3], "sparse") == 0;
    if ((argc != 3 && argc != 4) || (argc == 4 && !sparse && std::strcmp(argv[3], "dense") != 0)) {
        std::fprintf(stderr, "usage: %s IDS DIR [dense|sparse]\n       %s flood MIB DIR\n", argv[0],
                     argv[0]);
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

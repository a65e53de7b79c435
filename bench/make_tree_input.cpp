// Writes the tree benchmark's input: a version 1 quota file of IDS ids (every third id from
// 0, with usage and limits of several digits), written by the tests' own writer, and a
// script of 100,000 "find" commands for ids of the file in a fixed pseudo-random order.
// With "flood MIB DIR", a hostile file of MIB MiB instead: a whole tree whose level 3 words
// all name one data block, which holds none of their ids.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quota_writer.hpp"

namespace {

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
    std::FILE* out = std::fopen((dir + "/quota.tree").c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return 1;
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "flood")
        return write_flood(std::strtoul(argv[2], nullptr, 10), argv[3]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IDS DIR\n       %s flood MIB DIR\n", argv[0], argv[0]);
        return 2;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string dir = argv[2];
    std::vector<quota_writer::entry> entries;
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t id = std::uint64_t{i} * 3;
        entries.push_back({static_cast<std::uint32_t>(id), 1000000 + id, 900000 + id, id * 4096,
                           50000 + i % 1000, 40000 + i % 1000, i % 5000, 0, 0});
    }
    const quota_writer::file file = quota_writer::write(std::move(entries));
    std::FILE* out = std::fopen((dir + "/quota.tree").c_str(), "wb");
    if (!out || std::fwrite(file.bytes.data(), 1, file.bytes.size(), out) != file.bytes.size() ||
        std::fclose(out) != 0)
        return 1;

    std::FILE* script = std::fopen((dir + "/find.txt").c_str(), "w");
    if (!script) return 1;
    std::uint64_t x = 0x9e3779b97f4a7c15u;  // xorshift64
    for (int i = 0; i < 100000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::fprintf(script, "find %llu\n", static_cast<unsigned long long>(x % count * 3));
    }
    std::fputs("q\n", script);
    return std::fclose(script) == 0 ? 0 : 1;
}

// Writes the tree benchmark's input: a version 1 quota file of IDS ids (every third id from
// 0, with usage and limits of several digits), written by the tests' own writer, and a
// script of 100,000 "find" commands for ids of the file in a fixed pseudo-random order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quota_writer.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IDS DIR\n", argv[0]);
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

// Writes the benchmark's input: a file of pseudo-random bytes (the same for a given size on
// every machine), the hardest case for the decimal views, and one script per display command
// that shows every block of it once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MIB DIR\n", argv[0]);
        return 2;
    }
    const long mib = std::strtol(argv[1], nullptr, 10);
    const std::string dir = argv[2];
    const std::uint64_t blocks = static_cast<std::uint64_t>(mib) * 1024;

    std::FILE* data = std::fopen((dir + "/quota.bin").c_str(), "wb");
    if (!data) return 1;
    std::uint64_t x = 0x9e3779b97f4a7c15u;  // xorshift64
    std::vector<std::uint64_t> block(128);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        std::fwrite(block.data(), 8, block.size(), data);
    }
    if (std::fclose(data) != 0) return 1;

    for (const char* command : {"ptb", "pdq0", "pdq1"}) {
        std::FILE* script = std::fopen((dir + "/" + command + ".txt").c_str(), "w");
        if (!script) return 1;
        for (std::uint64_t b = 0; b < blocks; ++b)
            std::fprintf(script, "%s %llu\n", command, static_cast<unsigned long long>(b));
        std::fputs("q\n", script);
        if (std::fclose(script) != 0) return 1;
    }
    return 0;
}

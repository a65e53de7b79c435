/*
 * Turns lists of ids into quota entries whose fields are computed from the id, and passes them to
 * quota_writer, which lays them out as bytes and records each placement. The shipped sample is
 * instead read from the source tree and shared as a constant. Two small helpers find and overwrite
 * words in the finished bytes.
 */
#include "fixtures.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

std::string source_file(const std::string& relative) {
    return std::string(TALLYPROBE_SOURCE_DIR) + "/" + relative;
}

const std::string& sample_path() {
    static const std::string path = source_file("examples/aquota.user");
    return path;
}

const std::string& sample_bytes() {
    // Filled on the first call; if the read throws, the next call tries again.
    static const std::string bytes = [] {
        std::ifstream f(sample_path(), std::ios::binary);
        if (!f) throw std::runtime_error("cannot read " + sample_path());
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

quota_writer::entry marked(std::uint32_t id) {
    // Id 70000 gives 7000001 to 7000008. The modulo keeps values at or below 9999908, so version
    // 0's 4-byte fields hold them.
    const std::uint64_t base = std::uint64_t{id % 100000} * 100;
    return {id, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7, base + 8};
}

std::vector<quota_writer::entry> marked_ids(const std::vector<std::uint32_t>& ids) {
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id : ids) entries.push_back(marked(id));
    return entries;
}

std::vector<quota_writer::entry> marked_range(std::uint32_t first, std::uint32_t last) {
    std::vector<quota_writer::entry> entries;
    for (std::uint32_t id = first; id <= last; ++id) entries.push_back(marked(id));
    return entries;
}

quota_writer::file four_id_tree(int version) {
    quota_writer::options how;
    how.version = version;
    return quota_writer::write(marked_ids(four_ids), how);
}

quota_writer::file written(const std::vector<std::uint32_t>& ids, int version) {
    std::vector<quota_writer::entry> entries;
    // The constants 3, 4 and 5 keep even id 0 from an all-zero entry.
    for (std::uint32_t id : ids) entries.push_back({id, 10 + id, 20 + id, 1024 * id, 3, 4, 5});
    quota_writer::options how;
    how.version = version;
    return quota_writer::write(entries, how);
}

std::vector<std::uint32_t> count_up(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = from; id <= to; ++id) ids.push_back(id);
    return ids;
}

std::uint16_t slot_byte(int version, int slot) {
    // Slot 3 starts at 16 + 3 * 48 = 160 in version 0 and at 232 in version 1.
    return static_cast<std::uint16_t>(16 + slot * (version == 0 ? 48 : 72));
}

void put_word(std::string& bytes, std::uint32_t block, std::uint32_t byte, std::uint64_t value) {
    // The block is widened before multiplying, and store() throws past the end instead of growing
    // the string.
    quota_writer::store(bytes, std::size_t{block} * 1024 + byte, 4, value);
}

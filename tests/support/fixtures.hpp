// Quota files that several tests start from: the shipped sample, entries whose every field
// tells which id and which field it is, and the small four-id tree that damaged files are
// made of.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "quota_writer.hpp"

// A path inside the source tree, from its top.
std::string source_file(const std::string& relative);

// examples/aquota.user, the user quota file that e2fsprogs wrote for 38 ids, and its bytes
// (read once).
const std::string& sample_path();
const std::string& sample_bytes();

// An entry whose every field differs: (id mod 100000) * 100 plus the field's place in the
// list (bhardlimit 1, bsoftlimit 2, curspace 3, ihardlimit 4, isoftlimit 5, curinodes 6,
// btime 7, itime 8).
quota_writer::entry marked(std::uint32_t id);
std::vector<quota_writer::entry> marked_ids(const std::vector<std::uint32_t>& ids);
std::vector<quota_writer::entry> marked_range(std::uint32_t first, std::uint32_t last);

// The four-id tree: ids 1, 2, 300 and 70000, in ascending order, lie in data block 5 (slots
// 0 to 3) under these words, with "Blocks" 9, in either version:
//   root 1 [0] -> 2 [0] -> 3 [0] -> 4 [1], [2] -> 5 (ids 1, 2: slots 0, 1)
//                          3 [1] -> 6 [44] -> 5 (id 300: slot 2)
//                 2 [1] -> 7 [17] -> 8 [112] -> 5 (id 70000: slot 3)
// and block 5 heads the free-entry list (byte 28 of block 0). The tests fill its entries in
// their own ways; four_id_tree() fills them with marked().
inline const std::vector<std::uint32_t> four_ids = {1, 2, 300, 70000};
quota_writer::file four_id_tree(int version = 1);

// A clean file of `ids` (ascending, distinct) in either version, each entry's fields taken
// from its id, none of them all zero: the files that check's tests damage.
quota_writer::file written(const std::vector<std::uint32_t>& ids, int version);
// The ids from `from` to `to`, both included.
std::vector<std::uint32_t> count_up(std::uint32_t from, std::uint32_t to);

// The first byte of slot `slot` of a data block: after the 16-byte head, 48-byte entries
// (version 0) or 72-byte ones (version 1).
std::uint16_t slot_byte(int version, int slot);
// Stores a 32-bit word at byte `byte` of block `block`.
void put_word(std::string& bytes, std::uint32_t block, std::uint32_t byte, std::uint64_t value);

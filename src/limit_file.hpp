// The export file: every entry of a quota file as text that spreadsheets, awk and sort take
// as it is, and that import reads back.
//
// The format (stable; a change to it is a new header):
//   - a header line, exactly
//       id<TAB>bsoftlimit<TAB>bhardlimit<TAB>isoftlimit<TAB>ihardlimit<TAB>curspace<TAB>curinodes<TAB>btime<TAB>itime
//   - then one line per id, in ascending id order, nine fields parted by one tab each, in
//     decimal: the id (0 to 4294967295), the block soft and hard limits (1 KiB blocks), the
//     inode soft and hard limits, the space in use (bytes), the inodes in use, and the times
//     when the block and inode grace periods end (seconds since the epoch, 0: none running);
//   - every line ends in "\n".
// The reader also takes the human units in the fields that have them (as set and limit do),
// a "\r" before a line end, and empty lines; and, instead of the export, the JSON Lines of
// dump -j, whose "entry" objects (misplaced ones aside) it reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"
#include "quota_layout.hpp"

// The header line, its line end included.
std::string_view limit_file_header();

// One entry's line, its line end included.
void put_limit_file_line(output_text& out, const quota_entry& entry);

struct limit_file_read {
    std::vector<quota_entry> entries;  // in the order of the file, each id once
    std::string error;                 // "line 3: ..."; the entries are empty then
};

// Reads a whole export (or dump -j) text; any line that is not good refuses the whole text.
limit_file_read read_limit_file(std::string_view text);

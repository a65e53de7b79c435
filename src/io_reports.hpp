// The failure lines of the raw write and base information commands that set and the tree
// open print too, so that none of them includes another command's header.
#pragma once

#include <cstddef>

#include "quota_source.hpp"

// "Can't write value: ..." for a failed write of `width` bytes and the warning for a short
// one (nothing otherwise), in the words of `source`; the command failed unless all was written.
void report_write(const quota_source& source, const io_result& r, std::size_t width);
// "Can't read base info: ...", in the words of `source`; the command failed.
void report_base_info_failure(const quota_source& source, int err);

// Rewriting the open quota file whole (repair and restore): writes that may reach past its
// end and grow it, then its new size, with every byte made to last. A plain file grows and
// shrinks through its descriptor; under -t the quota inode gets and gives back blocks of the
// filesystem through libext2fs, which keeps the bitmaps and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quota_file.hpp"

struct quota_file_rewriter {
    // Makes sure that a file of `size` bytes will fit before anything is written: 0, or an
    // error number (ENOSPC when the room is not there). Only the stretches `written` will
    // hold bytes (all of the file when there are none), the rest being cleared.
    int (*reserve)(std::int64_t size, std::span<const data_stretch> written);
    // Writes all of the bytes at `position`, growing the file as needed: 0, or an error number.
    int (*write)(const unsigned char* bytes, std::size_t size, std::int64_t position);
    // Makes `size` bytes at `position` read as zeros: a hole where the file can have one
    // (its blocks given back), zeros written otherwise: 0, or an error number.
    int (*clear)(std::int64_t position, std::int64_t size);
    // Sets the file's size to `size`, giving back what lies past it, and makes every byte
    // written last: 0, or an error number.
    int (*finish)(std::int64_t size);
    // After a failed write: makes what was written last as it stands, the size as the writes
    // left it: 0, or an error number.
    int (*abandon)();
};

// Replaces the descriptor's rewriter (nullptr puts it back).
void use_quota_file_rewriter(const quota_file_rewriter* rewriter);

// The calls above, through the rewriter of the open file. Their error numbers are named by
// quota_file_error_text. A caller holds the signals that end a session (interrupts.hpp) from
// its first write to the end.
int reserve_rewrite(std::int64_t size, std::span<const data_stretch> written = {});
int rewrite_at(const unsigned char* bytes, std::size_t size, std::int64_t position);
int clear_rewrite(std::int64_t position, std::int64_t size);

// Writes zeros over `size` bytes at `position` through `write`, for a backend that has no
// holes to make.
int write_zeros(int (*write)(const unsigned char*, std::size_t, std::int64_t),
                std::int64_t position, std::int64_t size);
int finish_rewrite(std::int64_t size);
int abandon_rewrite();


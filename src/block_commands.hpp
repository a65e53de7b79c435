// The raw block views and writes: ptb, pdq0, pdq1 and pi show a block or the base
// information as the format's records, whatever bytes lie there; ww and wl write one 16- or
// 32-bit value at a block and byte offset.
#pragma once

#include <cstddef>

#include "command_args.hpp"
#include "quota_source.hpp"
#include "session.hpp"

void print_tb(session& s, arg_text text);
void print_quota_r0(session& s, arg_text text);
void print_quota_r1(session& s, arg_text text);
void print_info(quota_source& source);
// Writes the low `width` bytes (2 for "ww", 4 for "wl") of the typed value.
void write_bytes(quota_source& source, std::size_t width, arg_text text);


// rebuild: a fresh, consistent copy of the open quota file, written to a new file.
#pragma once

#include "command_args.hpp"
#include "session.hpp"

// rebuild <path> [user|group|project] [0|1]: writes every entry that dump lists, one per id,
// into a new file at <path> with the format's own allocation; the open file is only read.
void rebuild_file(session& s, field_list fields);

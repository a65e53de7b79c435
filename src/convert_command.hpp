// convert: the open file's entries, as rebuild keeps them, written to a new file in the other
// version of entries, with the layout that rebuild gives the same ids.
#pragma once

#include "command_args.hpp"
#include "session.hpp"

// convert <path> <0|1> [clamp]: writes the entries that rebuild keeps (salvage included) into
// a new file at <path> whose entries are version 0 or 1, the other one than the open file's;
// the header's quota type, grace times and flags are kept, and the open file is only read.
// Values of version 1 entries that a version 0 field cannot hold refuse the conversion before
// the new file is made, unless `clamp` stores the largest value the field holds instead.
void convert_file(session& s, field_list fields);

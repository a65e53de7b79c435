// The map command: a picture of the file's blocks, one cell a block in the role that check
// decided for it, at the terminal (colours when standard output is one, letters otherwise),
// as the runs of one role under -j, or as an SVG file.
#pragma once

#include "command_args.hpp"
#include "session.hpp"

// map [FILE.svg] [FROM [TO]]
void map_file(session& s, field_list fields);

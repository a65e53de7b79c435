// The check command: every structural fault and warning of the open quota file, one line
// each at the block and byte to patch, then what was seen and how many of each were found.
#pragma once

#include "command_args.hpp"
#include "session.hpp"

// check [0|1]: the version of the entries from the header, or as typed for a damaged one.
void check_file(session& s, field_list fields);

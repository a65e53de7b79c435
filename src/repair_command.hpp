// repair and restore: the open file rebuilt in place, with its old bytes kept in a backup
// first, and a backup written back.
#pragma once

#include "command_args.hpp"
#include "session.hpp"

// repair <backup-path> [user|group|project] [0|1]: copies the open file's bytes to a new
// file at <backup-path>, then writes into the open file what rebuild would write.
void repair_file(session& s, field_list fields);

// For tests: a fault planted in what repair writes (the lowest bit of the root's first
// word flipped), to see repair's reading back of its result catch it and put the old bytes
// back.
void plant_repair_write_fault(bool planted);

// restore <backup-path>: writes the bytes of a backup back into the open file, whole.
void restore_file(session& s, field_list fields);

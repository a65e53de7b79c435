// set: changes one field of an id's entry, whole, in one positioned write, and shows it.
#pragma once

#include "command_args.hpp"
#include "session.hpp"

// set <id> <field> <value> [0|1]: finds the id's entry as find does and writes the field.
void set_field(session& s, field_list fields);

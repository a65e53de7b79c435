// The commands that follow the tree: ph shows the header, find walks to one id's entry and
// shows it field by field, dump lists every entry that the tree reaches. They print numbers
// in decimal or with "0x", so that each can be typed back into the raw commands as it stands.
#pragma once

#include "command_args.hpp"
#include "quota_tree.hpp"
#include "session.hpp"

// ph: the header's magic and version, and what they name.
void print_header(session& s, field_list fields);
// find <id> [0|1]: the way from the root to the id's entry, and the entry field by field.
void find_id(session& s, field_list fields);
// dump [0|1]: every entry that the tree reaches, and every bad reference.
void dump_entries(session& s, field_list fields);

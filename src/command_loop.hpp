// The command loop: the greeting, the prompt, one command line at a time from standard input
// (or from the line editor at a terminal), and the table that maps each word to its handler.
#pragma once

#include <span>

#include "run_status.hpp"
#include "session.hpp"

// Greets, then reads command lines from standard input and runs each against the session, until
// "q" or the end of input (both return 0). Returns the error number when reading standard input
// failed.
int run(session& s);

// One part of a script, in the order of the command line: a command line given with -c, or a
// file of them given with -f, already open.
struct script_part {
    const char* command;  // -c: the command line; nullptr for a file
    int input;            // -f: the descriptor its lines are read from
};

struct script_outcome {
    int read_error;  // the error number when a file of commands could not be read, or 0
    int status;      // what the commands came to: script_status()
};

// Runs the parts in order, with no greeting and no prompt, until a command fails, "q" or the
// end of the last part. In a file, blank lines and lines whose first non-blank is "#" are
// skipped.
script_outcome run_script(session& s, std::span<const script_part> parts);

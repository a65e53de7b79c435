// Whether the command that runs now failed in a way that its output alone does not carry to
// a script: it went on past a block it could not read, or the file it wrote is not where it
// said. The loop clears it before each command; the end of the run reads it.
#pragma once

void mark_command_failed();
// True when a command marked itself failed since the last clear.
bool command_failed();
void clear_command_failed();
// True when any command of the run marked itself failed.
bool any_command_failed();

// The command loop: the greeting, the prompt, one command line at a time from standard input
// (or from the line editor at a terminal), and the table that maps each word to its handler.
#pragma once

// Greets, then reads and runs command lines from standard input until "q" or the end of
// input (both return 0). Returns the error number when reading standard input failed.
int run();

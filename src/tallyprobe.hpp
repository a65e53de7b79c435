// The front end's pieces that a driver other than main (the fuzz target) also calls.
#pragma once

#include <cstddef>

// Open flags of the quota file: O_RDWR, or O_RDONLY under -r.
extern int mode;

[[noreturn]] void die(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// strncpy that always terminates: at most size - 1 characters, then a zero byte.
void sstrncpy(char* destination, const char* source, std::size_t size);

// Checks the command line and sets mode; prints the usage text and exits 1 when it is wrong.
void parse_options(int argc, char** argv);

// Greets, then reads and runs command lines from standard input until "q" or the end of
// input (both return 0). Returns the error number when reading standard input failed.
int run();

// Flushes standard output; ends the run with status 1 when anything printed was lost.
void finish_output();

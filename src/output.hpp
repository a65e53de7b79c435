// Standard output's bookkeeping and the one path to standard error, shared by the start-up
// and the command loop.
#pragma once

#include <cstdarg>
#include <string>

// Written by the start-up (on standard error) and by the commands (on standard output). Kept
// as the original prints it, full stop included.
constexpr const char* bad_argument_count_text = "Bad number of arguments.\n";
// The start-up's failure to open what the command line names, with the reason for %s. Kept
// as the original prints it ("given file", and no path).
constexpr const char* cant_open_format = "Can't open given file: %s\n";

// True when the answers are printed as JSON Lines (-j, with -c or -f); set once, at the start.
bool json_output();
void set_json_output(bool on);

// Prints "tallyprobe: " and the message on standard error, after flushing standard output,
// and ends the process with `code`.
[[noreturn]] void die(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The same line as die prints, with "warning: " after the prefix, and the run goes on.
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The same line as die prints, for what the user should know while the run goes on.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output, remembering the first failure so that the end of the run can
// name it.
void flush_output();

// Flushes and closes standard output; ends the run with status 1 when anything printed
// was lost, whether a flush, stdio on its own or the close found it.
void finish_output();

// What printf would print, as a string of whatever length it takes: never cut.
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_text_v(const char* fmt, va_list args);

// "1 entry", "0 entries", "2 entries": a count and its noun, singular for one.
std::string count_of(unsigned long long n, const char* one, const char* many);

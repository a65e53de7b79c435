// The file (or, under -t, the image) as the command line names it: for the names of the new
// files that a command makes inside a directory, and for what a run says it opened.
#pragma once

#include <string>
#include <string_view>

// Set once by the start-up, before the open; "" until then (a run in memory).
void name_given_file(std::string_view path);
std::string_view given_file_path();

// The last part of the path ("aquota.user", "disk.img"): under -t without libext2fs' I/O
// options after "?". "quota" when the run was given none.
std::string given_file_name(bool image);

// The path for a new file that a command makes at `typed` (rebuild's file, repair's
// backup): `typed` itself, or, when it ends in "/" and names an existing directory, a new
// name inside it made of the given file's name, the quota type and the time in UTC
// ("DIR/aquota.user.user.20270103T181525Z"), with ".1", ".2", ... after it while a file of
// that name is there.
std::string new_file_path(std::string_view typed, std::string_view type_name, bool image);

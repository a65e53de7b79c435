// What the commands of a run came to, and the exit status that the run ends with. A session,
// -h, and a run without -c or -f keep the statuses they always had: 0, or 1 when the run
// could not start. A run of -c or -f ends in the bits that scripts written around e2fsck
// read, combined by OR.
#pragma once

// The bits of a script's status; 0 is a run in which nothing was wrong.
constexpr int faults_corrected_status = 1;  // a repair, restore or merge-limits after faults
constexpr int faults_found_status = 4;      // faults were found and not corrected since
constexpr int command_failed_status = 8;    // a command failed, or the file would not open
constexpr int usage_error_status = 16;      // the options or their arguments were wrong
constexpr int interrupted_status = 32;      // a signal ended the run
// Whatever went wrong in a run without -c or -f, at its start.
constexpr int start_failure_status = 1;

// A handler (or the helper that prints its refusal or failure) notes a failure where it
// reports one: an unknown command, bad arguments, a read or write that failed or fell short,
// a refused write, a failed rebuild, a block that could not be read. check notes the faults
// that it found; a command that mends the file whole (repair, restore, merge-limits) notes,
// once it has succeeded, that the faults found before it are corrected.
void note_command_failed();
void note_faults_found();
void note_faults_corrected();

struct run_results {
    bool failed = false;     // a command failed
    bool faults = false;     // a check found faults, not corrected since
    bool corrected = false;  // faults were found, then corrected
};

// What was noted since the last clear.
const run_results& noted_results();
// Forgets what was noted: the start of a run.
void clear_noted_results();

// What was noted, as a script's status bits.
int script_status();

// Set once, before anything can fail: whether the command line holds a -c or an -f.
void set_script_run(bool script);
bool script_run();

// The status of a run that ends at a failure of the kind that `bit` names: in a script, the
// bit with what the commands came to so far; otherwise start_failure_status.
int failure_status(int bit);

// What the commands of a run came to, which a run of -c or -f turns into its exit status. A
// handler (or the helper that prints its refusal or failure) notes a failure where it reports
// one: an unknown command, bad arguments, a read or write that failed or fell short, a refused
// write, a failed rebuild, a block that could not be read. check notes the faults that it found.
#pragma once

void note_command_failed();
void note_faults_found();

struct run_results {
    bool failed = false;  // a command failed
    bool faults = false;  // a check found faults
};

// What was noted since the last clear.
const run_results& noted_results();
// Forgets what was noted: the start of a run.
void clear_noted_results();

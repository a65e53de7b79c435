// What the commands of a run came to, and the status that the run ends with.
#include "run_status.hpp"

namespace {

run_results results;
bool in_script = false;

}  // namespace

void note_command_failed() { results.failed = true; }
void note_faults_found() { results.faults = true; }

void note_faults_corrected() {
    if (!results.faults) return;
    results.faults = false;
    results.corrected = true;
}

const run_results& noted_results() { return results; }
void clear_noted_results() { results = {}; }

int script_status() {
    return (results.corrected ? faults_corrected_status : 0) |
           (results.faults ? faults_found_status : 0) |
           (results.failed ? command_failed_status : 0);
}

void set_script_run(bool script) { in_script = script; }
bool script_run() { return in_script; }

int failure_status(int bit) { return in_script ? bit | script_status() : start_failure_status; }

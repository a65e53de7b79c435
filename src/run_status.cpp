#include "run_status.hpp"

namespace {

run_results results;

}  // namespace

void note_command_failed() { results.failed = true; }
void note_faults_found() { results.faults = true; }
const run_results& noted_results() { return results; }
void clear_noted_results() { results = {}; }

// The failed mark of the command that runs now, and of the run.
#include "command_result.hpp"

namespace {

bool failed_now = false;
bool failed_in_run = false;

}  // namespace

void mark_command_failed() { failed_now = failed_in_run = true; }
bool command_failed() { return failed_now; }
void clear_command_failed() { failed_now = false; }
bool any_command_failed() { return failed_in_run; }

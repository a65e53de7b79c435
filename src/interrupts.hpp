// The signals that end a session (SIGINT, SIGTERM, SIGHUP, SIGPIPE): each only sets a flag,
// which the command loop and long commands poll at block boundaries; the start-up then closes
// the file as "q" does and ends the process as the signal would have (a script, but for
// SIGPIPE, with its status instead).
#pragma once

#include <signal.h>

// Catches the signals above, except those that the caller left ignored (nohup's SIGHUP, a
// background job's SIGINT). System calls that they interrupt fail with EINTR, so that a
// wait on standard input ends at once.
void catch_interrupts();

// The signal that asked the run to end, or 0.
int pending_interrupt();

// True once one of the signals has arrived.
inline bool interrupted() { return pending_interrupt() != 0; }

// At a terminal, Ctrl-C (SIGINT) drops the line being typed or stops the command at its next
// block, and the session goes on: the loop takes the signal back here. True when SIGINT was
// the pending signal, which then no longer is. Any of the other signals, even after SIGINT,
// still ends the run.
bool take_back_ctrl_c();

// For a session at a terminal, where Ctrl-C does not end the run: the system calls that
// SIGINT interrupts outside the line editor (a write to a slow terminal) are restarted, not
// failed, so that an interrupted command loses none of what it printed to an error.
void restart_calls_after_ctrl_c();

// Ends the process by the pending signal, with its default action, so that the caller sees
// the status that the signal alone would have given (128 + its number from a shell). Returns only when none
// is pending.
void end_by_pending_interrupt();

// The signals wait while one of these lives, and are delivered as it goes: a write of the
// open file that must not stop halfway (repair's and restore's, an entry that set adds over
// several blocks) is never cut short, and the run ends after it as the signal asks.
class interrupts_held {
public:
    interrupts_held();
    ~interrupts_held();
    interrupts_held(const interrupts_held&) = delete;
    interrupts_held& operator=(const interrupts_held&) = delete;

private:
    sigset_t before_;
};

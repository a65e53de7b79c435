// The signals that end a session (SIGINT, SIGTERM, SIGHUP, SIGPIPE): each only sets a flag,
// which the command loop and long commands poll at block boundaries; the start-up then closes
// the file as "q" does and ends the process as the signal would have.
#pragma once

// Catches the signals above, except those that the caller left ignored (nohup's SIGHUP, a
// background job's SIGINT). System calls that they interrupt fail with EINTR, so that a
// wait on standard input ends at once.
void catch_interrupts();

// The signal that asked the run to end, or 0.
int pending_interrupt();

// True once one of the signals has arrived.
inline bool interrupted() { return pending_interrupt() != 0; }

// Ends the process by the pending signal, with its default action, so that the caller sees
// the status that the signal alone would have given (128 + its number from a shell). Returns only when none
// is pending.
void end_by_pending_interrupt();

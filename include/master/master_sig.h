// master_sig.h - the master's signal handling.
//
// SIGHUP and SIGCHLD only set a flag and write a byte to a pipe that the
// event loop watches, so that the main loop returns and acts at once.
// Termination signals send SIGTERM to the master's process group and then
// end the master by the same signal.
#pragma once

extern int master_gotsighup;  // the signal number, until the main loop clears it
extern int master_gotsigchld; // 1, until the main loop clears it

// Installs the handlers and the self-pipe; failures are fatal.
void master_sigsetup(void);

// In a new process before exec, with signals blocked: the default action
// for every signal that the master handles, so that a signal arriving
// before exec does not run the master's handlers (a termination signal
// would signal the master's whole process group).
void master_sig_child(void);

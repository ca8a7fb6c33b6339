// mail_run.h - run a program of the daemon directory.
//
// Each runs dir + "/" + argv[0] with argv.
#pragma once

#include <sys/types.h>

// Runs the program and waits for it: its exit status, 1 when a signal
// ended it, or -1 when it could not be started (fork_attempts failures,
// fork_delay apart) or waited for.
int mail_run_foreground(const char *dir, char **argv);

// Starts the program without waiting: its process id, or -1.
pid_t mail_run_background(const char *dir, char **argv);

// Replaces the current process by the program; a failure is fatal.
[[noreturn]] void mail_run_replace(const char *dir, char **argv);

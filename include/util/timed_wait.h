// timed_wait.h - wait for a child process within a time limit.
#pragma once

#include <sys/types.h>

// waitpid(pid, statusp, options), given up after time_limit seconds (at
// least 1, else a panic). Returns as waitpid(), or -1 with errno ETIMEDOUT
// when the time ran out. The alarm signal is borrowed for the wait: an
// alarm that was pending is re-armed afterwards with the time it has left
// (at least one second).
int timed_waitpid(pid_t pid, int *statusp, int options, int time_limit);

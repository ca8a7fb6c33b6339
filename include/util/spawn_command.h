// spawn_command.h - run a command as a child within a time limit.
//
// The child runs in a new session and process group, with optional
// standard descriptors, user and group, environment and shell; the
// parent waits for it and, when the time limit is exceeded, kills the
// child and every process of its group. Failures in the child before the
// command runs are fatal there and show as exit status 1.
#pragma once

#include "check_arg.h"

#include <sys/types.h>

// Request keys, each followed by its value; the list ends with
// SPAWN_CMD_END.
#define SPAWN_CMD_END 0        // (no value)
#define SPAWN_CMD_ARGV 1       // char **, null-terminated command vector
#define SPAWN_CMD_COMMAND 2    // const char *, one command line
#define SPAWN_CMD_STDIN 3      // int descriptor
#define SPAWN_CMD_STDOUT 4     // int descriptor
#define SPAWN_CMD_STDERR 5     // int descriptor
#define SPAWN_CMD_UID 6        // uid_t (-1 is reserved)
#define SPAWN_CMD_GID 7        // gid_t (-1 is reserved)
#define SPAWN_CMD_TIME_LIMIT 8 // int seconds, required, at least 1
#define SPAWN_CMD_ENV 9        // char **, name, value, ..., null
#define SPAWN_CMD_SHELL 10     // const char *, shell command for a command line
#define SPAWN_CMD_EXPORT 11    // char **, list as for clean_env()

// Typed list entries (see check_arg.h): spawn_command(CA_SPAWN_CMD_ARGV(argv),
// CA_SPAWN_CMD_TIME_LIMIT(10), CA_SPAWN_CMD_END).
#define CA_SPAWN_CMD_END SPAWN_CMD_END
#define CA_SPAWN_CMD_ARGV(argv) SPAWN_CMD_ARGV, check_arg_argv(argv)
#define CA_SPAWN_CMD_COMMAND(cmd) SPAWN_CMD_COMMAND, check_arg_str(cmd)
#define CA_SPAWN_CMD_STDIN(fd) SPAWN_CMD_STDIN, check_arg_integer<int>(fd)
#define CA_SPAWN_CMD_STDOUT(fd) SPAWN_CMD_STDOUT, check_arg_integer<int>(fd)
#define CA_SPAWN_CMD_STDERR(fd) SPAWN_CMD_STDERR, check_arg_integer<int>(fd)
#define CA_SPAWN_CMD_UID(uid) SPAWN_CMD_UID, check_arg_integer<uid_t>(uid)
#define CA_SPAWN_CMD_GID(gid) SPAWN_CMD_GID, check_arg_integer<gid_t>(gid)
#define CA_SPAWN_CMD_TIME_LIMIT(sec) SPAWN_CMD_TIME_LIMIT, check_arg_integer<int>(sec)
#define CA_SPAWN_CMD_ENV(env) SPAWN_CMD_ENV, check_arg_argv(env)
#define CA_SPAWN_CMD_SHELL(shell) SPAWN_CMD_SHELL, check_arg_str(shell)
#define CA_SPAWN_CMD_EXPORT(list) SPAWN_CMD_EXPORT, check_arg_argv(list)

// Exactly one of SPAWN_CMD_ARGV and SPAWN_CMD_COMMAND is required, and
// SPAWN_CMD_TIME_LIMIT (a missing or bad limit panics before anything is
// started); SPAWN_CMD_ARGV excludes SPAWN_CMD_SHELL. A command line with a
// non-empty shell runs as the shell's words plus the command line;
// otherwise as exec_command() runs it. The child gets PATH
// EXEC_COMMAND_PATH. Contract violations are panics; a failed fork or
// wait is fatal. Returns the child's wait status.
int spawn_command(int key, ...);

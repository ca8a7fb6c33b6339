// vstream_popen.h - a command connected to a stream, for two-way talk.
//
// The command reads the stream's output on its standard input and writes
// its standard output back into the stream (standard error is inherited).
// The stream owns the child until vstream_pclose().
#pragma once

#include "check_arg.h"
#include "vstream.h"

// Request keys, each followed by its value; the list ends with
// VSTREAM_POPEN_END.
#define VSTREAM_POPEN_END 0        // (no value)
#define VSTREAM_POPEN_COMMAND 1    // const char *, one command line
#define VSTREAM_POPEN_ARGV 2       // char **, null-terminated command vector
#define VSTREAM_POPEN_UID 3        // uid_t, not 0
#define VSTREAM_POPEN_GID 4        // gid_t, not 0
#define VSTREAM_POPEN_ENV 5        // char **, name, value, ..., null
#define VSTREAM_POPEN_SHELL 6      // const char *, shell command for a command line
#define VSTREAM_POPEN_WAITPID_FN 7 // VSTREAM_WAITPID_FN used by vstream_pclose()
#define VSTREAM_POPEN_EXPORT 8     // char **, list as for clean_env()

// Typed list entries (see check_arg.h): vstream_popen(O_RDWR,
// CA_VSTREAM_POPEN_COMMAND("cat"), CA_VSTREAM_POPEN_END).
#define CA_VSTREAM_POPEN_END VSTREAM_POPEN_END
#define CA_VSTREAM_POPEN_COMMAND(cmd) VSTREAM_POPEN_COMMAND, check_arg_str(cmd)
#define CA_VSTREAM_POPEN_ARGV(argv) VSTREAM_POPEN_ARGV, check_arg_argv(argv)
#define CA_VSTREAM_POPEN_UID(uid) VSTREAM_POPEN_UID, check_arg_integer<uid_t>(uid)
#define CA_VSTREAM_POPEN_GID(gid) VSTREAM_POPEN_GID, check_arg_integer<gid_t>(gid)
#define CA_VSTREAM_POPEN_ENV(env) VSTREAM_POPEN_ENV, check_arg_argv(env)
#define CA_VSTREAM_POPEN_SHELL(shell) VSTREAM_POPEN_SHELL, check_arg_str(shell)
#define CA_VSTREAM_POPEN_WAITPID_FN(fn)                                                            \
    VSTREAM_POPEN_WAITPID_FN, check_arg_as<VSTREAM_WAITPID_FN>(fn)
#define CA_VSTREAM_POPEN_EXPORT(list) VSTREAM_POPEN_EXPORT, check_arg_argv(list)

// Exactly one of VSTREAM_POPEN_COMMAND and VSTREAM_POPEN_ARGV is required.
// A user or group, when given, requires both, neither the super-user's.
// The command runs as spawn_command() runs it, with PATH
// EXEC_COMMAND_PATH. Contract violations are panics. Returns a stream
// opened with flags over a local socket pair, or null with errno set.
VSTREAM *vstream_popen(int flags, ...);

// Closes the stream and reaps its child (through the stream's wait
// function, else waitpid()). Returns the child's exit status, the number
// of the signal that ended it, or -1 when it cannot be reaped. A stream
// without a child is a panic.
int vstream_pclose(VSTREAM *stream);

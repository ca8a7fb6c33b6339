// vstream_popen.h - a command connected to a stream, for two-way talk.
//
// The command reads the stream's output on its standard input and writes
// its standard output back into the stream (standard error is inherited).
// The stream owns the child until vstream_pclose().
#pragma once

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

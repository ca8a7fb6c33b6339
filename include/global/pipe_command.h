// pipe_command.h - deliver a message to a command, and turn the command's
// exit into a delivery status.
//
// The command runs as an unprivileged user in a session of its own, with
// the message on its standard input, under a time limit; the first 4096
// bytes of what it writes become the diagnostic text. One command runs at
// a time per process.
#pragma once

#include "check_arg.h"
#include "dsn_buf.h"

#include <sys/types.h>

struct VSTREAM;

// Request keys, each followed by its value; the list ends with
// PIPE_CMD_END.
#define PIPE_CMD_END 0        // (no value)
#define PIPE_CMD_COMMAND 1    // const char *, a command line
#define PIPE_CMD_ARGV 2       // char **, null-terminated command vector
#define PIPE_CMD_FLAGS 3      // int, MAIL_COPY_* options (mail_copy.h)
#define PIPE_CMD_SENDER 4     // const char *, envelope sender
#define PIPE_CMD_DELIVERED 5  // const char *, Delivered-To address
#define PIPE_CMD_UID 6        // uid_t, not 0 (default: default_privs)
#define PIPE_CMD_GID 7        // gid_t, not 0 (default: default_privs)
#define PIPE_CMD_TIME_LIMIT 8 // int seconds, required, not negative
#define PIPE_CMD_ENV 9        // char **, name, value, ..., null
#define PIPE_CMD_SHELL 10     // const char *, a shell command line to run the command with
#define PIPE_CMD_EOL 11       // const char *, line ending (default "\n")
#define PIPE_CMD_EXPORT 12    // char **, environment variables to keep (default all)
#define PIPE_CMD_ORIG_RCPT 13 // const char *, original recipient
#define PIPE_CMD_CWD 14       // const char *, working directory
#define PIPE_CMD_CHROOT 15    // const char *, root directory

// Typed list entries (see check_arg.h): pipe_command(src, why,
// CA_PIPE_CMD_COMMAND("procmail"), CA_PIPE_CMD_TIME_LIMIT(100), CA_PIPE_CMD_END).
#define CA_PIPE_CMD_END PIPE_CMD_END
#define CA_PIPE_CMD_COMMAND(cmd) PIPE_CMD_COMMAND, check_arg_str(cmd)
#define CA_PIPE_CMD_ARGV(argv) PIPE_CMD_ARGV, check_arg_argv(argv)
#define CA_PIPE_CMD_FLAGS(flags) PIPE_CMD_FLAGS, check_arg_integer<int>(flags)
#define CA_PIPE_CMD_SENDER(addr) PIPE_CMD_SENDER, check_arg_str(addr)
#define CA_PIPE_CMD_DELIVERED(addr) PIPE_CMD_DELIVERED, check_arg_str(addr)
#define CA_PIPE_CMD_UID(uid) PIPE_CMD_UID, check_arg_integer<uid_t>(uid)
#define CA_PIPE_CMD_GID(gid) PIPE_CMD_GID, check_arg_integer<gid_t>(gid)
#define CA_PIPE_CMD_TIME_LIMIT(sec) PIPE_CMD_TIME_LIMIT, check_arg_integer<int>(sec)
#define CA_PIPE_CMD_ENV(env) PIPE_CMD_ENV, check_arg_argv(env)
#define CA_PIPE_CMD_SHELL(shell) PIPE_CMD_SHELL, check_arg_str(shell)
#define CA_PIPE_CMD_EOL(eol) PIPE_CMD_EOL, check_arg_str(eol)
#define CA_PIPE_CMD_EXPORT(list) PIPE_CMD_EXPORT, check_arg_argv(list)
#define CA_PIPE_CMD_ORIG_RCPT(addr) PIPE_CMD_ORIG_RCPT, check_arg_str(addr)
#define CA_PIPE_CMD_CWD(dir) PIPE_CMD_CWD, check_arg_str(dir)
#define CA_PIPE_CMD_CHROOT(dir) PIPE_CMD_CHROOT, check_arg_str(dir)

// Results.
#define PIPE_RESULT_DELIVERED 0
#define PIPE_RESULT_DEFER 1
#define PIPE_RESULT_BOUNCE 2
#define PIPE_RESULT_CORRUPT 3 // the queue file is damaged

// Runs the command (exactly one of PIPE_CMD_COMMAND and PIPE_CMD_ARGV) and
// copies the message content of the queue file src (positioned at its
// start) into it with mail_copy(). Contract violations (both or neither
// command form, an unknown key, uid or gid 0, a missing or negative time
// limit) are panics. An envelope address with a carriage return or line
// feed bounces before anything runs. Returns PIPE_RESULT_*; for every
// result but delivered, why holds a status, diagnostic text and reason.
int pipe_command(VSTREAM *src, DSN_BUF *why, ...);

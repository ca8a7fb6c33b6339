// mailsubmit.h - the submission command's shared state: its parameters,
// the submission flags and the enqueue step.
#pragma once

#include "deliver_flags.h"

// Parameters of the command.
extern char *var_submit_acl;       // authorized_submit_users
extern char *var_fix_line_endings; // mailsubmit_fix_line_endings

// Submission flags handed to the enqueue step.
#define MSUB_FLAG_DOT_ENDS_INPUT 0x1              // a line "." ends the input (not -i, -oi)
#define MSUB_FLAG_EXTRACT 0x2                     // take recipients from the headers (-t)
#define MSUB_FLAG_VERIFY DELIVER_FLAG_USER_VERIFY // -bv
#define MSUB_FLAG_RECORD DELIVER_FLAG_RECORD      // one -v: report every delivery
#define MSUB_TRACE_FLAGS 0x700                    // the bits that travel as "trace_flags"

// Line-ending modes.
#define MSUB_CRLF_STRIP 1     // drop trailing carriage returns
#define MSUB_CRLF_KEEP 2      // keep them
#define MSUB_CRLF_UNDECIDED 3 // decide at the first complete line

// What the command line asked for in deliver mode.
struct MSUB_REQUEST {
    int flags;                   // MSUB_FLAG_*
    const char *encoding;        // "7bit", "8bit" or null (-B)
    const char *dsn_envid;       // -V, or null
    int dsn_notify;              // -N mask, or 0
    const char *rewrite_context; // "local" or "remote" (-G)
    const char *sender;          // -f/-r, or null: the login name
    const char *full_name;       // -F, or null: the user's full name
    const char *verp_delims;     // -XV, or null
    int crlf_mode;               // MSUB_CRLF_*
    char **recipients;           // null-terminated command-line arguments
};

// Posts the message of standard input (or the probe of -bv) through
// dropq; returns only when it was queued, else exits with a sysexits
// status.
void enqueue(const MSUB_REQUEST *request);

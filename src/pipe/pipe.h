// pipe.h - the pipe delivery agent: service attributes from the master.cf
// command line, command-word expansion, and the request's delivery.
#pragma once

#include "argv.h"
#include "deliver_request.h"
#include "dict.h"
#include "dsn_buf.h"
#include "recipient_list.h"
#include "vstring.h"

#include <sys/types.h>

// Flag letters of "flags=". The low bits are mail_copy() options and are
// handed to the message copy; the others only steer the agent.
#define PIPE_OPT_FOLD_USER (1 << 16)      // "u": lower-case the local part of recipients
#define PIPE_OPT_FOLD_HOST (1 << 17)      // "h": lower-case recipient domains and the next hop
#define PIPE_OPT_QUOTE_LOCAL (1 << 18)    // "q": quote local parts for RFC 822
#define PIPE_OPT_FINAL_DELIVERY (1 << 19) // "X": report "delivered", not "relayed"
#define PIPE_OPT_COPY_MASK 0xff

// The service attributes, parsed once per process.
struct PIPE_ATTR {
    ARGV *command; // the words after "argv=", macros unexpanded
    uid_t uid;     // rights of the command
    gid_t gid;
    int flags;         // MAIL_COPY_* and PIPE_OPT_* bits
    char *exec_dir;    // "directory=", or null
    char *chroot_dir;  // "chroot=", or null
    VSTRING *eol;      // "eol=" with backslash escapes decoded, default "\n"
    char *null_sender; // "null_sender=", default "MAILER-DAEMON"
    off_t size_limit;  // "size=", 0 = no limit
};

// command_time_limit, read by the skeleton.
extern int var_command_maxtime;

// Service parameters.
struct PIPE_PARAMS {
    int time_limit; // <service>_time_limit, default command_time_limit
};

// Per-recipient macro bits.
#define PIPE_FLAG_RCPT (1 << 0)
#define PIPE_FLAG_USER (1 << 1)
#define PIPE_FLAG_EXTENSION (1 << 2)
#define PIPE_FLAG_MAILBOX (1 << 3)
#define PIPE_FLAG_DOMAIN (1 << 4)
#define PIPE_FLAG_ORIG_RCPT (1 << 5)

// The name of the request-wide macro table.
#define PIPE_DICT_TABLE "pipe_command"

// The flag letters of letters as bits; an unknown letter is a warning
// "unknown flag: %c (ignored)".
int pipe_flag_bits(const char *letters);

// Fills attr from the master.cf words (argv, null-terminated). Every
// configuration error is fatal. The caller owns attr for the life of the
// process.
void get_service_attr(PIPE_ATTR *attr, char **argv);

// Fills params for the named service.
void get_service_params(PIPE_PARAMS *params, const char *service);

// The macro value of a recipient address: folded by the "h" and "u"
// flags, and its local part quoted by "q". Returns result.
VSTRING *morph_recipient(VSTRING *result, const char *address, int flags);

// Expands the command words with the request-wide macros of the table
// PIPE_DICT_TABLE (which the caller fills) and the per-recipient macros of
// rcpt_list. A word with per-recipient macros becomes one argument per
// recipient, in recipient order. Returns a new vector (argv_free()), or
// null after a warning when a word uses an unknown macro name or is
// malformed.
ARGV *expand_argv(const char *service, char **command, RECIPIENT_LIST *rcpt_list, int flags);

// Turns the result of pipe_command() into one report per recipient (why
// holds the status for a failure). Returns the OR of the report results,
// or -1 for a corrupt queue file.
int eval_command_status(int command_status, const char *service, DELIVER_REQUEST *request,
                        const PIPE_ATTR *attr, DSN_BUF *why);

// Delivers the request through the service's command; the OR of the
// report results, or -1 for a corrupt queue file.
int deliver_message(DELIVER_REQUEST *request, char *service, char **argv);

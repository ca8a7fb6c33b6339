// defer.h - reporting recipients that must be retried, and asking for
// the notices of deferred mail (see bounce.h for the service).
#pragma once

#include "dsn.h"
#include "msg_stats.h"
#include "recipient_list.h"

// A temporary failure: records the recipient in the defer log (status
// class 4, else 4.0.0 with a warning; action "delayed"), logs it
// "deferred", and registers the message with the fast-flush service for
// the recipient's domain. Failing services are warned about. A probe goes
// to the verify service, a user verification to trace (their result);
// otherwise -1 always: the recipient stays in the queue. dsn is never
// changed. The program must have called flush_init().
int defer_append(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
                 const char *relay, const DSN *dsn);

// The final notice for a message's defer log, with
// NOTIFY_FLAG_DELETE_RCPT added: 0, or -1.
int defer_flush(int flags, const char *queue, const char *id, const char *encoding,
                const char *sender, const char *dsn_envid, int dsn_ret);

// A delay warning for a message's defer log: 0, or -1.
int defer_warn(int flags, const char *queue, const char *id, const char *encoding,
               const char *sender, const char *dsn_envid, int dsn_ret);

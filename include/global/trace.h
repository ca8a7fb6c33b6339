// trace.h - recording outcomes in a message's trace log, for delivery
// and verification reports (see bounce.h for the service).
#pragma once

#include "dsn.h"
#include "msg_stats.h"
#include "recipient_list.h"

// Records the recipient in the trace log with the reason "delivery via
// relay: reason" (the reason alone for the relay "none"); a user
// verification also logs the line with the action as its word. 0, or -1
// with a warning when the service failed.
int trace_append(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
                 const char *relay, const DSN *dsn);

// Asks for the report of a message's trace log: 0, or -1.
int trace_flush(int flags, const char *queue, const char *id, const char *encoding,
                const char *sender, const char *dsn_envid, int dsn_ret);

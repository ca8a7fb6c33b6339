// log_adhoc.h - the per-recipient delivery log line.
#pragma once

#include "dsn.h"
#include "msg_stats.h"
#include "recipient_list.h"

// Logs with msg_info() one line "id: to=<address>, [orig_to=<orig>, ]
// relay=relay, [conn_use=N, ]delay=total, delays=a/b/c/d, dsn=status,
// status=word (reason)" with the delays from stats up to the end of the
// delivery (deliver_done, or now when it is not set). word is the
// caller's status word: "sent", "deferred", "bounced", ...
void log_adhoc(const char *id, const MSG_STATS *stats, const RECIPIENT *recipient,
               const char *relay, const DSN *dsn, const char *status);

// sent.h - reporting recipients that were delivered.
#pragma once

#include "dsn.h"
#include "msg_stats.h"
#include "recipient_list.h"

// A success (status class 2, else 2.0.0 with a warning; action
// "delivered" when dsn has none): recorded with trace under
// DELIVER_FLAG_RECORD and for NOTIFY=SUCCESS (twice when both hold), then
// logged "sent"; 0. When a trace record fails the recipient is deferred
// with 4.3.0. A probe goes to the verify service, a user verification to
// trace. dsn is never changed.
int sent(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
         const char *relay, const DSN *dsn);

// bounce.h - reporting recipients that failed, and asking the
// notification service for non-delivery notices.
//
// The notification service runs as bounce_service_name,
// defer_service_name and trace_service_name, each keeping one status log
// per message; every request is a one-shot exchange with its private
// endpoint. The per-recipient functions here and in defer.h, trace.h,
// sent.h and verify.h return 0 when the outcome is final and recorded,
// and non-zero when the recipient must stay in the queue.
#pragma once

#include "dsn.h"
#include "msg_stats.h"
#include "recipient_list.h"

// Request codes, the "nrequest" attribute.
#define NOTIFY_REQ_APPEND 0 // record one recipient's outcome in the status log
#define NOTIFY_REQ_FLUSH 1  // send the notice for a message's log
#define NOTIFY_REQ_WARN 2   // send a delay warning for a message's defer log
#define NOTIFY_REQ_VERP 3   // send one non-delivery notice per recipient, VERP style
#define NOTIFY_REQ_ONE 4    // send a non-delivery notice for one recipient, no log
#define NOTIFY_REQ_TRACE 5  // send the success or verification report of a trace log

// Request flags, the "flags" attribute; with them travel the tracing bits
// of the delivery request (deliver_flags.h).
#define NOTIFY_FLAG_CLEAN 0x1       // the caller cleans up after a failed request
#define NOTIFY_FLAG_DELETE_RCPT 0x2 // after the notice, mark notified recipients done

// Attribute names of the requests (with "flags" and "queue_id" of
// mail_proto.h, and the recipient and status groups).
#define MAIL_ATTR_NREQ "nrequest"
#define MAIL_ATTR_QUEUE "queue_name"
#define MAIL_ATTR_ENCODING "encoding"
#define MAIL_ATTR_SENDER "sender"
#define MAIL_ATTR_DSN_ENVID "envelope_id"
#define MAIL_ATTR_DSN_RET "ret_flags"
#define MAIL_ATTR_VERPDL "verp_delimiters"

// A hard failure: records the recipient in the bounce log (status class 5,
// else 5.0.0 with a warning; action "failed") and logs it "bounced". A
// probe goes to the verify service, a user verification to trace. Under
// soft_bounce the recipient is deferred instead ("SOFTBOUNCE", result
// -1). When the service fails, the recipient is deferred with 4.3.0,
// unless NOTIFY_FLAG_CLEAN is set (then -1). dsn is never changed.
int bounce_append(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
                  const char *relay, const DSN *dsn);

// As bounce_append(), but the notice for this one recipient is sent at
// once, without a status log.
int bounce_one(int flags, const char *queue, const char *id, const char *encoding,
               const char *sender, const char *dsn_envid, int dsn_ret, const MSG_STATS *stats,
               const RECIPIENT *rcpt, const char *relay, const DSN *dsn);

// Ask for the non-delivery notice of a message's bounce log (one notice
// per recipient with VERP delimiters): 0, or -1 when the service failed
// (logged "status=deferred (bounce failed)" unless NOTIFY_FLAG_CLEAN) or
// soft_bounce is on (nothing sent).
int bounce_flush(int flags, const char *queue, const char *id, const char *encoding,
                 const char *sender, const char *dsn_envid, int dsn_ret);
int bounce_flush_verp(int flags, const char *queue, const char *id, const char *encoding,
                      const char *sender, const char *dsn_envid, int dsn_ret,
                      const char *verp_delims);

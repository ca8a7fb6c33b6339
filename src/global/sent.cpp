// sent.cpp - reporting delivered recipients.
#include "sent.h"

#include "defer.h"
#include "deliver_flags.h"
#include "dsn_mask.h"
#include "log_adhoc.h"
#include "mail_params.h"
#include "notify_clnt_private.h"
#include "scoped.h"
#include "trace.h"
#include "verify_clnt.h"

int sent(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
         const char *relay, const DSN *dsn) {
    // The fields changed below belong to this copy, so the caller's DSN keeps its values.
    DSN my_dsn = *dsn;

    my_dsn.status = notify_status_of_class("sent", dsn->status, '2', "2.0.0");
    int result;
    // A true return means that the request has been dealt with there; result is then the final
    // answer, and nothing below is traced or logged.
    if (notify_verification(flags, id, stats, rcpt, relay, &my_dsn, "deliverable",
                            ADDR_STATUS_DELIVERABLE, &result))
        return result;

    if (my_dsn.action == nullptr || *my_dsn.action == 0)
        my_dsn.action = "delivered";
    // One record for the -v sender, one for NOTIFY=SUCCESS: both when both hold.
    int status = 0;
    // The results are combined with |=, so the second record is attempted even when the first one
    // failed, and either failure leads to the deferral below.
    if (flags & DELIVER_FLAG_RECORD)
        status |= trace_append(flags, id, stats, rcpt, relay, &my_dsn);
    if (rcpt->dsn_notify & DSN_NOTIFY_SUCCESS)
        status |= trace_append(flags, id, stats, rcpt, relay, &my_dsn);
    // The "sent" record is logged only when no requested trace record failed.
    if (status == 0) {
        log_adhoc(id, stats, rcpt, relay, &my_dsn, "sent");
        return 0;
    }
    vstring_ptr why(vstring_alloc(100));
    vstring_sprintf(why.get(), "%s: %s service failed", id, var_trace_service);
    my_dsn.status = "4.3.0";
    // The reason only points into why, which therefore has to live until defer_append has
    // returned.
    my_dsn.reason = vstring_str(why.get());
    return defer_append(flags, id, stats, rcpt, relay, &my_dsn);
}

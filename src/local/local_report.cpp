// local_report.cpp - the delivery reports of the local agent, with the
// request's flags, queue id, statistics and relay.
#include "bounce.h"
#include "defer.h"
#include "local.h"
#include "mail_params.h"
#include "scoped.h"
#include "sent.h"
#include "set_eugid.h"

#include <cstdarg>

// Turns the outcome of a delivery into a sent, defer or bounce record and hands that call's result
// back. local_sent fills in the status and reason itself, while local_defer and local_bounce set
// just the action and report whatever status and reason attr->why already holds, so the caller
// must store those first. local_restore_ids switches the effective ids back to the owner pair
// after work done under other rights.
void local_restore_ids(void) {
    set_eugid(var_owner_uid, var_owner_gid);
}

int local_sent(LOCAL_STATE *state, const char *status, const char *fmt, ...) {
    DELIVER_ATTR *attr = &state->msg_attr;
    vstring_ptr text(vstring_alloc(100));
    va_list ap;
    va_start(ap, fmt);
    vstring_vsprintf(text.get(), fmt, ap);
    va_end(ap);
    // The text is already formatted, so it goes through "%s": a percent sign in it must not be
    // read as a conversion.
    dsb_update(attr->why, status, "delivered", nullptr, nullptr, nullptr, nullptr, "%s",
               vstring_str(text.get()));
    return sent(state->request->flags & DELIVER_TRACE_FLAGS, attr->queue_id, &attr->msg_stats,
                &attr->rcpt, attr->relay, dsb_dsn(attr->why));
}

int local_defer(LOCAL_STATE *state) {
    DELIVER_ATTR *attr = &state->msg_attr;
    vstring_strcpy(attr->why->action, "delayed");
    return defer_append(state->request->flags & DELIVER_TRACE_FLAGS, attr->queue_id,
                        &attr->msg_stats, &attr->rcpt, attr->relay, dsb_dsn(attr->why));
}

int local_bounce(LOCAL_STATE *state) {
    DELIVER_ATTR *attr = &state->msg_attr;
    vstring_strcpy(attr->why->action, "failed");
    return bounce_append(state->request->flags & DELIVER_TRACE_FLAGS, attr->queue_id,
                         &attr->msg_stats, &attr->rcpt, attr->relay, dsb_dsn(attr->why));
}

int local_report_failure(LOCAL_STATE *state) {
    // The first digit of the status decides: 4.2.0 is deferred, 5.2.0 goes to bounce_workaround.
    if (vstring_str(state->msg_attr.why->status)[0] == '4')
        return local_defer(state);
    return bounce_workaround(*state);
}

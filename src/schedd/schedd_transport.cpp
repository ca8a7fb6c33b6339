// schedd_transport.cpp - transports with their per-transport parameters.
#include "events.h"
#include "mail_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "schedd.h"

#include <cstring>

// Creates each delivery transport once, keeps it findable by name, and switches it off for a while
// after a failure. schedd_transport_create reads the settings, adjusts those that depend on each
// other, and enters the result in both the name table and schedd_transport_list. Throttling sets
// the dead flag, stores a copy of the reason and starts a timer; the timer's callback, or an
// earlier direct call, undoes all three through schedd_transport_unthrottle. The panics catch a
// flag and reason that disagree.
SCHEDD_TRANSPORT_LIST schedd_transport_list;

namespace {

HTABLE *schedd_transport_byname;

// A parameter named by the transport name plus suffix overrides defval; a max of 0 means no upper
// bound.
int transport_int(const char *name, const char *suffix, int defval, int min, int max) {
    return get_mail_conf_int2(name, suffix, defval, min, max);
}

int transport_time(const char *name, const char *suffix, int defval, int min) {
    return get_mail_conf_time2(name, suffix, defval, 's', min, 0);
}

void schedd_transport_revive_event(int, void *context) {
    schedd_transport_unthrottle(static_cast<SCHEDD_TRANSPORT *>(context));
}

} // namespace

// Callers must look the name up first, since an existing one panics rather than being returned.
SCHEDD_TRANSPORT *schedd_transport_create(const char *name) {
    if (schedd_transport_byname == nullptr)
        schedd_transport_byname = htable_create(10);
    if (htable_find(schedd_transport_byname, name))
        msg_panic("schedd_transport_create: transport exists: %s", name);

    auto *t = new SCHEDD_TRANSPORT();
    t->name = mystrdup(name);
    t->dest_concurrency_limit =
        transport_int(name, "_destination_concurrency_limit", var_dest_con_limit, 0, 0);
    t->recipient_limit =
        transport_int(name, "_destination_recipient_limit", var_dest_rcpt_limit, 0, 0);
    t->init_dest_concurrency =
        transport_int(name, "_initial_destination_concurrency", var_init_dest_concurrency, 1, 0);
    t->rate_delay = transport_time(name, "_destination_rate_delay", var_dest_rate_delay, 0);
    t->slot_cost = transport_int(name, "_delivery_slot_cost", var_delivery_slot_cost, 0, 0);
    t->slot_loan = transport_int(name, "_delivery_slot_loan", var_delivery_slot_loan, 0, 0);
    // Stored as the complement of the discount: a discount of 30 gives a factor of 70. The bounds
    // of 0 and 100 keep the factor in that range too.
    t->slot_loan_factor =
        100 - transport_int(name, "_delivery_slot_discount", var_delivery_slot_discount, 0, 100);
    t->min_slots = transport_int(name, "_minimum_delivery_slots", var_min_delivery_slots, 0, 0);
    // Starts at the whole limit, because no job has taken recipient slots yet.
    t->rcpt_unused = transport_int(name, "_recipient_limit", var_xport_rcpt_limit, 0, 0);
    t->rcpt_per_stack = transport_int(name, "_extra_recipient_limit", var_stack_rcpt_limit, 0, 0);
    t->refill_limit = transport_int(name, "_recipient_refill_limit", var_xport_refill_limit, 1, 0);
    t->refill_delay = transport_time(name, "_recipient_refill_delay", var_xport_refill_delay, 1);
    t->fail_cohort_limit = transport_int(name, "_destination_concurrency_failed_cohort_limit",
                                         var_dest_fail_cohort_limit, 0, 0);
    // A rate delay allows one delivery at a time, whatever limit was configured. This comes before
    // the next test so that the starting concurrency follows: limit 20, start 5 and a delay of 1
    // end as 1 and 1.
    if (t->rate_delay > 0)
        t->dest_concurrency_limit = 1;
    // A limit of 0 means unlimited, so it must not pull the starting value down to 0.
    if (t->dest_concurrency_limit > 0 && t->dest_concurrency_limit < t->init_dest_concurrency)
        t->init_dest_concurrency = t->dest_concurrency_limit;
    t->blocker_tag = 1;
    schedd_feedback_init(&t->pos_feedback, name, "_destination_concurrency_positive_feedback",
                         "default_destination_concurrency_positive_feedback",
                         var_conc_pos_feedback);
    schedd_feedback_init(&t->neg_feedback, name, "_destination_concurrency_negative_feedback",
                         "default_destination_concurrency_negative_feedback",
                         var_conc_neg_feedback);
    t->queue_byname = htable_create(0);
    t->job_byname = htable_create(0);
    htable_enter(schedd_transport_byname, name, t);
    schedd_list_prepend<SCHEDD_TRANSPORT, &SCHEDD_TRANSPORT::peers>(schedd_transport_list, t);
    if (msg_verbose)
        msg_info("schedd_transport_create: %s concurrency %d recipients %d", t->name,
                 t->dest_concurrency_limit, t->recipient_limit);
    return t;
}

SCHEDD_TRANSPORT *schedd_transport_find(const char *name) {
    if (schedd_transport_byname == nullptr)
        return nullptr;
    return static_cast<SCHEDD_TRANSPORT *>(htable_find(schedd_transport_byname, name));
}

void schedd_transport_throttle(SCHEDD_TRANSPORT *transport, DSN *dsn) {
    // A repeated failure keeps the first reason and does not restart the running timer.
    if (SCHEDD_TRANSPORT_THROTTLED(transport))
        return;
    if (msg_verbose)
        msg_info("%s: transport %s: status: %s reason: %s", "schedd_transport_throttle",
                 transport->name, dsn->status, dsn->reason);
    if (transport->dsn)
        msg_panic("%s: transport %s: spurious reason: %s", "schedd_transport_throttle",
                  transport->name, transport->dsn->reason);
    transport->flags |= SCHEDD_TRANSPORT_STAT_DEAD;
    transport->dsn = dsn_create(dsn->status, dsn->action, dsn->reason, dsn->dtype, dsn->dtext,
                                dsn->mtype, dsn->mname);
    event_request_timer(schedd_transport_revive_event, transport, var_transport_retry_time);
}

void schedd_transport_unthrottle(SCHEDD_TRANSPORT *transport) {
    if (!SCHEDD_TRANSPORT_THROTTLED(transport))
        return;
    if (msg_verbose)
        msg_info("%s: transport %s", "schedd_transport_unthrottle", transport->name);
    if (transport->dsn == nullptr)
        msg_panic("%s: transport %s: null reason", "schedd_transport_unthrottle", transport->name);
    transport->flags &= ~SCHEDD_TRANSPORT_STAT_DEAD;
    dsn_free(transport->dsn);
    transport->dsn = nullptr;
    // The timer is identified by callback and context, so both must match the request made when
    // throttling.
    event_cancel_timer(schedd_transport_revive_event, transport);
}

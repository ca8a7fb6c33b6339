// schedd_feedback.cpp - concurrency feedback and dead destinations: a
// destination queue's window grows with successful deliveries, shrinks
// when an agent reports trouble with the destination as a whole, and after
// enough failed cohorts in a row the queue is dead until its revival timer
// fires or a revival request comes.
#include "events.h"
#include "mail_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "name_code.h"
#include "schedd.h"
#include "stringops.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

const NAME_CODE schedd_feedback_map[] = {
    {"concurrency", SCHEDD_FEEDBACK_IDX_WIN},
    {nullptr, SCHEDD_FEEDBACK_IDX_NONE},
};

// The base of a setting, or -1 when it does not parse: a number alone, the
// number over "concurrency", or a quotient of two numbers.
double schedd_feedback_parse(const char *value, int *index) {
    double enum_val;
    double denom_val;
    char slash[1 + 1];
    char denom_str[30 + 1];
    char junk;

    *index = SCHEDD_FEEDBACK_IDX_NONE;
    switch (sscanf(value, "%lf %1[/] %30s%c", &enum_val, slash, denom_str, &junk)) {
    case 1:
        return enum_val;
    case 3:
        *index = name_code(schedd_feedback_map, NAME_CODE_FLAG_NONE, denom_str);
        if (*index == SCHEDD_FEEDBACK_IDX_WIN)
            return enum_val;
        if (enum_val >= 0 && enum_val <= INT_MAX &&
            sscanf(denom_str, "%lf%c", &denom_val, &junk) == 1 && denom_val >= 1.0 / INT_MAX &&
            denom_val <= INT_MAX)
            return enum_val / denom_val;
        return -1;
    default:
        return -1;
    }
}

bool schedd_feedback_debug(const SCHEDD_TRANSPORT *transport) {
    return var_conc_feedback_debug && strcmp(transport->name, SCHEDD_RETRY_TRANSPORT) != 0 &&
           strcmp(transport->name, SCHEDD_ERROR_TRANSPORT) != 0;
}

void schedd_feedback_log_step(const char *myname, const SCHEDD_QUEUE *queue) {
    if (schedd_feedback_debug(queue->transport))
        msg_info("%s: queue %s: limit %d window %d success %g failure %g fail_cohorts %g", myname,
                 queue->name, queue->transport->dest_concurrency_limit, queue->window,
                 queue->success, queue->failure, queue->fail_cohorts);
}

void schedd_feedback_log_value(const SCHEDD_QUEUE *queue, double feedback) {
    if (schedd_feedback_debug(queue->transport))
        msg_info("%s: feedback %g", queue->name, feedback);
}

// The revival timer: a revived queue that holds no mail goes away.
void schedd_queue_unthrottle_wrapper(int, void *context) {
    schedd_enable_queue(static_cast<SCHEDD_QUEUE *>(context));
}

// A dead queue comes back with room for the deliveries still running, or
// with the initial window.
void schedd_queue_revive(SCHEDD_QUEUE *queue) {
    const char *myname = "schedd_queue_unthrottle";
    SCHEDD_TRANSPORT *transport = queue->transport;

    queue->fail_cohorts = 0;
    event_cancel_timer(schedd_queue_unthrottle_wrapper, queue);
    if (queue->dsn == nullptr)
        msg_panic("%s: queue %s: window 0 status 0", myname, queue->name);
    dsn_free(queue->dsn);
    queue->dsn = nullptr;
    queue->window =
        queue->busy_refcount > 0 ? queue->busy_refcount : transport->init_dest_concurrency;
    queue->success = queue->failure = 0;
}

// One success: the window grows by the positive feedback, never beyond
// the limit nor more than the initial window above the busy deliveries.
void schedd_queue_grow(SCHEDD_QUEUE *queue) {
    SCHEDD_TRANSPORT *transport = queue->transport;
    int limit = transport->dest_concurrency_limit;

    queue->fail_cohorts = 0;
    if ((limit == 0 || limit > queue->window) &&
        queue->window < queue->busy_refcount + transport->init_dest_concurrency) {
        double feedback = SCHEDD_FEEDBACK_VAL(transport->pos_feedback, queue->window);
        schedd_feedback_log_value(queue, feedback);
        queue->success += feedback;
        while (queue->success + feedback / 2 >= transport->pos_feedback.hysteresis) {
            queue->window += transport->pos_feedback.hysteresis;
            queue->success -= transport->pos_feedback.hysteresis;
            queue->failure = 0;
        }
        if (limit > 0 && queue->window > limit)
            queue->window = limit;
    }
}

} // namespace

void schedd_feedback_init(SCHEDD_FEEDBACK *fb, const char *name, const char *suffix,
                          const char *def_name, const char *def_val) {
    char *value = get_mail_conf_str2(name, suffix, def_val, 1, 0);
    char *name_used = strcmp(value, def_val) == 0
                          ? mystrdup(def_name)
                          : concatenate(name, suffix, static_cast<char *>(nullptr));

    fb->hysteresis = 1;
    fb->base = schedd_feedback_parse(value, &fb->index);
    // Written so that a NaN is refused too.
    if (!(fb->base >= 0 && fb->base <= 1)) {
        msg_warn("%s: ignoring malformed or unreasonable feedback: %s", name_used, value);
        fb->index = SCHEDD_FEEDBACK_IDX_NONE;
        fb->base = 1;
    }
    if (var_conc_feedback_debug)
        msg_info("%s: %s feedback type %d value at %d: %g", name, name_used, fb->index,
                 var_init_dest_concurrency, SCHEDD_FEEDBACK_VAL(*fb, var_init_dest_concurrency));
    myfree(name_used);
    myfree(value);
}

void schedd_queue_unthrottle(SCHEDD_QUEUE *queue) {
    const char *myname = "schedd_queue_unthrottle";

    if (msg_verbose)
        msg_info("%s: queue %s", myname, queue->name);
    if (SCHEDD_QUEUE_THROTTLED(queue))
        schedd_queue_revive(queue);
    else if (SCHEDD_QUEUE_READY(queue))
        schedd_queue_grow(queue);
    else
        msg_panic("%s: bad queue status: %s", myname, schedd_queue_status(queue));
    schedd_feedback_log_step(myname, queue);
}

void schedd_queue_throttle(SCHEDD_QUEUE *queue, DSN *dsn) {
    const char *myname = "schedd_queue_throttle";
    SCHEDD_TRANSPORT *transport = queue->transport;

    if (!SCHEDD_QUEUE_READY(queue))
        msg_panic("%s: bad queue status: %s", myname, schedd_queue_status(queue));
    if (queue->dsn)
        msg_panic("%s: queue %s: spurious reason %s", myname, queue->name, queue->dsn->reason);
    if (msg_verbose)
        msg_info("%s: queue %s: %s %s", myname, queue->name, dsn->status, dsn->reason);

    // A failed cohort is one window's worth of failed deliveries.
    queue->fail_cohorts += 1.0 / queue->window;
    if (transport->fail_cohort_limit > 0 && queue->fail_cohorts >= transport->fail_cohort_limit) {
        queue->window = SCHEDD_QUEUE_STAT_THROTTLED;
    } else {
        double feedback = SCHEDD_FEEDBACK_VAL(transport->neg_feedback, queue->window);
        schedd_feedback_log_value(queue, feedback);
        queue->failure -= feedback;
        // Also at window 1, so that later successes first pay this back.
        while (queue->failure - feedback / 2 < 0) {
            queue->window -= transport->neg_feedback.hysteresis;
            queue->success = 0;
            queue->failure += transport->neg_feedback.hysteresis;
        }
        if (queue->window < 1)
            queue->window = 1;
    }
    if (SCHEDD_QUEUE_THROTTLED(queue)) {
        queue->dsn = dsn_create(dsn->status, dsn->action, dsn->reason, dsn->dtype, dsn->dtext,
                                dsn->mtype, dsn->mname);
        event_request_timer(schedd_queue_unthrottle_wrapper, queue, var_min_backoff_time);
        queue->dflags = 0;
    }
    schedd_feedback_log_step(myname, queue);
}

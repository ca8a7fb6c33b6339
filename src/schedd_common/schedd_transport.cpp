// schedd_transport.cpp - transports with their per-transport parameters.
#include "events.h"
#include "fd_mode.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "schedd.h"

#include <cstring>

// Head and tail of all transports, in the order schedd_transport_select tries them; it rotates
// this list.
SCHEDD_TRANSPORT_LIST schedd_transport_list;

namespace {

// Finds a transport by name; created together with the first transport, so it is null before that.
HTABLE *schedd_transport_byname;

// Reads the setting named by transport plus suffix, such as "smtp" with
// "_destination_concurrency_limit", and falls back to the default that applies to all transports.
int transport_int(const char *name, const char *suffix, int defval, int min, int max) {
    return get_mail_conf_int2(name, suffix, defval, min, max);
}

// A value written without a unit is taken as seconds.
int transport_time(const char *name, const char *suffix, int defval, int min) {
    return get_mail_conf_time2(name, suffix, defval, 's', min, 0);
}

// Timer callback for a throttled transport. It shares its path with an early revival, so the
// reason is freed in one place only.
void schedd_transport_revive_event(int, void *context) {
    schedd_transport_unthrottle(static_cast<SCHEDD_TRANSPORT *>(context));
}

// Agent descriptors stay above the low numbers that libraries assume
// free, however many deliveries are in flight.
#define SCHEDD_TRANSPORT_LOWEST_FD 128

// True when the transport's queues can take pending + 1 more deliveries.
bool schedd_transport_has_room(SCHEDD_TRANSPORT *transport) {
    // With one agent pending, need starts at 2. A queue with window 5, 3 busy and 10 waiting has
    // room for 2, which brings need to 0 and ends the search.
    int need = transport->pending + 1;
    for (SCHEDD_QUEUE *queue = transport->queue_list.next; queue; queue = queue->peers.next) {
        // A queue whose window is not positive is throttled, suspended or otherwise not open for
        // deliveries, so its waiting entries do not count.
        if (queue->window <= 0)
            continue;
        int room = queue->window - queue->busy_refcount;
        // The smaller number counts: free slots without waiting entries are no work, and waiting
        // entries without slots cannot start.
        need -= room < queue->todo_refcount ? room : queue->todo_refcount;
        if (need <= 0)
            return true;
    }
    return false;
}

void schedd_transport_timeout(int, void *context) {
    auto *alloc = static_cast<SCHEDD_TRANSPORT_ALLOC *>(context);
    // Ends the whole process, unlike a refused connection, which goes through
    // schedd_transport_event with a null stream.
    msg_fatal("timeout connecting to transport: %s", alloc->transport->name);
}

// The agent is ready (or the connection failed): hand the stream over.
void schedd_transport_event(int, void *context) {
    auto *alloc = static_cast<SCHEDD_TRANSPORT_ALLOC *>(context);
    if (msg_verbose)
        msg_info("transport_event: %s", alloc->transport->name);
    // Both timers are cancelled, since this callback may have come from the readable descriptor or
    // from the zero-delay timer of a failed connect. A timer left behind would fire with the freed
    // alloc.
    event_cancel_timer(schedd_transport_timeout, alloc);
    event_cancel_timer(schedd_transport_event, alloc);
    if (alloc->stream) {
        // The connection was watched and non-blocking only while waiting. The receiver gets it
        // unwatched and blocking.
        event_disable_readwrite(vstream_fileno(alloc->stream));
        non_blocking(vstream_fileno(alloc->stream), BLOCKING);
    }
    // Lowered before the notify call, so that a selection made from there no longer counts this
    // connection as pending.
    alloc->transport->pending--;
    // The stream is null when the connection failed, and the receiver has to handle that. The
    // stream itself is not closed here.
    alloc->notify(alloc->transport, alloc->stream);
    delete alloc;
}

} // namespace

// Reads all settings of a transport, then makes it known by name and in the list. Callers look it
// up with schedd_transport_find first, because a second one of the same name is a panic.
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
    t->fail_cohort_limit = transport_int(name, "_destination_concurrency_failed_cohort_limit",
                                         var_dest_fail_cohort_limit, 0, 0);
    // The order of these two steps matters. With a delay of 5s, a limit of 20 and an initial
    // concurrency of 5, the limit drops to 1 first and then pulls the initial value down to 1. A
    // limit of 0 is no cap and lowers nothing.
    if (t->rate_delay > 0)
        t->dest_concurrency_limit = 1;
    if (t->dest_concurrency_limit > 0 && t->dest_concurrency_limit < t->init_dest_concurrency)
        t->init_dest_concurrency = t->dest_concurrency_limit;
    schedd_feedback_init(&t->pos_feedback, name, "_destination_concurrency_positive_feedback",
                         "default_destination_concurrency_positive_feedback",
                         var_conc_pos_feedback);
    schedd_feedback_init(&t->neg_feedback, name, "_destination_concurrency_negative_feedback",
                         "default_destination_concurrency_negative_feedback",
                         var_conc_neg_feedback);
    t->queue_byname = htable_create(0);
    // Runs once the common fields and queue table are in place, but before the transport can be
    // found by others.
    schedd_transport_configure(t);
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

// Marks the transport dead and starts the timer that revives it. If it is already dead, the first
// reason and the first timer stand.
void schedd_transport_throttle(SCHEDD_TRANSPORT *transport, DSN *dsn) {
    if (SCHEDD_TRANSPORT_THROTTLED(transport))
        return;
    if (msg_verbose)
        msg_info("%s: transport %s: status: %s reason: %s", "schedd_transport_throttle",
                 transport->name, dsn->status, dsn->reason);
    if (transport->dsn)
        msg_panic("%s: transport %s: spurious reason: %s", "schedd_transport_throttle",
                  transport->name, transport->dsn->reason);
    transport->flags |= SCHEDD_TRANSPORT_STAT_DEAD;
    // A copy is kept, so the caller's dsn may be freed; schedd_transport_unthrottle frees the
    // copy.
    transport->dsn = dsn_create(dsn->status, dsn->action, dsn->reason, dsn->dtype, dsn->dtext,
                                dsn->mtype, dsn->mname);
    event_request_timer(schedd_transport_revive_event, transport, var_transport_retry_time);
}

// Does nothing on a live transport. A dead one must have a reason, since flag, reason and timer
// are set and cleared together.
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
    // Needed when the revival comes early, as the old timer could otherwise cut short a later
    // throttling.
    event_cancel_timer(schedd_transport_revive_event, transport);
}

// Returns the first live transport with fewer than two pending connections and enough work for one
// more, or null. The limit of two is the one schedd_transport_alloc enforces.
SCHEDD_TRANSPORT *schedd_transport_select(void) {
    for (SCHEDD_TRANSPORT *t = schedd_transport_list.next; t; t = t->peers.next) {
        if (SCHEDD_TRANSPORT_THROTTLED(t) || t->pending >= 2 || !schedd_transport_has_room(t))
            continue;
        // Round robin: the transports after this one come first next time.
        if (t->peers.next) {
            // The list is cut after the chosen transport and the two parts change places: A B C D
            // with B chosen becomes C D A B. If the chosen one is last, the order is already right
            // and nothing moves.
            SCHEDD_TRANSPORT_LIST &list = schedd_transport_list;
            SCHEDD_TRANSPORT *head = list.next;
            SCHEDD_TRANSPORT *after = t->peers.next;
            // The old tail is joined to the old head while list.prev and list.next still point to
            // them.
            list.prev->peers.next = head;
            head->peers.prev = list.prev;
            list.next = after;
            after->peers.prev = nullptr;
            list.prev = t;
            t->peers.next = nullptr;
        }
        if (msg_verbose)
            msg_info("schedd_transport_select: %s", t->name);
        return t;
    }
    return nullptr;
}

// Starts connecting to a delivery agent; notify is called later from the event loop, on success
// and on refusal alike. The transport must be live with fewer than two connections pending, as
// schedd_transport_select ensures.
void schedd_transport_alloc(SCHEDD_TRANSPORT *transport, SCHEDD_TRANSPORT_ALLOC_NOTIFY notify) {
    if (SCHEDD_TRANSPORT_THROTTLED(transport))
        msg_panic("schedd_transport: dead transport: %s", transport->name);
    if (transport->pending >= 2)
        msg_panic("schedd_transport: excess allocation: %s", transport->name);

    // Lives until schedd_transport_event deletes it, since the timers and the read event hold its
    // address.
    auto *alloc = new SCHEDD_TRANSPORT_ALLOC{transport, nullptr, notify};
    transport->pending++;
    alloc->stream = mail_connect(MAIL_CLASS_PRIVATE, transport->name, NON_BLOCKING);
    if (alloc->stream == nullptr) {
        msg_warn("connect to transport %s/%s: %m", MAIL_CLASS_PRIVATE, transport->name);
        // A zero-delay timer reports the failure, so notify never runs inside this call and the
        // caller needs no special case.
        event_request_timer(schedd_transport_event, alloc, 0);
        return;
    }
    vstream_control(alloc->stream, CA_VSTREAM_CTL_DUPFD(SCHEDD_TRANSPORT_LOWEST_FD),
                    CA_VSTREAM_CTL_END);
    // Registered only after the descriptor was moved, because the event is tied to the descriptor
    // number.
    event_enable_read(vstream_fileno(alloc->stream), schedd_transport_event, alloc);
    event_request_timer(schedd_transport_timeout, alloc, var_daemon_timeout);
}

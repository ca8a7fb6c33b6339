// schedd_error.cpp - the error destinations, recipients deferred or
// bounced without a delivery, and revival of dead transports and queues.
#include "bounce.h"
#include "defer.h"
#include "deliver_request.h"
#include "msg.h"
#include "msg_stats.h"
#include "mymalloc.h"
#include "schedd.h"
#include "stringops.h"

// Gives mail that cannot be delivered somewhere to go, and brings dead transports and queues back.
// schedd_error_queue combines the transport lookup and the nexthop text into a queue, or returns
// null so that the caller defers each recipient itself. The two recipient functions log through
// the defer and bounce clients with times from schedd_stats, and collect failures in
// message->flags. Revival descends from the transport list to each queue and drops the empty ones.
MSG_STATS *schedd_stats(SCHEDD_MESSAGE *message, MSG_STATS *stats) {
    msg_stats_init(stats);
    stats->incoming_arrival.sec = message->arrival_time.tv_sec;
    stats->incoming_arrival.usec = message->arrival_time.tv_usec;
    stats->active_arrival.sec = message->active_time.tv_sec;
    stats->active_arrival.usec = message->active_time.tv_usec;
    return stats;
}

SCHEDD_TRANSPORT *schedd_error_transport(const char *service) {
    SCHEDD_TRANSPORT *transport = schedd_transport_find(service);
    if (transport == nullptr)
        transport = schedd_transport_create(service);
    // Creates the transport on first use. Null tells the caller to do without it, since mail moved
    // to a dead transport would just wait there.
    return SCHEDD_TRANSPORT_THROTTLED(transport) ? nullptr : transport;
}

// The caller frees the result. Status "4.3.0" with reason "mail transport unavailable" gives
// "4.3.0 mail transport unavailable".
char *schedd_error_nexthop(DSN *dsn) {
    return concatenate(dsn->status, " ", dsn->reason, static_cast<char *>(nullptr));
}

SCHEDD_QUEUE *schedd_error_queue(const char *service, DSN *dsn) {
    SCHEDD_TRANSPORT *transport = schedd_error_transport(service);
    if (transport == nullptr)
        return nullptr;
    char *nexthop = schedd_error_nexthop(dsn);
    // The text is the queue's name, so mail with the same status and reason shares one queue.
    SCHEDD_QUEUE *queue = schedd_queue_find(transport, nexthop);
    if (queue == nullptr)
        queue = schedd_queue_create(transport, nexthop, nexthop);
    myfree(nexthop);
    return SCHEDD_QUEUE_THROTTLED(queue) ? nullptr : queue;
}

void schedd_defer_recipient(SCHEDD_MESSAGE *message, RECIPIENT *recipient, DSN *dsn) {
    MSG_STATS stats;
    message->flags |= defer_append(message->tflags, message->queue_id,
                                   schedd_stats(message, &stats), recipient, "none", dsn);
}

void schedd_bounce_recipient(SCHEDD_MESSAGE *message, RECIPIENT *recipient, DSN *dsn) {
    MSG_STATS stats;
    int status = bounce_append(message->tflags, message->queue_id, schedd_stats(message, &stats),
                               recipient, "none", dsn);
    // Success marks the recipient done in the queue file, so message->fp must be open here. A
    // failure leaves the recipient unmarked and sets the status bits in the message's flags.
    if (status == 0)
        deliver_completed(message->fp, recipient->offset);
    else
        message->flags |= status;
}

void schedd_enable_all(void) {
    if (msg_verbose)
        msg_info("schedd_enable_all");
    for (SCHEDD_TRANSPORT *t = schedd_transport_list.next; t; t = t->peers.next)
        schedd_enable_transport(t);
}

void schedd_enable_transport(SCHEDD_TRANSPORT *transport) {
    if (SCHEDD_TRANSPORT_THROTTLED(transport)) {
        if (msg_verbose)
            msg_info("enable transport %s", transport->name);
        schedd_transport_unthrottle(transport);
    }
    SCHEDD_QUEUE *next;
    for (SCHEDD_QUEUE *queue = transport->queue_list.next; queue; queue = next) {
        // Fetched first, because schedd_enable_queue may remove the queue.
        next = queue->peers.next;
        schedd_enable_queue(queue);
    }
}

// The caller must not use the queue afterwards: one without waiting or busy entries is removed,
// even if it was not throttled.
void schedd_enable_queue(SCHEDD_QUEUE *queue) {
    if (SCHEDD_QUEUE_THROTTLED(queue)) {
        if (msg_verbose)
            msg_info("enable site %s/%s", queue->transport->name, queue->name);
        schedd_queue_unthrottle(queue);
    }
    if (SCHEDD_QUEUE_READY(queue) && queue->todo_refcount == 0 && queue->busy_refcount == 0)
        schedd_queue_done(queue);
}

// schedd_queue.cpp - destination queues within a transport.
#include "events.h"
#include "msg.h"
#include "mymalloc.h"
#include "schedd.h"

// Creates, looks up, pauses and destroys the per-destination queues of a transport. Each queue is
// reachable both through the transport's list and through its by-name table, so creation and
// removal must update the two together. The window field doubles as state: positive values mean
// ready, other values are status codes. Suspension starts a timer whose callback either resumes
// the queue or disposes of it if idle.
SCHEDD_QUEUE *schedd_queue_create(SCHEDD_TRANSPORT *transport, const char *name,
                                  const char *nexthop) {
    if (htable_find(transport->queue_byname, name))
        msg_panic("schedd_queue_create: queue exists: %s", name);
    schedd_queue_count++;
    auto *queue = new SCHEDD_QUEUE();
    queue->name = mystrdup(name);
    queue->nexthop = mystrdup(nexthop);
    queue->window = transport->init_dest_concurrency;
    queue->transport = transport;
    schedd_list_append<SCHEDD_QUEUE, &SCHEDD_QUEUE::peers>(transport->queue_list, queue);
    htable_enter(transport->queue_byname, name, queue);
    return queue;
}

SCHEDD_QUEUE *schedd_queue_find(SCHEDD_TRANSPORT *transport, const char *name) {
    return static_cast<SCHEDD_QUEUE *>(htable_find(transport->queue_byname, name));
}

const char *schedd_queue_status(SCHEDD_QUEUE *queue) {
    // Positive windows must be handled before the switch, which knows only status codes: a window
    // of 3 reports "ready", while -2 reports "saved".
    if (queue->window > 0)
        return "ready";
    switch (queue->window) {
    case SCHEDD_QUEUE_STAT_THROTTLED:
        return "throttled";
    case SCHEDD_QUEUE_STAT_SUSPENDED:
        return "suspended";
    case -2:
        return "saved";
    default:
        return "invalid queue status";
    }
}

// Destroys an idle queue. References, list entries, a non-ready status or a leftover dsn each
// cause a panic, so callers must clear all of these first.
void schedd_queue_done(SCHEDD_QUEUE *queue) {
    const char *myname = "schedd_queue_done";
    SCHEDD_TRANSPORT *transport = queue->transport;
    if (queue->todo_refcount != 0 || queue->busy_refcount != 0)
        msg_panic("%s: refcount: %d", myname, queue->todo_refcount + queue->busy_refcount);
    if (queue->todo.next || queue->busy.next)
        msg_panic("%s: queue not empty: %s", myname, queue->name);
    if (!SCHEDD_QUEUE_READY(queue))
        msg_panic("%s: bad queue status: %s", myname, schedd_queue_status(queue));
    if (queue->dsn)
        msg_panic("%s: queue %s: spurious reason %s", myname, queue->name, queue->dsn->reason);
    schedd_list_unlink<SCHEDD_QUEUE, &SCHEDD_QUEUE::peers>(transport->queue_list, queue);
    // The name is the lookup key, so the table entry has to go before the string is freed.
    htable_delete(transport->queue_byname, queue->name, nullptr);
    myfree(queue->name);
    myfree(queue->nexthop);
    delete queue;
    schedd_queue_count--;
}

namespace {

// The end of a rate-delay pause.
void schedd_queue_resume(int, void *context) {
    auto *queue = static_cast<SCHEDD_QUEUE *>(context);
    if (queue->window != SCHEDD_QUEUE_STAT_SUSPENDED)
        msg_panic("%s: bad queue status: %s", "schedd_queue_resume", schedd_queue_status(queue));
    // Suspension overwrote the earlier window, so it restarts at 1: a queue that had 5 comes back
    // with 1. This must precede schedd_queue_done, which rejects a queue that is not ready.
    queue->window = 1;
    if (queue->todo_refcount == 0 && queue->busy_refcount == 0)
        schedd_queue_done(queue);
    else
        schedd_queue_resumed(queue);
}

} // namespace

void schedd_queue_suspend(SCHEDD_QUEUE *queue, int delay) {
    const char *myname = "schedd_queue_suspend";
    if (!SCHEDD_QUEUE_READY(queue))
        msg_panic("%s: bad queue status: %s", myname, schedd_queue_status(queue));
    if (queue->busy_refcount > 0)
        msg_panic("%s: queue is busy", myname);
    queue->window = SCHEDD_QUEUE_STAT_SUSPENDED;
    // The timer holds the bare queue pointer, so the queue must stay allocated until the callback
    // runs.
    event_request_timer(schedd_queue_resume, queue, delay);
}

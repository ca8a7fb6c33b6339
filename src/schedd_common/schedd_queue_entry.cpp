// schedd_queue_entry.cpp - what happens to a destination queue as its
// delivery entries come and go, the same in both queue managers: a new
// entry, congestion warnings, session-caching hints, the checks of a move,
// the end of an entry, the rate delay, and the removal of an empty queue.
#include "deliver_flags.h"
#include "mail_params.h"
#include "msg.h"
#include "schedd.h"

namespace {

// The advice part of a congestion warning: the one thing most likely to
// help, by what limits this destination.
void clog_advice(SCHEDD_QUEUE *queue, double share) {
    SCHEDD_TRANSPORT *transport = queue->transport;
    // The limit counts as the bottleneck once one more delivery would reach it: with a limit of
    // 20, 19 busy entries are enough. A limit of 0 means no cap and skips this branch.
    if (transport->dest_concurrency_limit > 0 &&
        transport->dest_concurrency_limit <= queue->busy_refcount + 1) {
        msg_warn("you may need to increase the main.cf %s%s from %d", transport->name,
                 "_destination_concurrency_limit", transport->dest_concurrency_limit);
    } else if (queue->window > var_schedd_active_limit * share) {
        // Reached when the window exceeds this queue's share of the active limit: with a limit of
        // 20000 and a share of 0.5, that is a window above 10000.
        msg_warn("you may need to increase the main.cf %s from %d", "schedd_message_active_limit",
                 var_schedd_active_limit);
    } else if (transport->queue_list.next == queue && transport->queue_list.prev == queue) {
        // The queue is both head and tail of the transport's list, so it is the only one. A
        // separate transport would gain it nothing, hence the advice on timeouts, backoff and
        // process limit.
        msg_warn("you may need to reduce %s connect and helo timeouts", transport->name);
        msg_warn("so that Vantrel quickly skips unavailable hosts");
        msg_warn("you may need to increase the main.cf %s and %s", "minimal_backoff_time",
                 "maximal_backoff_time");
        msg_warn("so that Vantrel wastes less time on undeliverable mail");
        msg_warn("you may need to increase the master.cf %s process limit", transport->name);
    } else {
        msg_warn("you may need a separate master.cf transport for %s", queue->nexthop);
    }
}

} // namespace

void schedd_queue_clog_warn(SCHEDD_QUEUE *queue) {
    if (!var_helpful_warnings || var_schedd_clog_warn_time <= 0)
        return;
    // Waiting and running entries both count, since each of them holds on to active messages.
    int load = queue->todo_refcount + queue->busy_refcount;
    time_t now = time(nullptr);
    // Up to a fifth of the active limit is normal: with 20000, a load of 4000 stays quiet and 4001
    // warns. The time test then spaces the warnings for this queue.
    if (load <= var_schedd_active_limit / 5 || now < queue->clog_time_to_warn)
        return;
    msg_warn("mail for %s is using up %d of %d active queue entries", queue->nexthop, load,
             schedd_message_count);
    double share = static_cast<double>(load) / schedd_message_count;
    if (share < 0.9)
        msg_warn("this may slow down other mail deliveries");
    clog_advice(queue, share);
    msg_warn("please avoid flushing the whole queue when you have");
    msg_warn("lots of deferred mail, that is bad for performance");
    msg_warn("to turn off these warnings specify: %s = 0", "schedd_clog_warn_time");
    // Set only after a warning went out, so a queue that was below the threshold can still warn at
    // once when it fills up.
    queue->clog_time_to_warn = now + var_schedd_clog_warn_time;
}

// On-demand session caching: allowed after back-to-back deliveries,
// withdrawn (the saving part only) once the destination has gone quiet.
void schedd_queue_cache_hint(SCHEDD_QUEUE *queue) {
    time_t now = time(nullptr);
    // Clock values are whole seconds, so a gap of one still counts: with last_done at 100, this
    // holds through 101 and fails at 102.
    bool back_to_back = queue->last_done + 1 >= now;
    if ((queue->dflags & DELIVER_FLAG_CONN_STORE) == 0) {
        if (back_to_back) {
            queue->dflags |= DELIVER_FLAG_CONN_LOAD | DELIVER_FLAG_CONN_STORE;
            if (msg_verbose)
                msg_info("%s: allowing on-demand session caching for %s", "schedd_entry_select",
                         queue->name);
        }
    } else if (queue->busy_refcount <= 1 && !back_to_back) {
        // CONN_LOAD stays set, so later deliveries may still pick up sessions saved earlier. Two
        // or more busy entries keep saving on even when nothing has finished lately.
        queue->dflags &= ~DELIVER_FLAG_CONN_STORE;
        if (msg_verbose)
            msg_info("%s: disallowing on-demand session caching for %s", "schedd_entry_select",
                     queue->name);
    }
}

// Puts the queue to sleep for the transport's rate delay after a delivery. The window must not
// exceed 1, which schedd_transport_create prepares by forcing the concurrency limit to 1 when a
// delay is set.
void schedd_queue_rate_delay(SCHEDD_QUEUE *queue) {
    SCHEDD_TRANSPORT *transport = queue->transport;
    if (queue->window > 1)
        msg_panic("%s: queue %s/%s: window %d > 1 on rate-limited service", "schedd_entry_done",
                  transport->name, queue->name, queue->window);
    // This comes before the ready test, so a queue that was throttled can be found ready and then
    // be suspended as well.
    if (SCHEDD_QUEUE_THROTTLED(queue))
        schedd_queue_unthrottle(queue);
    if (SCHEDD_QUEUE_READY(queue))
        schedd_queue_suspend(queue, transport->rate_delay);
}

// Call this after schedd_entry_unlink has lowered the counts, with the same list code. The queue
// may be gone on return, so the caller must not use it again without a new lookup.
void schedd_queue_entry_gone(SCHEDD_QUEUE *queue, int which) {
    if (which == SCHEDD_QUEUE_BUSY)
        queue->last_done = time(nullptr);
    if (queue->todo_refcount == 0 && queue->busy_refcount == 0) {
        // An empty throttled queue is normally kept, because it carries the reason that
        // schedd_message_resolve needs for later recipients. Past twice the recipient limit, 40000
        // queues for a limit of 20000, that memory is given up.
        if (SCHEDD_QUEUE_THROTTLED(queue) && schedd_queue_count > 2 * var_schedd_rcpt_limit)
            schedd_queue_unthrottle(queue);
        if (SCHEDD_QUEUE_READY(queue))
            schedd_queue_done(queue);
    }
}

// Makes an entry tied to its queue and message, but puts it on neither list and raises no queue
// count; that is left to the caller.
SCHEDD_ENTRY *schedd_entry_new(SCHEDD_QUEUE *queue, SCHEDD_MESSAGE *message) {
    if (queue->window == SCHEDD_QUEUE_STAT_THROTTLED)
        msg_panic("schedd_entry_create: dead queue: %s", queue->name);
    auto *entry = new SCHEDD_ENTRY();
    entry->message = message;
    message->refcount++;
    recipient_list_init(&entry->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
    entry->queue = queue;
    return entry;
}

void schedd_entry_check_move(SCHEDD_QUEUE *dst_queue, SCHEDD_ENTRY *entry) {
    const char *myname = "schedd_entry_move_todo";
    if (entry->stream != nullptr)
        msg_panic("%s: queue %s entry is busy", myname, entry->queue->name);
    if (SCHEDD_QUEUE_THROTTLED(dst_queue))
        msg_panic("%s: destination queue %s is throttled", myname, dst_queue->name);
    if (SCHEDD_TRANSPORT_THROTTLED(dst_queue->transport))
        msg_panic("%s: destination transport %s is throttled", myname, dst_queue->transport->name);
}

// Takes the entry off the list named by which, then frees it with its recipients. The value must
// name the list the entry is really on, or list and count drift apart. The message's refcount is
// not lowered here.
void schedd_entry_unlink(SCHEDD_ENTRY *entry, int which) {
    const char *myname = "schedd_entry_done";
    SCHEDD_QUEUE *queue = entry->queue;
    if (entry->stream)
        msg_panic("%s: file is open", myname);
    if (which == SCHEDD_QUEUE_TODO) {
        schedd_list_unlink<SCHEDD_ENTRY, &SCHEDD_ENTRY::queue_peers>(queue->todo, entry);
        queue->todo_refcount--;
    } else if (which == SCHEDD_QUEUE_BUSY) {
        schedd_list_unlink<SCHEDD_ENTRY, &SCHEDD_ENTRY::queue_peers>(queue->busy, entry);
        queue->busy_refcount--;
    } else {
        msg_panic("%s: bad queue spec: %d", myname, which);
    }
    // The length has to be read before the recipient list is freed.
    schedd_recipient_count -= entry->rcpt_list.len;
    recipient_list_free(&entry->rcpt_list);
    delete entry;
}

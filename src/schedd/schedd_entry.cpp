// schedd_entry.cpp - delivery entries: the recipients of one message for
// one destination queue that go out in one request.
#include "deliver_flags.h"
#include "mail_params.h"
#include "msg.h"
#include "schedd.h"

#include <utility>

namespace {

constexpr auto QUEUE_LINK = &SCHEDD_ENTRY::queue_peers;
constexpr auto PEER_LINK = &SCHEDD_ENTRY::peer_peers;

void unlink_queue(SCHEDD_ENTRY_LIST &list, SCHEDD_ENTRY *entry) {
    schedd_list_unlink<SCHEDD_ENTRY, QUEUE_LINK>(list, entry);
}

void append_queue(SCHEDD_ENTRY_LIST &list, SCHEDD_ENTRY *entry) {
    schedd_list_append<SCHEDD_ENTRY, QUEUE_LINK>(list, entry);
}

// Moves entry between the todo and busy lists of its queue, with their
// counts.
void move_queue(SCHEDD_ENTRY *entry, SCHEDD_ENTRY_LIST &from, int &from_count,
                SCHEDD_ENTRY_LIST &to, int &to_count) {
    unlink_queue(from, entry);
    from_count--;
    append_queue(to, entry);
    to_count++;
}

// The advice part of a congestion warning: the one thing most likely to
// help, by what limits this destination.
void clog_advice(SCHEDD_QUEUE *queue, double share) {
    SCHEDD_TRANSPORT *transport = queue->transport;
    if (transport->dest_concurrency_limit > 0 &&
        transport->dest_concurrency_limit <= queue->busy_refcount + 1) {
        msg_warn("you may need to increase the main.cf %s%s from %d", transport->name,
                 "_destination_concurrency_limit", transport->dest_concurrency_limit);
    } else if (queue->window > var_schedd_active_limit * share) {
        msg_warn("you may need to increase the main.cf %s from %d", "schedd_message_active_limit",
                 var_schedd_active_limit);
    } else if (transport->queue_list.next == queue && transport->queue_list.prev == queue) {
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

void clog_warn(SCHEDD_QUEUE *queue) {
    if (!var_helpful_warnings || var_schedd_clog_warn_time <= 0)
        return;
    int load = queue->todo_refcount + queue->busy_refcount;
    time_t now = time(nullptr);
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
    queue->clog_time_to_warn = now + var_schedd_clog_warn_time;
}

// On-demand session caching: allowed after back-to-back deliveries,
// withdrawn (the saving part only) once the destination has gone quiet.
void session_cache_hint(SCHEDD_QUEUE *queue) {
    time_t now = time(nullptr);
    bool back_to_back = queue->last_done + 1 >= now;
    if ((queue->dflags & DELIVER_FLAG_CONN_STORE) == 0) {
        if (back_to_back) {
            queue->dflags |= DELIVER_FLAG_CONN_LOAD | DELIVER_FLAG_CONN_STORE;
            if (msg_verbose)
                msg_info("%s: allowing on-demand session caching for %s", "schedd_entry_select",
                         queue->name);
        }
    } else if (queue->busy_refcount <= 1 && !back_to_back) {
        queue->dflags &= ~DELIVER_FLAG_CONN_STORE;
        if (msg_verbose)
            msg_info("%s: disallowing on-demand session caching for %s", "schedd_entry_select",
                     queue->name);
    }
}

// Gives the message's spare recipient slots back once they can no longer
// be used for the jobs concerned.
void give_back_slots(SCHEDD_JOB *job) {
    SCHEDD_MESSAGE *message = job->message;
    for (SCHEDD_JOB *other = message->job_list.next; other; other = other->message_peers.next) {
        if (other == job || other->rcpt_count >= other->rcpt_limit)
            continue;
        if (other->stack_level < 0 || message->rcpt_offset == 0)
            schedd_job_move_limits(other);
    }
    if (message->rcpt_offset == 0)
        schedd_job_move_limits(job);
}

// A rate-limited destination pauses after each delivery.
void rate_delay(SCHEDD_QUEUE *queue) {
    SCHEDD_TRANSPORT *transport = queue->transport;
    if (queue->window > 1)
        msg_panic("%s: queue %s/%s: window %d > 1 on rate-limited service", "schedd_entry_done",
                  transport->name, queue->name, queue->window);
    if (SCHEDD_QUEUE_THROTTLED(queue))
        schedd_queue_unthrottle(queue);
    if (SCHEDD_QUEUE_READY(queue))
        schedd_queue_suspend(queue, transport->rate_delay);
}

} // namespace

SCHEDD_ENTRY *schedd_entry_create(SCHEDD_PEER *peer, SCHEDD_MESSAGE *message) {
    SCHEDD_QUEUE *queue = peer->queue;
    if (queue->window == SCHEDD_QUEUE_STAT_THROTTLED)
        msg_panic("schedd_entry_create: dead queue: %s", queue->name);
    auto *entry = new SCHEDD_ENTRY();
    entry->message = message;
    message->refcount++;
    recipient_list_init(&entry->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
    entry->peer = peer;
    schedd_list_append<SCHEDD_ENTRY, PEER_LINK>(peer->entry_list, entry);
    peer->refcount++;
    entry->queue = queue;
    append_queue(queue->todo, entry);
    queue->todo_refcount++;
    peer->job->read_entries++;
    clog_warn(queue);
    return entry;
}

SCHEDD_ENTRY *schedd_entry_select(SCHEDD_PEER *peer) {
    SCHEDD_ENTRY *entry = peer->entry_list.next;
    if (entry == nullptr)
        return nullptr;
    SCHEDD_QUEUE *queue = entry->queue;
    move_queue(entry, queue->todo, queue->todo_refcount, queue->busy, queue->busy_refcount);
    schedd_list_unlink<SCHEDD_ENTRY, PEER_LINK>(peer->entry_list, entry);
    peer->job->selected_entries++;
    session_cache_hint(queue);
    return entry;
}

void schedd_entry_unselect(SCHEDD_ENTRY *entry) {
    SCHEDD_QUEUE *queue = entry->queue;
    SCHEDD_PEER *peer = entry->peer;
    move_queue(entry, queue->busy, queue->busy_refcount, queue->todo, queue->todo_refcount);
    schedd_list_prepend<SCHEDD_ENTRY, PEER_LINK>(peer->entry_list, entry);
    peer->job->selected_entries--;
}

void schedd_entry_move_todo(SCHEDD_QUEUE *dst_queue, SCHEDD_ENTRY *entry) {
    const char *myname = "schedd_entry_move_todo";
    SCHEDD_TRANSPORT *dst_transport = dst_queue->transport;
    SCHEDD_MESSAGE *message = entry->message;
    if (entry->stream != nullptr)
        msg_panic("%s: queue %s entry is busy", myname, entry->queue->name);
    if (SCHEDD_QUEUE_THROTTLED(dst_queue))
        msg_panic("%s: destination queue %s is throttled", myname, dst_queue->name);
    if (SCHEDD_TRANSPORT_THROTTLED(dst_transport))
        msg_panic("%s: destination transport %s is throttled", myname, dst_transport->name);

    SCHEDD_JOB *dst_job = schedd_job_obtain(message, dst_transport);
    SCHEDD_PEER *dst_peer = schedd_peer_obtain(dst_job, dst_queue);
    SCHEDD_ENTRY *new_entry = schedd_entry_create(dst_peer, message);
    std::swap(new_entry->rcpt_list, entry->rcpt_list);
    int moved = new_entry->rcpt_list.len;
    entry->peer->job->rcpt_count -= moved;
    dst_job->rcpt_count += moved;
    schedd_entry_done(entry, SCHEDD_QUEUE_TODO);
}

void schedd_entry_done(SCHEDD_ENTRY *entry, int which) {
    const char *myname = "schedd_entry_done";
    SCHEDD_QUEUE *queue = entry->queue;
    SCHEDD_TRANSPORT *transport = queue->transport;
    SCHEDD_MESSAGE *message = entry->message;
    SCHEDD_PEER *peer = entry->peer;
    SCHEDD_JOB *job = peer->job;

    if (entry->stream)
        msg_panic("%s: file is open", myname);
    if (which == SCHEDD_QUEUE_TODO) {
        schedd_list_unlink<SCHEDD_ENTRY, PEER_LINK>(peer->entry_list, entry);
        job->selected_entries++;
        unlink_queue(queue->todo, entry);
        queue->todo_refcount--;
    } else if (which == SCHEDD_QUEUE_BUSY) {
        unlink_queue(queue->busy, entry);
        queue->busy_refcount--;
    } else {
        msg_panic("%s: bad queue spec: %d", myname, which);
    }
    job->rcpt_count -= entry->rcpt_list.len;
    message->rcpt_count -= entry->rcpt_list.len;
    schedd_recipient_count -= entry->rcpt_list.len;
    recipient_list_free(&entry->rcpt_list);
    delete entry;

    give_back_slots(job);
    if (which == SCHEDD_QUEUE_BUSY && transport->rate_delay > 0)
        rate_delay(queue);
    if (queue->window != SCHEDD_QUEUE_STAT_SUSPENDED &&
        queue->blocker_tag == transport->blocker_tag)
        schedd_job_blocker_update(queue);
    if (--peer->refcount == 0)
        schedd_peer_free(peer);
    if (which == SCHEDD_QUEUE_BUSY)
        queue->last_done = time(nullptr);
    if (queue->todo_refcount == 0 && queue->busy_refcount == 0) {
        if (SCHEDD_QUEUE_THROTTLED(queue) && schedd_queue_count > 2 * var_schedd_rcpt_limit)
            schedd_queue_unthrottle(queue);
        if (SCHEDD_QUEUE_READY(queue))
            schedd_queue_done(queue);
    }
    if (--message->refcount == 0)
        schedd_active_done(message);
}

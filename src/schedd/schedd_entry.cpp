// schedd_entry.cpp - delivery entries: the recipients of one message for
// one destination queue that go out in one request.
#include "msg.h"
#include "schedd_job.h"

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
    // Both lists use the same link pair, so the entry must leave one before joining the other, as
    // appending overwrites its links.
    unlink_queue(from, entry);
    from_count--;
    append_queue(to, entry);
    to_count++;
}

// Gives the message's spare recipient slots back once they can no longer
// be used for the jobs concerned.
void give_back_slots(SCHEDD_JOB *job) {
    SCHEDD_MESSAGE *message = job->message;
    for (SCHEDD_JOB *other = message->job_list.next; other; other = other->message_peers.next) {
        // A job with rcpt_count 3 and rcpt_limit 10 has 7 spare slots; one at its limit has none
        // to give.
        if (other == job || other->rcpt_count >= other->rcpt_limit)
            continue;
        if (other->stack_level < 0 || message->rcpt_offset == 0)
            schedd_job_move_limits(other);
    }
    if (message->rcpt_offset == 0)
        schedd_job_move_limits(job);
}

} // namespace

SCHEDD_ENTRY *schedd_entry_create(SCHEDD_PEER *peer, SCHEDD_MESSAGE *message) {
    SCHEDD_QUEUE *queue = peer->queue;
    SCHEDD_ENTRY *entry = schedd_entry_new(queue, message);
    entry->peer = peer;
    schedd_list_append<SCHEDD_ENTRY, PEER_LINK>(peer->entry_list, entry);
    // Each entry holds one reference on its peer until schedd_entry_done(), including while it is
    // busy and off the peer's list.
    peer->refcount++;
    append_queue(queue->todo, entry);
    queue->todo_refcount++;
    // Being ahead of selected_entries is what tells SCHEDD_JOB_HAS_ENTRIES that there is work
    // left.
    peer->job->read_entries++;
    schedd_queue_clog_warn(queue);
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
    schedd_queue_cache_hint(queue);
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
    SCHEDD_MESSAGE *message = entry->message;
    schedd_entry_check_move(dst_queue, entry);

    SCHEDD_JOB *dst_job = schedd_job_obtain(message, dst_queue->transport);
    SCHEDD_PEER *dst_peer = schedd_peer_obtain(dst_job, dst_queue);
    SCHEDD_ENTRY *new_entry = schedd_entry_create(dst_peer, message);
    // The old entry is left with the new one's empty list, so finishing it below subtracts no
    // recipients from the message.
    std::swap(new_entry->rcpt_list, entry->rcpt_list);
    int moved = new_entry->rcpt_list.len;
    // The jobs' counts are shifted by hand for the same reason: moving 3 recipients takes 3 from
    // the old job and adds 3 to the new one.
    entry->peer->job->rcpt_count -= moved;
    dst_job->rcpt_count += moved;
    schedd_entry_done(entry, SCHEDD_QUEUE_TODO);
}

void schedd_entry_done(SCHEDD_ENTRY *entry, int which) {
    // These are fetched up front because entry is not used again once it has been unlinked below.
    SCHEDD_QUEUE *queue = entry->queue;
    SCHEDD_TRANSPORT *transport = queue->transport;
    SCHEDD_MESSAGE *message = entry->message;
    SCHEDD_PEER *peer = entry->peer;
    SCHEDD_JOB *job = peer->job;

    if (which == SCHEDD_QUEUE_TODO) {
        schedd_list_unlink<SCHEDD_ENTRY, PEER_LINK>(peer->entry_list, entry);
        job->selected_entries++;
    }
    job->rcpt_count -= entry->rcpt_list.len;
    message->rcpt_count -= entry->rcpt_list.len;
    schedd_entry_unlink(entry, which);

    // Must follow the lowered counts, since spare slots are judged by rcpt_count.
    give_back_slots(job);
    if (which == SCHEDD_QUEUE_BUSY && transport->rate_delay > 0)
        schedd_queue_rate_delay(queue);
    // Comes after the rate delay, whose effect on the window decides whether the queue may stop
    // being a blocker now.
    if (queue->window != SCHEDD_QUEUE_STAT_SUSPENDED &&
        queue->blocker_tag == transport->blocker_tag)
        schedd_job_blocker_update(queue);
    if (--peer->refcount == 0)
        schedd_peer_free(peer);
    schedd_queue_entry_gone(queue, which);
    // The message comes last: once its final entry is gone, schedd_active_done() takes it over and
    // it must not be used here again.
    if (--message->refcount == 0)
        schedd_active_done(message);
}

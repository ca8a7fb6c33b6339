// schedd_job.cpp - a message's work for one transport: jobs in the order
// in which their messages entered the active queue, the recipient slots
// they hold, and the choice of the next delivery entry of a transport.
//
// Jobs are served first come, first served; a job whose destinations are
// all at their windows is marked with the transport's blocker tag and
// passed over until a delivery to one of them finishes.
#include "msg.h"
#include "schedd.h"

namespace {

// Positive when job a's message entered the active queue after b's.
int later_than(const SCHEDD_JOB *a, const SCHEDD_JOB *b) {
    return static_cast<int>(a->message->queued_time - b->message->queued_time) > 0;
}

void reset_candidate_cache(SCHEDD_TRANSPORT *transport) {
    transport->candidate_cache_current = nullptr;
}

// Hands the whole spare pool of the transport to job and its message.
void take_pool(SCHEDD_JOB *job) {
    SCHEDD_TRANSPORT *transport = job->transport;
    if (transport->rcpt_unused > 0) {
        job->rcpt_limit += transport->rcpt_unused;
        job->message->rcpt_limit += transport->rcpt_unused;
        transport->rcpt_unused = 0;
    }
}

void schedd_job_link(SCHEDD_JOB *job) {
    SCHEDD_TRANSPORT *transport = job->transport;
    if (job->stack_level >= 0)
        msg_panic("schedd_job_link: already on the job lists (%d)", job->stack_level);

    // Scheduling order: after the last parentless job that is not later.
    bool passed_current = transport->job_current == nullptr;
    SCHEDD_JOB *prev;
    for (prev = transport->job_list.prev; prev; prev = prev->transport_peers.prev) {
        if (prev->stack_parent == nullptr && !later_than(prev, job))
            break;
        if (prev == transport->job_current)
            passed_current = true;
    }
    schedd_list_insert_after<SCHEDD_JOB, &SCHEDD_JOB::transport_peers>(transport->job_list, prev,
                                                                       job);
    if (passed_current)
        transport->job_current = job;

    // Time order, for the recipient slots.
    bool passed_unread = transport->job_next_unread == nullptr;
    for (prev = transport->job_bytime.prev; prev; prev = prev->time_peers.prev) {
        if (!later_than(prev, job))
            break;
        if (prev == transport->job_next_unread)
            passed_unread = true;
    }
    schedd_list_insert_after<SCHEDD_JOB, &SCHEDD_JOB::time_peers>(transport->job_bytime, prev, job);
    if (passed_unread) {
        SCHEDD_JOB *old = transport->job_next_unread;
        transport->job_next_unread = job;
        if (old)
            schedd_job_move_limits(old);
    }
    job->stack_level = 0;
    take_pool(job);
}

void schedd_job_unlink(SCHEDD_JOB *job) {
    const char *myname = "schedd_job_unlink";
    SCHEDD_TRANSPORT *transport = job->transport;
    if (job->stack_level != 0)
        msg_panic("%s: non-zero stack level (%d)", myname, job->stack_level);
    if (job->stack_parent)
        msg_panic("%s: parent present", myname);
    if (job->stack_siblings.next || job->stack_siblings.prev)
        msg_panic("%s: siblings present", myname);
    while (SCHEDD_JOB *child = job->stack_children.next) {
        schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::stack_siblings>(job->stack_children, child);
        child->stack_parent = nullptr;
    }
    if (transport->job_current == job)
        transport->job_current = job->transport_peers.next;
    if (transport->candidate_cache == job || transport->candidate_cache_current == job)
        reset_candidate_cache(transport);
    schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::transport_peers>(transport->job_list, job);
    schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::time_peers>(transport->job_bytime, job);
    job->stack_level = -1;
}

void schedd_job_retire(SCHEDD_JOB *job) {
    if (msg_verbose)
        msg_info("schedd_job_retire: %s", job->message->queue_id);
    schedd_job_move_limits(job);
    schedd_job_unlink(job);
}

void schedd_job_count_slots(SCHEDD_JOB *job) {
    job->slots_used++;
    job->slots_available++;
    if (job->transport->candidate_cache_current != job)
        reset_candidate_cache(job->transport);
}

// Reads the message's next batch of recipients when it has room for
// them; the batch adds entries to this and other jobs of the message.
bool refill(SCHEDD_JOB *job, bool any_slot) {
    SCHEDD_MESSAGE *message = job->message;
    if (message->rcpt_offset == 0 || message->refcount <= 0)
        return false;
    int free_slots = message->rcpt_limit - message->rcpt_count;
    if (free_slots <= 0)
        return false;
    if (!any_slot && free_slots < job->transport->refill_limit &&
        time(nullptr) - message->refill_time < job->transport->refill_delay)
        return false;
    if (schedd_message_realloc(message) == nullptr)
        msg_warn("%s: cannot read more recipients", message->queue_id);
    return true;
}

SCHEDD_PEER *schedd_job_peer_select(SCHEDD_JOB *job) {
    (void)refill(job, false);
    if (SCHEDD_JOB_HAS_ENTRIES(job))
        return schedd_peer_select(job);
    if (refill(job, true) && SCHEDD_JOB_HAS_ENTRIES(job))
        return schedd_peer_select(job);
    return nullptr;
}

// Marks job and the queues that hold it up with the transport's tag.
void mark_blocker(SCHEDD_JOB *job) {
    int tag = job->transport->blocker_tag;
    job->blocker_tag = tag;
    for (SCHEDD_PEER *peer = job->peer_list.next; peer; peer = peer->peers.next)
        if (peer->entry_list.next)
            peer->queue->blocker_tag = tag;
}

} // namespace

SCHEDD_JOB *schedd_job_obtain(SCHEDD_MESSAGE *message, SCHEDD_TRANSPORT *transport) {
    auto *job = static_cast<SCHEDD_JOB *>(htable_find(transport->job_byname, message->queue_id));
    if (job == nullptr) {
        job = new SCHEDD_JOB();
        job->message = message;
        job->transport = transport;
        job->stack_level = -1;
        job->peer_byname = htable_create(0);
        schedd_list_append<SCHEDD_JOB, &SCHEDD_JOB::message_peers>(message->job_list, job);
        htable_enter(transport->job_byname, message->queue_id, job);
    }
    if (job->stack_level < 0)
        schedd_job_link(job);
    reset_candidate_cache(transport);
    if (SCHEDD_JOB_IS_BLOCKER(job)) {
        job->blocker_tag = 0;
        transport->job_current = transport->job_list.next;
    }
    return job;
}

void schedd_job_move_limits(SCHEDD_JOB *job) {
    SCHEDD_TRANSPORT *transport = job->transport;
    SCHEDD_MESSAGE *message = job->message;

    if (job == transport->job_next_unread) {
        SCHEDD_JOB *next = job->time_peers.next;
        while (next && next->message->rcpt_offset == 0)
            next = next->time_peers.next;
        transport->job_next_unread = next;
    }
    int spare = job->rcpt_limit - job->rcpt_count;
    if (message->rcpt_limit - message->rcpt_count < spare)
        spare = message->rcpt_limit - message->rcpt_count;
    if (spare > 0) {
        job->rcpt_limit -= spare;
        message->rcpt_limit -= spare;
        transport->rcpt_unused += spare;
        if (transport->job_next_unread)
            take_pool(transport->job_next_unread);
    }
}

void schedd_job_free(SCHEDD_JOB *job) {
    const char *myname = "schedd_job_free";
    if (msg_verbose)
        msg_info("%s: %s %s", myname, job->message->queue_id, job->transport->name);
    if (job->rcpt_count)
        msg_panic("%s: non-zero recipient count (%d)", job->message->queue_id, job->rcpt_count);
    schedd_job_move_limits(job);
    if (job->rcpt_limit)
        msg_panic("%s: recipient slots leak (%d)", job->message->queue_id, job->rcpt_limit);
    if (job->stack_level >= 0)
        schedd_job_unlink(job);
    while (SCHEDD_PEER *peer = job->peer_list.next)
        schedd_peer_free(peer);
    schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::message_peers>(job->message->job_list, job);
    htable_delete(job->transport->job_byname, job->message->queue_id, nullptr);
    htable_free(job->peer_byname, nullptr);
    delete job;
}

SCHEDD_ENTRY *schedd_job_entry_select(SCHEDD_TRANSPORT *transport) {
    SCHEDD_JOB *next;
    for (SCHEDD_JOB *job = transport->job_current; job; job = next) {
        next = job->transport_peers.next;
        if (SCHEDD_JOB_IS_BLOCKER(job))
            continue;
        if (SCHEDD_PEER *peer = schedd_job_peer_select(job)) {
            SCHEDD_ENTRY *entry = schedd_entry_select(peer);
            schedd_job_count_slots(job);
            transport->job_current = job;
            if (!SCHEDD_JOB_HAS_ENTRIES(job) && job->message->rcpt_offset == 0)
                schedd_job_retire(job);
            return entry;
        }
        if (SCHEDD_JOB_HAS_ENTRIES(job))
            mark_blocker(job);
        else
            schedd_job_retire(job);
    }
    transport->job_current = nullptr;
    return nullptr;
}

void schedd_job_blocker_update(SCHEDD_QUEUE *queue) {
    SCHEDD_TRANSPORT *transport = queue->transport;
    if (queue->blocker_tag != transport->blocker_tag)
        return;
    bool room = queue->window > queue->busy_refcount;
    if (room && queue->todo.next) {
        transport->blocker_tag += 2;
        transport->job_current = transport->job_list.next;
        reset_candidate_cache(transport);
    }
    if (room || SCHEDD_QUEUE_THROTTLED(queue))
        queue->blocker_tag = 0;
}

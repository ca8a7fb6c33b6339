// schedd_job.cpp - a message's work for one transport: jobs in the order
// in which their messages entered the active queue, the recipient slots
// they hold, and the choice of the next delivery entry of a transport.
//
// Jobs are served first come, first served, except that a newer job that
// needs few deliveries may preempt the current one once that has saved
// enough delivery slots; the preempting jobs form a stack above the job
// they preempted. A job whose destinations are all at their windows is
// marked with the transport's blocker tag and passed over until a
// delivery to one of them finishes.
#include "schedd_job.h"

#include "msg.h"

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

// The most entries the job can still get: those made plus the
// recipients of its message not read yet.
int largest_total(const SCHEDD_JOB *job) {
    return job->read_entries + job->message->rcpt_unread;
}

// Its stack children lose their parent (they stay preempting jobs).
void schedd_job_parent_gone(SCHEDD_JOB *job) {
    while (SCHEDD_JOB *child = job->stack_children.next) {
        schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::stack_siblings>(job->stack_children, child);
        child->stack_parent = nullptr;
    }
}

// Takes a preempting job off the stack: its parent gets back the slots it
// did not use (or pays for those it used beyond the estimate), its
// children move up to the parent.
void schedd_job_pop(SCHEDD_JOB *job) {
    const char *myname = "schedd_job_pop";
    SCHEDD_TRANSPORT *transport = job->transport;
    if (job->stack_level <= 0)
        msg_panic("%s: not on the job stack (%d)", job->message->queue_id, job->stack_level);
    if (msg_verbose)
        msg_info("%s: %s", myname, job->message->queue_id);
    SCHEDD_JOB *parent = job->stack_parent;
    if (parent) {
        if (job->stack_level == parent->stack_level + 1)
            parent->slots_available -= job->slots_used * transport->slot_cost;
        schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::stack_siblings>(parent->stack_children, job);
        job->stack_parent = nullptr;
    }
    if (parent) {
        while (SCHEDD_JOB *child = job->stack_children.next) {
            schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::stack_siblings>(job->stack_children, child);
            schedd_list_append<SCHEDD_JOB, &SCHEDD_JOB::stack_siblings>(parent->stack_children,
                                                                        child);
            child->stack_parent = parent;
        }
    } else {
        schedd_job_parent_gone(job);
    }
    job->stack_level = 0;
    reset_candidate_cache(transport);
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
    schedd_job_parent_gone(job);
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
    if (job->stack_level > 0)
        schedd_job_pop(job);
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
        schedd_now() - message->refill_time < job->transport->refill_delay)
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

// The best job after current to preempt it: the one that waited longest
// for each delivery it needs, among those that fit in the slots current
// could give. The answer holds for the rest of the second, until
// something resets the cache.
SCHEDD_JOB *schedd_job_candidate(SCHEDD_JOB *current) {
    SCHEDD_TRANSPORT *transport = current->transport;
    time_t now = schedd_now();
    if (transport->candidate_cache_current == current &&
        (transport->candidate_cache_time == now || transport->candidate_cache == nullptr))
        return transport->candidate_cache;

    SCHEDD_JOB *best = nullptr;
    int max_slots = (current->read_entries - current->selected_entries + current->slots_available) /
                    transport->slot_cost;
    if (max_slots > 0) {
        double best_score = 0.0;
        for (SCHEDD_JOB *job = current->transport_peers.next; job;
             job = job->transport_peers.next) {
            if (job->stack_children.next || SCHEDD_JOB_IS_BLOCKER(job))
                continue;
            double delay = static_cast<double>(now - job->message->queued_time + 1);
            int total = largest_total(job);
            int needed = total - job->selected_entries;
            if (needed > 0 && needed <= max_slots) {
                double score = delay / total;
                if (score > best_score) {
                    best_score = score;
                    best = job;
                }
            }
            // Later level-0 jobs waited no longer and need no fewer slots.
            if (job->stack_level == 0 && delay <= best_score)
                break;
        }
    }
    transport->candidate_cache = best;
    transport->candidate_cache_current = current;
    transport->candidate_cache_time = now;
    return best;
}

// Lets the candidate preempt current when current saved enough slots;
// returns the job that the selection starts with.
SCHEDD_JOB *schedd_job_preempt(SCHEDD_JOB *current) {
    const char *myname = "schedd_job_preempt";
    SCHEDD_TRANSPORT *transport = current->transport;
    if (current->slots_available <= 0 ||
        largest_total(current) < transport->min_slots * transport->slot_cost)
        return current;
    SCHEDD_JOB *job = schedd_job_candidate(current);
    if (job == nullptr)
        return current;
    if (job == current)
        msg_panic("%s: attempt to preempt itself", job->message->queue_id);
    if (job->stack_children.next)
        msg_panic("%s: already on the job stack (%d)", job->message->queue_id, job->stack_level);
    if (job->stack_level < 0)
        msg_panic("%s: not on the job list (%d)", job->message->queue_id, job->stack_level);

    int expected = largest_total(job) - job->selected_entries;
    double saved = current->slots_available / transport->slot_cost + transport->slot_loan;
    if (saved < static_cast<double>(transport->slot_loan_factor) * expected / 100.0)
        return current;

    if (job->stack_level > 0)
        schedd_job_pop(job);
    schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::transport_peers>(transport->job_list, job);
    schedd_list_insert_after<SCHEDD_JOB, &SCHEDD_JOB::transport_peers>(
        transport->job_list, current->transport_peers.prev, job);
    job->stack_parent = current;
    schedd_list_append<SCHEDD_JOB, &SCHEDD_JOB::stack_siblings>(current->stack_children, job);
    job->stack_level = current->stack_level + 1;
    transport->job_current = job;
    reset_candidate_cache(transport);
    current->slots_available -= expected * transport->slot_cost;
    // From here on slots_used counts real against expected deliveries.
    job->slots_used = -expected;

    // Room for more of its recipients, partly on loan from the pool.
    if (job->message->rcpt_offset != 0) {
        int extra = (transport->rcpt_per_stack + transport->rcpt_unused + 1) / 2;
        job->rcpt_limit += extra;
        job->message->rcpt_limit += extra;
        transport->rcpt_unused -= extra;
    }
    if (msg_verbose)
        msg_info("%s: %s by %s, level %d", myname, current->message->queue_id,
                 job->message->queue_id, job->stack_level);
    return job;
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
    if (job->stack_level > 0)
        schedd_job_pop(job);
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
    SCHEDD_JOB *start = transport->job_current;
    if (start == nullptr)
        return nullptr;
    // A cost below 2 serves jobs strictly in arrival order.
    if (transport->slot_cost >= 2)
        start = schedd_job_preempt(start);
    SCHEDD_JOB *next;
    for (SCHEDD_JOB *job = start; job; job = next) {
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

// schedd_rules.cpp - where schedd differs from the other queue manager:
// admission, the recipient budget of a read pass, assignment to jobs and
// peers, and the per-transport job and slot parameters.
#include "mail_conf.h"
#include "mail_params.h"
#include "schedd_job.h"

bool schedd_admission_open(void) {
    return schedd_message_count < var_schedd_active_limit;
}

// The recipient slots of a pass: what the message may still hold on a
// reload; on the first read what it may hold, or more while the process
// has slots to spare; never more than one batch.
SCHEDD_BATCH schedd_message_batch(const SCHEDD_MESSAGE *message) {
    int budget;
    if (message->rcpt_offset) {
        budget = message->rcpt_limit - message->rcpt_count;
    } else {
        budget = message->rcpt_limit;
        if (var_schedd_rcpt_limit - schedd_recipient_count > budget)
            budget = var_schedd_rcpt_limit - schedd_recipient_count;
    }
    if (budget > SCHEDD_MSG_MAX_BATCH)
        budget = SCHEDD_MSG_MAX_BATCH;
    return {.limit = budget, .count_unread = true};
}

void schedd_message_assign(SCHEDD_MESSAGE *message) {
    RECIPIENT_LIST *list = &message->rcpt_list;
    SCHEDD_JOB *job = nullptr;
    SCHEDD_PEER *peer = nullptr;
    for (int i = 0; i < list->len; i++) {
        RECIPIENT *rcpt = list->info + i;
        SCHEDD_QUEUE *queue = rcpt->u.queue;
        if (queue == nullptr)
            continue;
        if (job == nullptr || job->transport != queue->transport) {
            job = schedd_job_obtain(message, queue->transport);
            peer = nullptr;
        }
        if (peer == nullptr || peer->queue != queue)
            peer = schedd_peer_obtain(job, queue);
        SCHEDD_ENTRY *entry = peer->entry_list.prev;
        if (message->single_rcpt || entry == nullptr ||
            (queue->transport->recipient_limit > 0 &&
             entry->rcpt_list.len >= queue->transport->recipient_limit))
            entry = schedd_entry_create(peer, message);
        recipient_list_add(&entry->rcpt_list, rcpt->offset, rcpt->dsn_orcpt, rcpt->dsn_notify,
                           rcpt->orig_addr, rcpt->address);
        job->rcpt_count++;
        message->rcpt_count++;
        schedd_recipient_count++;
    }
    recipient_list_free(list);
    recipient_list_init(list, RCPT_LIST_VARIANT_QUEUE);
    // Every recipient is in memory: the slots the jobs hold beyond that
    // go back to the transports.
    if (message->rcpt_offset == 0)
        for (job = message->job_list.next; job; job = job->message_peers.next)
            schedd_job_move_limits(job);
}

void schedd_message_forget(SCHEDD_MESSAGE *message) {
    while (SCHEDD_JOB *job = message->job_list.next)
        schedd_job_free(job);
}

void schedd_transport_configure(SCHEDD_TRANSPORT *t) {
    const char *name = t->name;
    t->slot_cost = get_mail_conf_int2(name, "_delivery_slot_cost", var_delivery_slot_cost, 0, 0);
    t->slot_loan = get_mail_conf_int2(name, "_delivery_slot_loan", var_delivery_slot_loan, 0, 0);
    t->slot_loan_factor = 100 - get_mail_conf_int2(name, "_delivery_slot_discount",
                                                   var_delivery_slot_discount, 0, 100);
    t->min_slots =
        get_mail_conf_int2(name, "_minimum_delivery_slots", var_min_delivery_slots, 0, 0);
    t->rcpt_unused = get_mail_conf_int2(name, "_recipient_limit", var_xport_rcpt_limit, 0, 0);
    t->rcpt_per_stack =
        get_mail_conf_int2(name, "_extra_recipient_limit", var_stack_rcpt_limit, 0, 0);
    t->refill_limit =
        get_mail_conf_int2(name, "_recipient_refill_limit", var_xport_refill_limit, 1, 0);
    t->refill_delay =
        get_mail_conf_time2(name, "_recipient_refill_delay", var_xport_refill_delay, 's', 1, 0);
    t->blocker_tag = 1;
    t->job_byname = htable_create(0);
}

void schedd_queue_resumed(SCHEDD_QUEUE *queue) {
    schedd_job_blocker_update(queue);
}

SCHEDD_ENTRY *schedd_entry_choose(SCHEDD_TRANSPORT *transport) {
    return schedd_job_entry_select(transport);
}

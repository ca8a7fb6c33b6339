// oschedd_rules.cpp - where oschedd differs from schedd in admission,
// reading and assignment: two process-wide limits and the fudge factor
// bound what is in memory; a message holds no budget of its own.
#include "oschedd.h"

int var_schedd_fudge_factor;

int oschedd_batch_limit(void) {
    return static_cast<int>(var_schedd_rcpt_limit * (var_schedd_fudge_factor / 100.0));
}

int oschedd_refill_threshold(void) {
    return oschedd_batch_limit() - 100;
}

bool schedd_admission_open(void) {
    return schedd_message_count < var_schedd_active_limit &&
           schedd_recipient_count < var_schedd_rcpt_limit;
}

SCHEDD_BATCH schedd_message_batch(const SCHEDD_MESSAGE *) {
    return {.limit = oschedd_batch_limit(), .count_unread = false};
}

// A recipient joins the entry of the recipient before it when the message
// has no VERP, both have the same queue, and that entry is below the
// transport's recipient limit; so entries never span batches.
void schedd_message_assign(SCHEDD_MESSAGE *message) {
    RECIPIENT_LIST *list = &message->rcpt_list;
    SCHEDD_ENTRY *entry = nullptr;
    for (int i = 0; i < list->len; i++) {
        RECIPIENT *rcpt = list->info + i;
        SCHEDD_QUEUE *queue = rcpt->u.queue;
        if (queue == nullptr)
            continue;
        int limit = queue->transport->recipient_limit;
        if (message->single_rcpt || entry == nullptr || entry->queue != queue ||
            (limit > 0 && entry->rcpt_list.len >= limit))
            entry = schedd_entry_create(queue, message);
        recipient_list_add(&entry->rcpt_list, rcpt->offset, rcpt->dsn_orcpt, rcpt->dsn_notify,
                           rcpt->orig_addr, rcpt->address);
        schedd_recipient_count++;
    }
    recipient_list_free(list);
    recipient_list_init(list, RCPT_LIST_VARIANT_QUEUE);
}

void schedd_message_forget(SCHEDD_MESSAGE *) {}

void schedd_transport_configure(SCHEDD_TRANSPORT *) {}

void schedd_queue_resumed(SCHEDD_QUEUE *) {}

SCHEDD_ENTRY *schedd_entry_choose(SCHEDD_TRANSPORT *transport) {
    SCHEDD_QUEUE *queue = schedd_queue_select(transport);
    return queue ? schedd_entry_select(queue) : nullptr;
}

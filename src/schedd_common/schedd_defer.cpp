// schedd_defer.cpp - deferring the waiting mail of a dead transport or
// destination: handed to the "retry" transport when it can take it, else
// deferred recipient by recipient.
#include "msg.h"
#include "schedd.h"

void schedd_defer_transport(SCHEDD_TRANSPORT *transport, DSN *dsn) {
    if (msg_verbose)
        msg_info("defer transport %s: %s %s", transport->name, dsn->status, dsn->reason);
    // A queue goes away with its last entry.
    SCHEDD_QUEUE *next;
    for (SCHEDD_QUEUE *queue = transport->queue_list.next; queue; queue = next) {
        next = queue->peers.next;
        if (queue->todo.next)
            schedd_defer_todo(queue, dsn);
    }
}

void schedd_defer_todo(SCHEDD_QUEUE *queue, DSN *dsn) {
    if (msg_verbose)
        msg_info("defer site %s: %s %s", queue->name, dsn->status, dsn->reason);
    SCHEDD_QUEUE *retry = schedd_error_queue(SCHEDD_RETRY_TRANSPORT, dsn);
    if (retry == queue)
        retry = nullptr;
    // Finishing the last entry may remove the queue: nothing after it
    // touches the queue.
    SCHEDD_ENTRY *next;
    for (SCHEDD_ENTRY *entry = queue->todo.next; entry; entry = next) {
        next = entry->queue_peers.next;
        if (retry) {
            schedd_entry_move_todo(retry, entry);
            continue;
        }
        for (int i = 0; i < entry->rcpt_list.len; i++)
            schedd_defer_recipient(entry->message, entry->rcpt_list.info + i, dsn);
        schedd_entry_done(entry, SCHEDD_QUEUE_TODO);
    }
}

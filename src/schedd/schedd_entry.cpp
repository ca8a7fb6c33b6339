// schedd_entry.cpp - delivery entries: the recipients of one message for
// one destination queue that go out in one request.
#include "msg.h"
#include "schedd.h"

SCHEDD_ENTRY *schedd_entry_create(SCHEDD_PEER *peer, SCHEDD_MESSAGE *message) {
    SCHEDD_QUEUE *queue = peer->queue;
    if (queue->window == SCHEDD_QUEUE_STAT_THROTTLED)
        msg_panic("schedd_entry_create: dead queue: %s", queue->name);
    auto *entry = new SCHEDD_ENTRY();
    entry->message = message;
    message->refcount++;
    recipient_list_init(&entry->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
    entry->peer = peer;
    schedd_list_append<SCHEDD_ENTRY, &SCHEDD_ENTRY::peer_peers>(peer->entry_list, entry);
    peer->refcount++;
    entry->queue = queue;
    schedd_list_append<SCHEDD_ENTRY, &SCHEDD_ENTRY::queue_peers>(queue->todo, entry);
    queue->todo_refcount++;
    peer->job->read_entries++;
    return entry;
}

void schedd_entry_done(SCHEDD_ENTRY *entry, int which) {
    const char *myname = "schedd_entry_done";
    SCHEDD_QUEUE *queue = entry->queue;
    SCHEDD_MESSAGE *message = entry->message;
    SCHEDD_PEER *peer = entry->peer;
    SCHEDD_JOB *job = peer->job;

    if (entry->stream)
        msg_panic("%s: file is open", myname);
    if (which == SCHEDD_QUEUE_TODO) {
        schedd_list_unlink<SCHEDD_ENTRY, &SCHEDD_ENTRY::peer_peers>(peer->entry_list, entry);
        job->selected_entries++;
        schedd_list_unlink<SCHEDD_ENTRY, &SCHEDD_ENTRY::queue_peers>(queue->todo, entry);
        queue->todo_refcount--;
    } else if (which == SCHEDD_QUEUE_BUSY) {
        schedd_list_unlink<SCHEDD_ENTRY, &SCHEDD_ENTRY::queue_peers>(queue->busy, entry);
        queue->busy_refcount--;
        queue->last_done = time(nullptr);
    } else {
        msg_panic("%s: bad queue spec: %d", myname, which);
    }
    job->rcpt_count -= entry->rcpt_list.len;
    message->rcpt_count -= entry->rcpt_list.len;
    schedd_recipient_count -= entry->rcpt_list.len;
    recipient_list_free(&entry->rcpt_list);
    delete entry;

    if (--peer->refcount == 0)
        schedd_peer_free(peer);
    if (queue->todo_refcount == 0 && queue->busy_refcount == 0) {
        if (SCHEDD_QUEUE_THROTTLED(queue) && schedd_queue_count > 2 * var_schedd_rcpt_limit)
            schedd_queue_unthrottle(queue);
        if (SCHEDD_QUEUE_READY(queue))
            schedd_queue_done(queue);
    }
    if (--message->refcount == 0)
        schedd_active_done(message);
}

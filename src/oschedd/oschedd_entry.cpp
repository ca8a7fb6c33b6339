// oschedd_entry.cpp - delivery entries on their queue's lists: the todo
// list holds the newest entry at its head and hands out its tail, so that
// a queue's entries go out oldest first; and the round robin over a
// transport's destination queues.
#include "msg.h"
#include "oschedd.h"

#include <utility>

namespace {

constexpr auto LINK = &SCHEDD_ENTRY::queue_peers;

// The message's next batch, read as soon as few enough recipients are in
// memory. A batch that cannot be read now is tried again once the
// message's entries have all finished, where a failure sends the file to
// "corrupt".
void refill(SCHEDD_MESSAGE *message) {
    if (message->rcpt_offset > 0 && schedd_recipient_count < oschedd_refill_threshold())
        (void)schedd_message_realloc(message);
}

} // namespace

SCHEDD_QUEUE *schedd_queue_select(SCHEDD_TRANSPORT *transport) {
    for (SCHEDD_QUEUE *queue = transport->queue_list.next; queue; queue = queue->peers.next) {
        if (queue->busy_refcount >= queue->window || queue->todo.next == nullptr)
            continue;
        schedd_list_unlink<SCHEDD_QUEUE, &SCHEDD_QUEUE::peers>(transport->queue_list, queue);
        schedd_list_append<SCHEDD_QUEUE, &SCHEDD_QUEUE::peers>(transport->queue_list, queue);
        if (msg_verbose)
            msg_info("schedd_queue_select: %s", queue->name);
        return queue;
    }
    return nullptr;
}

SCHEDD_ENTRY *schedd_entry_create(SCHEDD_QUEUE *queue, SCHEDD_MESSAGE *message) {
    SCHEDD_ENTRY *entry = schedd_entry_new(queue, message);
    schedd_list_prepend<SCHEDD_ENTRY, LINK>(queue->todo, entry);
    queue->todo_refcount++;
    schedd_queue_clog_warn(queue);
    return entry;
}

SCHEDD_ENTRY *schedd_entry_select(SCHEDD_QUEUE *queue) {
    SCHEDD_ENTRY *entry = queue->todo.prev;
    if (entry == nullptr)
        return nullptr;
    schedd_list_unlink<SCHEDD_ENTRY, LINK>(queue->todo, entry);
    queue->todo_refcount--;
    schedd_list_prepend<SCHEDD_ENTRY, LINK>(queue->busy, entry);
    queue->busy_refcount++;
    schedd_queue_cache_hint(queue);
    return entry;
}

void schedd_entry_unselect(SCHEDD_ENTRY *entry) {
    SCHEDD_QUEUE *queue = entry->queue;
    schedd_list_unlink<SCHEDD_ENTRY, LINK>(queue->busy, entry);
    queue->busy_refcount--;
    schedd_list_prepend<SCHEDD_ENTRY, LINK>(queue->todo, entry);
    queue->todo_refcount++;
}

void schedd_entry_move_todo(SCHEDD_QUEUE *dst_queue, SCHEDD_ENTRY *entry) {
    const char *myname = "schedd_entry_move_todo";
    if (entry->stream != nullptr)
        msg_panic("%s: queue %s entry is busy", myname, entry->queue->name);
    if (SCHEDD_QUEUE_THROTTLED(dst_queue))
        msg_panic("%s: destination queue %s is throttled", myname, dst_queue->name);
    if (SCHEDD_TRANSPORT_THROTTLED(dst_queue->transport))
        msg_panic("%s: destination transport %s is throttled", myname, dst_queue->transport->name);
    SCHEDD_ENTRY *new_entry = schedd_entry_create(dst_queue, entry->message);
    std::swap(new_entry->rcpt_list, entry->rcpt_list);
    schedd_entry_done(entry, SCHEDD_QUEUE_TODO);
}

void schedd_entry_done(SCHEDD_ENTRY *entry, int which) {
    SCHEDD_QUEUE *queue = entry->queue;
    SCHEDD_MESSAGE *message = entry->message;
    schedd_entry_unlink(entry, which);

    if (which == SCHEDD_QUEUE_BUSY && queue->transport->rate_delay > 0)
        schedd_queue_rate_delay(queue);
    schedd_queue_entry_gone(queue, which);

    --message->refcount;
    refill(message);
    if (message->refcount == 0)
        schedd_active_done(message);
}

// schedd_peer.cpp - a job's entries for one destination queue; a job's
// peers are served round robin within the queues' windows.
#include "msg.h"
#include "schedd_job.h"

// Keeps one peer for each queue name in a job. A new one goes into both the name table and the
// tail of the list, and schedd_peer_free takes it out of both.
SCHEDD_PEER *schedd_peer_obtain(SCHEDD_JOB *job, SCHEDD_QUEUE *queue) {
    if (auto *peer = static_cast<SCHEDD_PEER *>(htable_find(job->peer_byname, queue->name)))
        return peer;
    auto *peer = new SCHEDD_PEER();
    peer->job = job;
    peer->queue = queue;
    htable_enter(job->peer_byname, queue->name, peer);
    schedd_list_append<SCHEDD_PEER, &SCHEDD_PEER::peers>(job->peer_list, peer);
    return peer;
}

void schedd_peer_free(SCHEDD_PEER *peer) {
    const char *myname = "schedd_peer_free";
    if (peer->refcount)
        msg_panic("%s: refcount: %d", myname, peer->refcount);
    if (peer->entry_list.next)
        msg_panic("%s: entry list not empty: %s", myname, peer->queue->name);
    SCHEDD_JOB *job = peer->job;
    schedd_list_unlink<SCHEDD_PEER, &SCHEDD_PEER::peers>(job->peer_list, peer);
    // The null argument leaves the value alone, because the peer is deleted just below.
    htable_delete(job->peer_byname, peer->queue->name, nullptr);
    delete peer;
}

SCHEDD_PEER *schedd_peer_select(SCHEDD_JOB *job) {
    for (SCHEDD_PEER *peer = job->peer_list.next; peer; peer = peer->peers.next) {
        SCHEDD_QUEUE *queue = peer->queue;
        // Skips a queue whose window is full, and a peer with no entries waiting.
        if (queue->busy_refcount >= queue->window || peer->entry_list.next == nullptr)
            continue;
        // Moves the chosen peer to the tail: from A, B, C, choosing A leaves B, C, A, so B is
        // tried first next time.
        schedd_list_unlink<SCHEDD_PEER, &SCHEDD_PEER::peers>(job->peer_list, peer);
        schedd_list_append<SCHEDD_PEER, &SCHEDD_PEER::peers>(job->peer_list, peer);
        // The count shown includes the delivery about to start, which is not yet counted here.
        if (msg_verbose)
            msg_info("schedd_peer_select: %s %s %s (%d of %d)", job->message->queue_id,
                     queue->transport->name, queue->name, queue->busy_refcount + 1, queue->window);
        return peer;
    }
    return nullptr;
}

// schedd_job.cpp - a message's work for one transport (job) and for one
// destination queue within it (peer). Scheduling between jobs comes with
// the delivery protocol; here the objects that assignment fills.
#include "msg.h"
#include "schedd.h"

SCHEDD_JOB *schedd_job_obtain(SCHEDD_MESSAGE *message, SCHEDD_TRANSPORT *transport) {
    for (SCHEDD_JOB *job = message->job_list.next; job; job = job->message_peers.next)
        if (job->transport == transport)
            return job;
    auto *job = new SCHEDD_JOB();
    job->message = message;
    job->transport = transport;
    job->peer_byname = htable_create(0);
    job->rcpt_limit = message->rcpt_limit;
    schedd_list_append<SCHEDD_JOB, &SCHEDD_JOB::message_peers>(message->job_list, job);
    schedd_list_append<SCHEDD_JOB, &SCHEDD_JOB::transport_peers>(transport->job_list, job);
    return job;
}

void schedd_job_free(SCHEDD_JOB *job) {
    if (job->rcpt_count)
        msg_panic("schedd_job_free: non-zero recipient count: %d", job->rcpt_count);
    while (SCHEDD_PEER *peer = job->peer_list.next)
        schedd_peer_free(peer);
    schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::message_peers>(job->message->job_list, job);
    schedd_list_unlink<SCHEDD_JOB, &SCHEDD_JOB::transport_peers>(job->transport->job_list, job);
    htable_free(job->peer_byname, nullptr);
    delete job;
}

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
    if (peer->refcount)
        msg_panic("schedd_peer_free: refcount: %d", peer->refcount);
    SCHEDD_JOB *job = peer->job;
    schedd_list_unlink<SCHEDD_PEER, &SCHEDD_PEER::peers>(job->peer_list, peer);
    htable_delete(job->peer_byname, peer->queue->name, nullptr);
    delete peer;
}

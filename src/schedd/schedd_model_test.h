// schedd_model_test.h - in-memory scheduling objects for the unit tests,
// built as recipient assignment builds them, for messages whose queue
// files do not exist.
#pragma once

#include "mail_queue.h"
#include "mymalloc.h"
#include "schedd_job.h"

inline SCHEDD_QUEUE *schedd_model_queue(SCHEDD_TRANSPORT *t, const char *name) {
    SCHEDD_QUEUE *q = schedd_queue_find(t, name);
    return q ? q : schedd_queue_create(t, name, name);
}

inline SCHEDD_MESSAGE *schedd_model_message(const char *id) {
    SCHEDD_MESSAGE *m = schedd_message_create(MAIL_QUEUE_ACTIVE, id, 0);
    m->sender = mystrdup("sender@example.test");
    return m;
}

// One new entry with one recipient.
inline SCHEDD_ENTRY *schedd_model_entry(SCHEDD_MESSAGE *m, SCHEDD_QUEUE *q, const char *rcpt) {
    SCHEDD_JOB *job = schedd_job_obtain(m, q->transport);
    SCHEDD_PEER *peer = schedd_peer_obtain(job, q);
    SCHEDD_ENTRY *e = schedd_entry_create(peer, m);
    recipient_list_add(&e->rcpt_list, 100 + m->rcpt_count, "", 0, "", rcpt);
    job->rcpt_count++;
    m->rcpt_count++;
    schedd_recipient_count++;
    return e;
}

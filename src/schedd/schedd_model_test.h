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

// Its text fields as a read pass leaves them, so that a delivery request
// can be made of it.
inline SCHEDD_MESSAGE *schedd_model_message(const char *id) {
    SCHEDD_MESSAGE *m = schedd_message_create(MAIL_QUEUE_ACTIVE, id, 0);
    m->sender = mystrdup("sender@example.test");
    char *SCHEDD_MESSAGE::*const texts[] = {
        &SCHEDD_MESSAGE::encoding,    &SCHEDD_MESSAGE::dsn_envid,   &SCHEDD_MESSAGE::client_name,
        &SCHEDD_MESSAGE::client_addr, &SCHEDD_MESSAGE::client_port, &SCHEDD_MESSAGE::client_proto,
        &SCHEDD_MESSAGE::client_helo, &SCHEDD_MESSAGE::sasl_method, &SCHEDD_MESSAGE::sasl_username,
        &SCHEDD_MESSAGE::sasl_sender, &SCHEDD_MESSAGE::log_ident,
    };
    for (auto field : texts)
        m->*field = mystrdup("");
    m->rewrite_context = mystrdup("local");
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

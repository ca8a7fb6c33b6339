// schedd_job.h - jobs and peers, and the delivery entries they hold: how
// schedd chooses what a transport delivers next.
#pragma once

#include "schedd.h"

SCHEDD_ENTRY *schedd_entry_create(SCHEDD_PEER *peer, SCHEDD_MESSAGE *message);
SCHEDD_ENTRY *schedd_entry_select(SCHEDD_PEER *peer);

SCHEDD_JOB *schedd_job_obtain(SCHEDD_MESSAGE *message, SCHEDD_TRANSPORT *transport);
void schedd_job_free(SCHEDD_JOB *job);
void schedd_job_move_limits(SCHEDD_JOB *job);
SCHEDD_ENTRY *schedd_job_entry_select(SCHEDD_TRANSPORT *transport);
void schedd_job_blocker_update(SCHEDD_QUEUE *queue);

SCHEDD_PEER *schedd_peer_obtain(SCHEDD_JOB *job, SCHEDD_QUEUE *queue);
void schedd_peer_free(SCHEDD_PEER *peer);
SCHEDD_PEER *schedd_peer_select(SCHEDD_JOB *job);

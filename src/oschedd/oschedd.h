// oschedd.h - the older queue manager: no jobs, peers or recipient slots;
// within a transport destination queues are served round robin, and
// within a queue entries go out in the order they were made.
#pragma once

#include "schedd.h"

extern int var_schedd_fudge_factor;

// The most recipients one read pass takes (schedd_message_recipient_limit
// scaled by schedd_fudge_factor), and the recipient count in memory below
// which a message with recipients left in its file reads its next batch.
int oschedd_batch_limit(void);
int oschedd_refill_threshold(void);

SCHEDD_QUEUE *schedd_queue_select(SCHEDD_TRANSPORT *transport);

SCHEDD_ENTRY *schedd_entry_create(SCHEDD_QUEUE *queue, SCHEDD_MESSAGE *message);
SCHEDD_ENTRY *schedd_entry_select(SCHEDD_QUEUE *queue);

// master_wakeup.h - the periodic one-byte wake-up "W" to a service.
#pragma once

#include "master_serv.h"

// Sends a wake-up at once and then every wakeup_time seconds; nothing for
// a service without wake-ups or one that waits for its first process.
void master_wakeup_init(MASTER_SERV *serv);

// Stops the wake-ups.
void master_wakeup_cleanup(MASTER_SERV *serv);

// The timer callback (context: the service): one wake-up, unless the
// service is throttled, then the timer is set again.
void master_wakeup_timer_event(int event, void *context);

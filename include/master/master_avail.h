// master_avail.h - when a service's listening descriptors are watched.
//
// The master watches them only while the service is not throttled, has
// no available process and may start another; a client arriving then
// starts one process (master_spawn.h). A service that can come under
// stress and starts its last allowed process is restarted, so that its
// processes exit when idle and new ones run with "stress=yes".
#pragma once

#include "master_serv.h"

struct MASTER_PROC;

// The listen decision: starts or stops watching the listeners as the
// service's counts require; warns (at most once per 1000 seconds) when a
// service that can come under stress is held at its process limit.
void master_avail_listen(MASTER_SERV *serv);

// Marks the process available / busy and decides again. Marking it as it
// already is, is a panic.
void master_avail_more(MASTER_SERV *serv, MASTER_PROC *proc);
void master_avail_less(MASTER_SERV *serv, MASTER_PROC *proc);

// Ends and reaps the service's processes and stops watching its
// listeners.
void master_avail_cleanup(MASTER_SERV *serv);

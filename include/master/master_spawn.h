// master_spawn.h - a service's processes: starting them, reaping them,
// ending them, and throttling a service whose processes fail at start-up.
//
// Every running child of every service is a MASTER_PROC in
// master_child_table, keyed by the bytes of its process id; the master
// owns the entries. A new process counts as available until it reports
// busy (master_status.h).
#pragma once

#include "binhash.h"
#include "master_serv.h"

typedef int MASTER_PID;

struct MASTER_PROC {
    MASTER_PID pid;
    unsigned gen;      // the generation number the process was started with
    int avail;         // MASTER_STATUS_AVAILABLE or MASTER_STATUS_BUSY, as last reported
    MASTER_SERV *serv; // the service the process belongs to
    int use_count;     // units of work completed (busy to available)
};

// All children of all services; null until the first process start.
extern BINHASH *master_child_table;

// Starts one process of the service (at most one per client arrival):
// descriptors 3 and 4 the message-flow pipe, 5 the service's status
// channel, 6 on its listeners, GENERATION in the environment. A failed
// fork warns and throttles the service. Starting a process beyond the
// limit, with processes available, or while throttled is a panic.
void master_spawn(MASTER_SERV *serv);

// Reaps every child that has exited, with warnings for those that failed
// and a throttle for a service whose process failed before any work.
void master_reap_child(void);

// Sends SIGTERM to every process of the service and reaps them; one that
// is still there after 5 seconds gets SIGKILL. Children of other services
// that exit meanwhile are reaped as usual.
void master_delete_children(MASTER_SERV *serv);

// Stops the service from listening for throttle_delay seconds (nothing if
// it is throttled already) / lifts that early (nothing if it is not).
void master_throttle(MASTER_SERV *serv);
void master_unthrottle(MASTER_SERV *serv);

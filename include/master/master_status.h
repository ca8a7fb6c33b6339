// master_status.h - a service's status channel, over which its processes
// report busy and available.
//
// Element 0 of status_fd is the master's end (blocking, watched for
// reading), element 1 the end the service's processes inherit. Both are
// close-on-exec.
#pragma once

#include "master_serv.h"

// Creates the channel; fatal when no pipe can be made, a panic when the
// service has one already.
void master_status_init(MASTER_SERV *serv);

// Stops watching and closes both ends; a panic when the service has none.
// Processes on the old channel see end of file on their end.
void master_status_cleanup(MASTER_SERV *serv);

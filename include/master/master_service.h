// master_service.h - starting, stopping and restarting one service.
#pragma once

#include "master_serv.h"

// Opens the endpoints, creates the status channel and starts wake-ups.
void master_start_service(MASTER_SERV *serv);

// Stops wake-ups, closes the status channel, ends the service's processes
// and closes the endpoints.
void master_stop_service(MASTER_SERV *serv);

// Replaces the status channel and restarts the wake-ups (at once, unless
// conditional); endpoints and processes stay. reload_flag is set for a
// restart by a reload.
void master_restart_service(MASTER_SERV *serv, int reload_flag);

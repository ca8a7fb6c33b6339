// master_service.cpp - starting, stopping and restarting one service.
//
// Process supervision (the listen decision, terminating and reaping a
// service's processes) hooks in at the marked places.
#include "master_service.h"

#include "master_listen.h"
#include "master_status.h"
#include "master_wakeup.h"

void master_start_service(MASTER_SERV *serv) {
    master_listen_init(serv);
    // Supervision: the listen decision.
    master_status_init(serv);
    master_wakeup_init(serv);
}

void master_stop_service(MASTER_SERV *serv) {
    master_wakeup_cleanup(serv);
    master_status_cleanup(serv);
    // Supervision: end and reap the processes, stop watching the endpoints.
    master_listen_cleanup(serv);
}

void master_restart_service(MASTER_SERV *serv, int reload_flag) {
    master_wakeup_cleanup(serv);
    master_status_cleanup(serv);
    master_status_init(serv);
    master_wakeup_init(serv);
    if (reload_flag) {
        // Supervision: the listen decision.
    }
}

// master_service.cpp - starting, stopping and restarting one service.
#include "master_service.h"

#include "master_avail.h"
#include "master_listen.h"
#include "master_status.h"
#include "master_wakeup.h"

// Brings one service up and takes it down in the reverse order. Endpoints come first because
// master_wakeup_init() may send a wake-up through them at once.
void master_start_service(MASTER_SERV *serv) {
    master_listen_init(serv);
    master_avail_listen(serv);
    master_status_init(serv);
    master_wakeup_init(serv);
}

void master_stop_service(MASTER_SERV *serv) {
    master_wakeup_cleanup(serv);
    master_status_cleanup(serv);
    master_avail_cleanup(serv);
    master_listen_cleanup(serv);
}

// The listening sockets stay open, so waiting clients keep their place in the queue.
void master_restart_service(MASTER_SERV *serv, int reload_flag) {
    master_wakeup_cleanup(serv);
    master_status_cleanup(serv);
    master_status_init(serv);
    master_wakeup_init(serv);
    if (reload_flag)
        master_avail_listen(serv);
}

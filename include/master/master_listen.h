// master_listen.h - a service's listening endpoints.
//
// Endpoints are non-blocking and close-on-exec; unix, pass and fifo
// endpoints are made by the mail owner, inet endpoints by the super-user.
// Failing to make one is fatal.
#pragma once

#include "master_serv.h"

// Opens the endpoints into serv->listen_fd, with a backlog of the larger
// of max_proc and default_process_limit.
void master_listen_init(MASTER_SERV *serv);

// Closes them; each slot becomes -1.
void master_listen_cleanup(MASTER_SERV *serv);

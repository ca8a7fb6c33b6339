// master_status.cpp - a service's status channel.
#include "master_status.h"

#include "events.h"
#include "fd_mode.h"
#include "msg.h"
#include "sane_socketpair.h"

#include <unistd.h>

void master_status_init(MASTER_SERV *serv) {
    const char *myname = "master_status_init";

    if (serv->status_fd[0] >= 0 || serv->status_fd[1] >= 0)
        msg_panic("%s: status events already enabled", myname);
    if (msg_verbose)
        msg_info("%s: %s", myname, serv->name);
    if (duplex_pipe(serv->status_fd) < 0)
        msg_fatal("pipe: %m");
    non_blocking(serv->status_fd[0], BLOCKING);
    close_on_exec(serv->status_fd[0], CLOSE_ON_EXEC);
    close_on_exec(serv->status_fd[1], CLOSE_ON_EXEC);
    // Supervision: watch status_fd[0] for the processes' notices.
}

void master_status_cleanup(MASTER_SERV *serv) {
    const char *myname = "master_status_cleanup";

    if (serv->status_fd[0] < 0 || serv->status_fd[1] < 0)
        msg_panic("%s: status events not enabled", myname);
    if (msg_verbose)
        msg_info("%s: %s", myname, serv->name);
    event_disable_readwrite(serv->status_fd[0]);
    if (close(serv->status_fd[0]) != 0)
        msg_warn("%s: close status descriptor (read side): %m", myname);
    if (close(serv->status_fd[1]) != 0)
        msg_warn("%s: close status descriptor (write side): %m", myname);
    serv->status_fd[0] = serv->status_fd[1] = -1;
}

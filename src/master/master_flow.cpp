// master_flow.cpp - the message-flow pipe. The master never reads or
// writes it; the non-blocking mode belongs to the shared open pipe, so
// every service process sees it non-blocking.
#include "master_flow.h"

#include "fd_mode.h"
#include "msg.h"

#include <unistd.h>

int master_flow_pipe[2] = {-1, -1};

void master_flow_init(void) {
    const char *myname = "master_flow_init";

    if (pipe(master_flow_pipe) < 0)
        msg_fatal("%s: pipe: %m", myname);
    for (int fd : master_flow_pipe) {
        non_blocking(fd, NON_BLOCKING);
        close_on_exec(fd, CLOSE_ON_EXEC);
    }
}

// master_proto.cpp - a service process's status notice to the master.
#include "master_proto.h"

#include "msg.h"

#include <unistd.h>

int master_notify(int pid, unsigned generation, int status) {
    const char *myname = "master_notify";
    MASTER_STATUS stat = {.pid = pid, .gen = generation, .avail = status};

    // One write: a notice split in two could interleave with a sibling's.
    if (write(MASTER_STATUS_FD, &stat, sizeof(stat)) != sizeof(stat)) {
        if (msg_verbose)
            msg_info("%s: status %d: %m", myname, status);
        return -1;
    }
    if (msg_verbose)
        msg_info("%s: status %d", myname, status);
    return 0;
}

// inet_trigger.cpp - wake up a service over TCP.
#include "connect.h"
#include "msg.h"
#include "trigger.h"
#include "trigger_private.h"

// Returns 0 once the connection is made, whatever becomes of the data, as trigger_send() reports
// nothing back here. Only a failed connection gives -1.
int inet_trigger(const char *addr, const char *buf, ssize_t len, int timeout) {
    const char *myname = "inet_trigger";

    if (msg_verbose > 1)
        msg_info("%s: service %s", myname, addr);
    int fd = inet_connect(addr, BLOCKING, timeout);
    if (fd < 0) {
        if (msg_verbose)
            msg_info("%s: connect to %s: %m", myname, addr);
        return -1;
    }
    trigger_send(myname, fd, addr, buf, len, timeout);
    return 0;
}

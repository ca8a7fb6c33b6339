// trigger_private.h - what stream and TCP triggers share.
#pragma once

#include <sys/types.h>

// Writes the request and a NUL byte to the connection fd, then leaves it
// to the event loop, which closes it when the server closes its end or
// when timeout + 100 seconds have passed (timeout > 0). myname and
// service are for messages.
void trigger_send(const char *myname, int fd, const char *service, const char *buf, ssize_t len,
                  int timeout);

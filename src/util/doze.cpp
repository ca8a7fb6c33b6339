// doze.cpp - pauses with microsecond resolution.
#include "doze.h"

#include "msg.h"
#include "myrand.h"

#include <cerrno>
#include <cstdlib>
#include <sys/select.h>

void doze(unsigned usecs) {
    struct timeval tv;

    tv.tv_sec = usecs / 1000000;
    tv.tv_usec = usecs % 1000000;
    // select() leaves the time not slept in tv, so a restart resumes.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0) {
        if (errno != EINTR)
            msg_fatal("doze: select: %m");
    }
}

void rand_sleep(unsigned delay, unsigned variation) {
    const char *myname = "rand_sleep";

    if (delay == 0)
        msg_panic("%s: bad delay %d", myname, static_cast<int>(delay));
    if (variation > delay)
        msg_panic("%s: bad variation %d", myname, static_cast<int>(variation));
    double spread = static_cast<double>(variation) * myrand() / RAND_MAX;
    doze(static_cast<unsigned>(delay - variation / 2 + spread));
}

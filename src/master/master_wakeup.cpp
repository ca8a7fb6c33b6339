// master_wakeup.cpp - periodic wake-ups through a service's own endpoint.
#include "master_wakeup.h"

#include "events.h"
#include "mail_params.h"
#include "msg.h"
#include "set_eugid.h"
#include "set_ugid.h"
#include "trigger.h"

#include <unistd.h>

namespace {

// A wake-up must not hold up the master for long.
constexpr int wakeup_timeout_sec = 1;

// The triggers are told a length of 1, so the terminating null is not sent.
const char wakeup_request[] = "W";

int send_wakeup(MASTER_SERV *serv) {
    const char *myname = "master_wakeup_timer_event";
    int status = -1;

    switch (serv->type) {
    case MASTER_ENDPOINT_UNIX:
        status = stream_trigger(serv->name, wakeup_request, 1, wakeup_timeout_sec);
        break;
    case MASTER_ENDPOINT_PASS:
        status = pass_trigger(serv->name, wakeup_request, 1, wakeup_timeout_sec);
        break;
    case MASTER_ENDPOINT_INET:
        status = inet_trigger(serv->name, wakeup_request, 1, wakeup_timeout_sec);
        break;
    case MASTER_ENDPOINT_FIFO:
        // Only the owner may open a FIFO of a service that is not public.
        set_eugid(var_owner_uid, var_owner_gid);
        status = fifo_trigger(serv->name, wakeup_request, 1, wakeup_timeout_sec);
        // The real ids were not switched, so they name the identity that the master returns to.
        set_ugid(getuid(), getgid());
        break;
    default:
        msg_panic("%s: unknown service type: %d", myname, serv->type);
    }
    return status;
}

} // namespace

// Sends one wake-up and arms the timer for the next. With a wakeup_time of 300 the service is
// woken now and again about 300 seconds later.
void master_wakeup_timer_event(int, void *context) {
    const char *myname = "master_wakeup_timer_event";
    auto *serv = static_cast<MASTER_SERV *>(context);

    // Returning without a new request ends the series when the service has no wake-up time.
    if (serv->wakeup_time == 0)
        return;
    // A throttled service is not woken, but the timer is armed all the same, so the wake-ups
    // resume by themselves after the release.
    if ((serv->flags & MASTER_SERV_THROTTLED) == 0) {
        if (msg_verbose)
            msg_info("%s: service %s", myname, serv->name);
        if (send_wakeup(serv) < 0)
            msg_warn("%s: service %s(%s): %m", myname, serv->ext_name, serv->name);
    }
    event_request_timer(master_wakeup_timer_event, context, serv->wakeup_time);
}

void master_wakeup_init(MASTER_SERV *serv) {
    const char *myname = "master_wakeup_init";

    // While the conditional flag is set nothing starts; master_spawn() clears it with the first
    // process and calls this again.
    if (serv->wakeup_time == 0 || (serv->flags & MASTER_SERV_COND_WAKEUP))
        return;
    if (msg_verbose)
        msg_info("%s: service %s time %d", myname, serv->name, serv->wakeup_time);
    // Calling the timer function directly makes the first wake-up immediate instead of one
    // interval late.
    master_wakeup_timer_event(0, serv);
}

void master_wakeup_cleanup(MASTER_SERV *serv) {
    if (msg_verbose)
        msg_info("%s: service %s", "master_wakeup_cleanup", serv->name);
    // The timer is identified by function and context, so serv must be the pointer it was armed
    // with.
    event_cancel_timer(master_wakeup_timer_event, serv);
}

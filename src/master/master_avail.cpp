// master_avail.cpp - when a service's listening descriptors are watched.
//
// While a process is idle it takes the next client itself, so the master
// does not watch the listeners then and never wakes for a connection that
// an idle process will accept.
#include "master_avail.h"

#include "events.h"
#include "master_proto.h"
#include "master_service.h"
#include "master_spawn.h"
#include "msg.h"

#include <ctime>

namespace {

// The limit warning and a stress period both last this long.
constexpr time_t master_stress_period_sec = 1000;

bool master_may_stress(const MASTER_SERV *serv) {
    return serv->stress_param_val != nullptr;
}

bool master_at_limit(const MASTER_SERV *serv) {
    return serv->max_proc > 0 && serv->total_proc >= serv->max_proc;
}

// A client is waiting on one of the listeners and no process is idle.
void master_avail_event(int event, void *context) {
    auto *serv = static_cast<MASTER_SERV *>(context);

    if (event == 0)
        msg_panic("master_avail_event: null event");

    // The process about to start brings the service to its limit: from
    // now on new processes run under stress, and the current ones are
    // told (by a new status channel) to exit once idle.
    if (master_may_stress(serv) && serv->max_proc > 0 && serv->total_proc + 1 >= serv->max_proc) {
        time_t now = time(nullptr);
        if (serv->stress_expire_time < now)
            master_restart_service(serv, 0);
        serv->stress_expire_time = now + master_stress_period_sec;
    }
    master_spawn(serv);
}

void master_warn_limit(MASTER_SERV *serv) {
    time_t now = time(nullptr);

    if (serv->busy_warn_time >= now - master_stress_period_sec)
        return;
    serv->busy_warn_time = now;
    msg_warn("service \"%s\" (%s) has reached its process limit \"%d\": "
             "new clients may experience noticeable delays",
             serv->ext_name, serv->name, serv->max_proc);
    msg_warn("to avoid this condition, increase the process count in master.cf "
             "or reduce the service time per client");
}

} // namespace

void master_avail_listen(MASTER_SERV *serv) {
    const char *myname = "master_avail_listen";
    bool throttled = (serv->flags & MASTER_SERV_THROTTLED) != 0;

    if (msg_verbose)
        msg_info("%s: %s avail %d total %d max %d", myname, serv->name, serv->avail_proc,
                 serv->total_proc, serv->max_proc);
    bool listen = !throttled && serv->avail_proc == 0 && !master_at_limit(serv);
    if (!throttled && serv->avail_proc == 0 && master_at_limit(serv) && master_may_stress(serv))
        master_warn_limit(serv);

    if (listen && (serv->flags & MASTER_SERV_LISTENING) == 0) {
        if (msg_verbose)
            msg_info("%s: enable events %s", myname, serv->name);
        for (int n = 0; n < serv->listen_fd_count; n++)
            event_enable_read(serv->listen_fd[n], master_avail_event, serv);
        serv->flags |= MASTER_SERV_LISTENING;
    } else if (!listen && (serv->flags & MASTER_SERV_LISTENING) != 0) {
        if (msg_verbose)
            msg_info("%s: disable events %s", myname, serv->name);
        for (int n = 0; n < serv->listen_fd_count; n++)
            event_disable_readwrite(serv->listen_fd[n]);
        serv->flags &= ~MASTER_SERV_LISTENING;
    }
}

void master_avail_more(MASTER_SERV *serv, MASTER_PROC *proc) {
    const char *myname = "master_avail_more";

    if (msg_verbose)
        msg_info("%s: pid %d (%s)", myname, proc->pid, serv->name);
    if (proc->avail == MASTER_STATUS_AVAILABLE)
        msg_panic("%s: process already available", myname);
    serv->avail_proc++;
    proc->avail = MASTER_STATUS_AVAILABLE;
    master_avail_listen(serv);
}

void master_avail_less(MASTER_SERV *serv, MASTER_PROC *proc) {
    const char *myname = "master_avail_less";

    if (msg_verbose)
        msg_info("%s: pid %d (%s)", myname, proc->pid, serv->name);
    if (proc->avail != MASTER_STATUS_AVAILABLE)
        msg_panic("%s: process not available", myname);
    serv->avail_proc--;
    proc->avail = MASTER_STATUS_BUSY;
    master_avail_listen(serv);
}

void master_avail_cleanup(MASTER_SERV *serv) {
    master_delete_children(serv);
    for (int n = 0; n < serv->listen_fd_count; n++)
        event_disable_readwrite(serv->listen_fd[n]);
    serv->flags &= ~MASTER_SERV_LISTENING;
}

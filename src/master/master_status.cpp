// master_status.cpp - a service's status channel.
#include "master_status.h"

#include "events.h"
#include "fd_mode.h"
#include "master_avail.h"
#include "master_proto.h"
#include "master_spawn.h"
#include "msg.h"
#include "sane_socketpair.h"

#include <climits>
#include <unistd.h>

namespace {

// One notice from a process of the service.
void master_status_event(int event, void *context) {
    const char *myname = "master_status_event";
    auto *serv = static_cast<MASTER_SERV *>(context);
    // Zeroed so that after a short read the fields that did not arrive print as 0.
    MASTER_STATUS stat = {};

    // Event 0 brings no data. The descriptor is in blocking mode, so a read here could stall the
    // master.
    if (event == 0)
        return;
    ssize_t got = read(serv->status_fd[0], &stat, sizeof(stat));
    if (got < 0) {
        msg_warn("%s: read: %m", myname);
        return;
    }
    // The master holds the other end too.
    if (got == 0)
        msg_panic("%s: read EOF status", myname);
    // Notices have a fixed size. A short one is dropped whole, and the process keeps the state
    // last recorded for it.
    if (got != sizeof(stat)) {
        msg_warn("service %s(%s): child (pid %d) sent partial status update (%d bytes)",
                 serv->ext_name, serv->name, stat.pid, static_cast<int>(got));
        return;
    }
    if (msg_verbose)
        msg_info("%s: pid %d gen %u avail %d", myname, stat.pid, stat.gen, stat.avail);

    // The table was filled with keys of type MASTER_PID, and the lookup compares raw bytes, so the
    // id is copied into that type first.
    MASTER_PID pid = stat.pid;
    auto *proc = static_cast<MASTER_PROC *>(binhash_find(master_child_table, &pid, sizeof(pid)));
    // A process can send a notice and exit, and be reaped before the notice is read. That is
    // normal and logged just in verbose mode.
    if (proc == nullptr) {
        if (msg_verbose)
            msg_info("%s: process id not found: %d", myname, stat.pid);
        return;
    }
    // Not the process that the master started under this id.
    if (proc->gen != stat.gen) {
        msg_info("ignoring status update from child pid %d generation %u", pid, stat.gen);
        return;
    }
    if (proc->serv != serv)
        msg_panic("%s: pointer corruption: %p != %p", myname, static_cast<void *>(proc->serv),
                  static_cast<void *>(serv));
    // A repeated notice changes nothing, so it neither counts as a use nor shifts the service's
    // availability twice.
    if (stat.avail == proc->avail)
        return;
    switch (stat.avail) {
    case MASTER_STATUS_AVAILABLE:
        // Counts returns from busy to available. Once above 0, a bad exit no longer passes for a
        // failed start in master_reap_one(). The count stops at INT_MAX, as overflow could make it
        // 0 or negative.
        if (proc->use_count < INT_MAX)
            proc->use_count++;
        master_avail_more(serv, proc);
        break;
    case MASTER_STATUS_BUSY:
        master_avail_less(serv, proc);
        break;
    default:
        msg_warn("%s: ignoring unknown status: %d allegedly from pid: %d", myname, stat.avail,
                 stat.pid);
        break;
    }
}

} // namespace

void master_status_init(MASTER_SERV *serv) {
    const char *myname = "master_status_init";

    // Both ends must be -1 here, so a cleanup has to come between two calls; otherwise the old
    // pair would leak.
    if (serv->status_fd[0] >= 0 || serv->status_fd[1] >= 0)
        msg_panic("%s: status events already enabled", myname);
    if (msg_verbose)
        msg_info("%s: %s", myname, serv->name);
    if (duplex_pipe(serv->status_fd) < 0)
        msg_fatal("pipe: %m");
    non_blocking(serv->status_fd[0], BLOCKING);
    // The child's copy of the write end is moved with dup2(), which drops this flag, so that one
    // stays open across exec.
    close_on_exec(serv->status_fd[0], CLOSE_ON_EXEC);
    close_on_exec(serv->status_fd[1], CLOSE_ON_EXEC);
    event_enable_read(serv->status_fd[0], master_status_event, serv);
}

void master_status_cleanup(MASTER_SERV *serv) {
    const char *myname = "master_status_cleanup";

    if (serv->status_fd[0] < 0 || serv->status_fd[1] < 0)
        msg_panic("%s: status events not enabled", myname);
    if (msg_verbose)
        msg_info("%s: %s", myname, serv->name);
    // The event loop must forget the descriptor before it is closed, because its number can be
    // reused at once.
    event_disable_readwrite(serv->status_fd[0]);
    if (close(serv->status_fd[0]) != 0)
        msg_warn("%s: close status descriptor (read side): %m", myname);
    if (close(serv->status_fd[1]) != 0)
        msg_warn("%s: close status descriptor (write side): %m", myname);
    // This is the state that master_status_init() requires before it runs again.
    serv->status_fd[0] = serv->status_fd[1] = -1;
}

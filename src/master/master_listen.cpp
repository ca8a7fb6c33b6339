// master_listen.cpp - a service's listening endpoints.
#include "master_listen.h"

#include "fd_mode.h"
#include "inet_addr_list.h"
#include "listen.h"
#include "mail_params.h"
#include "master_vars.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "set_eugid.h"
#include "set_ugid.h"
#include "stringops.h"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Local endpoints belong to the mail owner, whose services serve them.
template <typename Open> int open_as_owner(Open open) {
    // The real ids stay the master's, which is why getuid() and getgid() below still name the
    // identity to return to once the endpoint is open.
    set_eugid(var_owner_uid, var_owner_gid);
    int fd = open();
    set_ugid(getuid(), getgid());
    return fd;
}

// Any family other than AF_INET6 gets the IPv4 size, so the address list must hold no third kind.
socklen_t sockaddr_len(const struct sockaddr *sa) {
    return sa->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

} // namespace

void master_listen_init(MASTER_SERV *serv) {
    const char *myname = "master_listen_init";
    // The larger limit sizes the queue: with max_proc 1 and var_proc_limit 100 the backlog is 100.
    // A max_proc of 0, which master_spawn() takes as no limit, also falls back to var_proc_limit.
    int backlog = std::max(serv->max_proc, var_proc_limit);

    switch (serv->type) {
    case MASTER_ENDPOINT_UNIX:
    case MASTER_ENDPOINT_PASS:
        serv->listen_fd[0] =
            open_as_owner([&] { return stream_listen(serv->name, backlog, NON_BLOCKING); });
        // The flag keeps the listener out of other services' programs. The service's own process
        // receives a dup2() copy, which does not carry the flag.
        close_on_exec(serv->listen_fd[0], CLOSE_ON_EXEC);
        break;
    case MASTER_ENDPOINT_FIFO:
        serv->listen_fd[0] =
            open_as_owner([&] { return fifo_listen(serv->name, 0622, NON_BLOCKING); });
        close_on_exec(serv->listen_fd[0], CLOSE_ON_EXEC);
        break;
    case MASTER_ENDPOINT_INET:
        // Slot n of listen_fd belongs to address n of the list, so listen_fd_count must not exceed
        // the number of addresses.
        for (int n = 0; n < serv->listen_fd_count; n++) {
            const struct sockaddr *sa =
                reinterpret_cast<struct sockaddr *>(MASTER_INET_ADDRLIST(serv)->addrs + n);
            MAI_HOSTADDR_STR hostaddr;
            if (int err = sockaddr_to_hostaddr(sa, sockaddr_len(sa), &hostaddr, nullptr, 0))
                msg_fatal("sockaddr_to_hostaddr: %s", MAI_STRERROR(err));
            char *end_point =
                concatenate(hostaddr.buf, ":", MASTER_INET_PORT(serv), (char *)nullptr);
            serv->listen_fd[n] = inet_listen(end_point, backlog, NON_BLOCKING);
            close_on_exec(serv->listen_fd[n], CLOSE_ON_EXEC);
            myfree(end_point);
        }
        break;
    default:
        msg_panic("%s: unknown service type: %d", myname, serv->type);
    }
}

void master_listen_cleanup(MASTER_SERV *serv) {
    const char *myname = "master_listen_cleanup";

    for (int n = 0; n < serv->listen_fd_count; n++) {
        if (serv->listen_fd[n] < 0)
            continue;
        if (close(serv->listen_fd[n]) < 0)
            msg_warn("%s: close listener socket %d: %m", myname, serv->listen_fd[n]);
        // The slot is given up even when close() failed, and -1 makes a second cleanup skip it.
        serv->listen_fd[n] = -1;
    }
}

// inet_listen.cpp - listen on and accept from a TCP port.
#include "connect.h"
#include "host_port.h"
#include "inet_family_private.h"
#include "inet_proto.h"
#include "listen.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Numeric address and port of res for log messages; a failed conversion is fatal, so both buffers
// are filled on return.
void printable_address(const struct addrinfo *res, MAI_HOSTADDR_STR *hostaddr,
                       MAI_SERVPORT_STR *portnum) {
    if (int aierr = sockaddr_to_hostaddr(res->ai_addr, res->ai_addrlen, hostaddr, portnum, 0))
        msg_fatal("sockaddr_to_hostaddr: %s", MAI_STRERROR(aierr));
}

int inet_listen_sock(const struct addrinfo *res, int backlog, int block_mode) {
    int on = 1;
    int sock = socket(res->ai_family, res->ai_socktype, res->ai_protocol);

    if (sock < 0)
        msg_fatal("socket: %m");
    // Keeps the IPv6 socket from taking IPv4 traffic as well, which would collide with an IPv4
    // socket on the same port. It has to be set before bind().
    if (res->ai_family == AF_INET6 &&
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) < 0)
        msg_fatal("setsockopt(IPV6_V6ONLY): %m");
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        msg_fatal("setsockopt(SO_REUSEADDR): %m");
    if (bind(sock, res->ai_addr, res->ai_addrlen) < 0) {
        MAI_HOSTADDR_STR hostaddr;
        MAI_SERVPORT_STR portnum;
        printable_address(res, &hostaddr, &portnum);
        msg_fatal("bind %s port %s: %m", hostaddr.buf, portnum.buf);
    }
    non_blocking(sock, block_mode);
    // Done before listen(), so that the handshakes of incoming connections already use this size.
    if (inet_windowsize > 0)
        set_inet_windowsize(sock, inet_windowsize);
    if (listen(sock, backlog) < 0)
        msg_fatal("listen: %m");
    return sock;
}

} // namespace

// Returns one listening socket, for the first address whose family is enabled. Errors end the
// process here, so the caller has no failure value to check.
int inet_listen(const char *addr, int backlog, int block_mode) {
    char *buf = mystrdup(addr);
    const char *host;
    const char *port;
    const char *parse_err;
    struct addrinfo *res0;

    // The default host is empty here, where inet_connect() uses localhost: a server without a host
    // listens on the wildcard address.
    if ((parse_err = host_port(buf, &host, "", &port, nullptr)) != nullptr)
        msg_fatal("%s: %s", addr, parse_err);
    if (*host == 0)
        host = nullptr; // every local address
    if (int aierr = hostname_to_sockaddr_pf(host, PF_UNSPEC, port, SOCK_STREAM, &res0))
        msg_fatal("%s: %s", addr, MAI_STRERROR(aierr));
    const INET_PROTO_INFO *proto_info = inet_proto_info();
    const struct addrinfo *res;
    // The search stops at the first match. Later addresses get no socket, and a failing bind()
    // does not move on to them.
    for (res = res0; res != nullptr; res = res->ai_next) {
        if (inet_family_in_use(proto_info, res->ai_family))
            break;
        msg_info("skipping address family %d for %s", res->ai_family, addr);
    }
    if (res == nullptr)
        msg_fatal("%s: host found but no usable address", addr);
    if (msg_verbose) {
        MAI_HOSTADDR_STR hostaddr;
        MAI_SERVPORT_STR portnum;
        printable_address(res, &hostaddr, &portnum);
        msg_info("trying... [%s]:%s", hostaddr.buf, portnum.buf);
    }
    int sock = inet_listen_sock(res, backlog, block_mode);
    freeaddrinfo(res0);
    myfree(buf);
    return sock;
}

// The peer address is received into a local buffer, large enough for either family, and dropped;
// the caller gets only the result of sane_accept().
int inet_accept(int fd) {
    struct sockaddr_storage ss;
    socklen_t ss_len = sizeof(ss);

    return sane_accept(fd, reinterpret_cast<struct sockaddr *>(&ss), &ss_len);
}

// inet_connect.cpp - connect to a TCP server by host and port.
#include "connect.h"
#include "connect_private.h"
#include "host_port.h"
#include "inet_family_private.h"
#include "inet_proto.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"

#include <cerrno>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Makes a single attempt for one resolved address. The result is a socket, or -1 with the reason
// in errno.
int inet_connect_one(const struct addrinfo *res, int block_mode, int timeout) {
    int sock = connect_new_socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (sock < 0)
        return -1;
    // The window size has to be set before connecting, because TCP agrees on window scaling during
    // the handshake.
    if (inet_windowsize > 0)
        set_inet_windowsize(sock, inet_windowsize);
    return connect_socket(sock, res->ai_addr, res->ai_addrlen, block_mode, timeout);
}

} // namespace

// Tries the addresses of the enabled families in resolver order and returns the first socket that
// connects. When all attempts fail the result is -1 with the errno of the last one; a malformed
// address or a permanent lookup failure ends the process.
int inet_connect(const char *addr, int block_mode, int timeout) {
    char *buf = mystrdup(addr);
    const char *host;
    const char *port;
    const char *parse_err;
    struct addrinfo *res0;

    if ((parse_err = host_port(buf, &host, "localhost", &port, nullptr)) != nullptr)
        msg_fatal("%s: %s", addr, parse_err);
    if (int aierr = hostname_to_sockaddr_pf(host, PF_UNSPEC, port, SOCK_STREAM, &res0)) {
        // A resolver that cannot answer now is a temporary condition for
        // the caller to retry, not a configuration error.
        if (aierr == EAI_AGAIN) {
            msg_warn("host/service %s/%s not found: %s", host, port, MAI_STRERROR(aierr));
            myfree(buf);
            // Set last, because logging and freeing may change errno.
            errno = EAGAIN;
            return -1;
        }
        msg_fatal("host/service %s/%s not found: %s", host, port, MAI_STRERROR(aierr));
    }
    const INET_PROTO_INFO *proto_info = inet_proto_info();
    int sock = -1;
    // Tells "no address of an enabled family", which is fatal below, from "every attempt failed",
    // which the caller gets as -1.
    int tried = 0;
    int saved_errno = 0;
    for (const struct addrinfo *res = res0; res != nullptr; res = res->ai_next) {
        if (!inet_family_in_use(proto_info, res->ai_family)) {
            msg_info("skipping address family %d for host %s", res->ai_family, host);
            continue;
        }
        tried++;
        if (msg_verbose) {
            MAI_HOSTADDR_STR hostaddr;
            if (int aierr =
                    sockaddr_to_hostaddr(res->ai_addr, res->ai_addrlen, &hostaddr, nullptr, 0))
                msg_fatal("sockaddr_to_hostaddr: %s", MAI_STRERROR(aierr));
            msg_info("trying... [%s]", hostaddr.buf);
        }
        if ((sock = inet_connect_one(res, block_mode, timeout)) >= 0)
            break;
        // Kept aside because the logging and cleanup before the return may overwrite errno.
        saved_errno = errno;
        if (msg_verbose)
            msg_info("%m");
    }
    freeaddrinfo(res0);
    if (tried == 0)
        msg_fatal("host not found: %s", addr);
    myfree(buf);
    if (sock < 0)
        errno = saved_errno;
    return sock;
}

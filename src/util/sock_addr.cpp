// sock_addr.cpp - compare and classify IPv4 and IPv6 socket addresses.
#include "sock_addr.h"

#include "msg.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

const struct sockaddr_in *as_in(const struct sockaddr *sa) {
    return reinterpret_cast<const struct sockaddr_in *>(sa);
}

const struct sockaddr_in6 *as_in6(const struct sockaddr *sa) {
    return reinterpret_cast<const struct sockaddr_in6 *>(sa);
}

int compare_numbers(unsigned long a, unsigned long b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

// Only the sign of the result has meaning. Ports play no part.
int sock_addr_cmp_addr(const struct sockaddr *sa, const struct sockaddr *sb) {
    if (sa->sa_family != sb->sa_family)
        return sa->sa_family - sb->sa_family;
    if (sa->sa_family == AF_INET)
        return compare_numbers(ntohl(as_in(sa)->sin_addr.s_addr),
                               ntohl(as_in(sb)->sin_addr.s_addr));
    // These bytes are in network order, so memcmp() already gives the numeric order.
    if (sa->sa_family == AF_INET6)
        return memcmp(&as_in6(sa)->sin6_addr, &as_in6(sb)->sin6_addr,
                      sizeof(as_in6(sa)->sin6_addr));
    msg_panic("sock_addr_cmp_addr: unsupported address family %d", sa->sa_family);
}

int sock_addr_cmp_port(const struct sockaddr *sa, const struct sockaddr *sb) {
    if (sa->sa_family != sb->sa_family)
        return sa->sa_family - sb->sa_family;
    if (sa->sa_family == AF_INET)
        return compare_numbers(ntohs(as_in(sa)->sin_port), ntohs(as_in(sb)->sin_port));
    if (sa->sa_family == AF_INET6)
        return compare_numbers(ntohs(as_in6(sa)->sin6_port), ntohs(as_in6(sb)->sin6_port));
    msg_panic("sock_addr_cmp_port: unsupported address family %d", sa->sa_family);
}

int sock_addr_in_loopback(const struct sockaddr *sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(as_in(sa)->sin_addr.s_addr) & 0xff000000) == 0x7f000000;
    if (sa->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&as_in6(sa)->sin6_addr);
    msg_panic("sock_addr_in_loopback: unsupported address family %d", sa->sa_family);
}

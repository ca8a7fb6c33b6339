// dns_rr_addr.cpp - between address records, printable addresses and socket
// addresses.
#include "dns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

const char *dns_rr_to_pa(DNS_RR *rr, MAI_HOSTADDR_STR *hostaddr) {
    int family;
    size_t addr_len;
    if (rr->type == T_A) {
        family = AF_INET;
        addr_len = sizeof(in_addr);
    } else if (rr->type == T_AAAA) {
        family = AF_INET6;
        addr_len = sizeof(in6_addr);
    } else {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    // A record made by hand may be short: never read past its data.
    if (rr->data_len != addr_len) {
        errno = EINVAL;
        return nullptr;
    }
    return inet_ntop(family, rr->data, hostaddr->buf, sizeof(hostaddr->buf));
}

DNS_RR *dns_sa_to_rr(const char *hostname, unsigned pref, const struct sockaddr *sa) {
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
        return dns_rr_create(hostname, hostname, T_A, C_IN, 0, pref,
                             reinterpret_cast<const char *>(&sin->sin_addr), sizeof(sin->sin_addr));
    }
    if (sa->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        return dns_rr_create(hostname, hostname, T_AAAA, C_IN, 0, pref,
                             reinterpret_cast<const char *>(&sin6->sin6_addr),
                             sizeof(sin6->sin6_addr));
    }
    errno = EAFNOSUPPORT;
    return nullptr;
}

namespace {

// Copies the record's address into addr, inside the socket address local of
// local_len bytes, and that to the caller's sa; -1 with errno when the data
// length or the caller's room is wrong.
int copy_out(DNS_RR *rr, void *addr, size_t addr_len, const void *local, socklen_t local_len,
             struct sockaddr *sa, socklen_t *sa_len) {
    if (rr->data_len != addr_len) {
        errno = EINVAL;
        return -1;
    }
    if (*sa_len < local_len) {
        errno = ENOSPC;
        return -1;
    }
    memcpy(addr, rr->data, addr_len);
    memcpy(sa, local, local_len);
    *sa_len = local_len;
    return 0;
}

} // namespace

int dns_rr_to_sa(DNS_RR *rr, unsigned port, struct sockaddr *sa, socklen_t *sa_len) {
    if (rr->type == T_A) {
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = static_cast<in_port_t>(port);
        return copy_out(rr, &sin.sin_addr, sizeof(sin.sin_addr), &sin, sizeof(sin), sa, sa_len);
    }
    if (rr->type == T_AAAA) {
        sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = static_cast<in_port_t>(port);
        return copy_out(rr, &sin6.sin6_addr, sizeof(sin6.sin6_addr), &sin6, sizeof(sin6), sa,
                        sa_len);
    }
    errno = EAFNOSUPPORT;
    return -1;
}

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

// Checks the record's data length and the caller's room for an address of
// this family; -1 with errno when either is wrong.
int check_room(DNS_RR *rr, size_t addr_len, socklen_t room, socklen_t sa_size) {
    if (rr->data_len != addr_len) {
        errno = EINVAL;
        return -1;
    }
    if (room < sa_size) {
        errno = ENOSPC;
        return -1;
    }
    return 0;
}

} // namespace

int dns_rr_to_sa(DNS_RR *rr, unsigned port, struct sockaddr *sa, socklen_t *sa_len) {
    if (rr->type == T_A) {
        if (check_room(rr, sizeof(in_addr), *sa_len, sizeof(sockaddr_in)) < 0)
            return -1;
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = static_cast<in_port_t>(port);
        memcpy(&sin.sin_addr, rr->data, sizeof(sin.sin_addr));
        memcpy(sa, &sin, sizeof(sin));
        *sa_len = sizeof(sin);
        return 0;
    }
    if (rr->type == T_AAAA) {
        if (check_room(rr, sizeof(in6_addr), *sa_len, sizeof(sockaddr_in6)) < 0)
            return -1;
        struct sockaddr_in6 sin6;
        memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = static_cast<in_port_t>(port);
        memcpy(&sin6.sin6_addr, rr->data, sizeof(sin6.sin6_addr));
        memcpy(sa, &sin6, sizeof(sin6));
        *sa_len = sizeof(sin6);
        return 0;
    }
    errno = EAFNOSUPPORT;
    return -1;
}

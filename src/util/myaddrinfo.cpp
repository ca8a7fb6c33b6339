// myaddrinfo.cpp - name and address conversion with fixed buffers and hints.
#include "myaddrinfo.h"

#include "inet_proto.h"
#include "msg.h"
#include "valid_hostname.h"

#include <cstdarg>
#include <cstdio>

namespace {

// A null host becomes AI_PASSIVE, which yields the wildcard address for binding. On success the
// caller owns the list and releases it with freeaddrinfo().
int resolve(const char *host, int family, int flags, const char *service, int socktype,
            struct addrinfo **result) {
    struct addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = service != nullptr ? socktype : SOCK_STREAM;
    hints.ai_flags = flags | (host == nullptr ? AI_PASSIVE : 0);
    return getaddrinfo(host, service, &hints, result);
}

} // namespace

int hostname_to_sockaddr_pf(const char *hostname, int pf, const char *service, int socktype,
                            struct addrinfo **result) {
    // Only an unspecified family follows the protocol setting; an explicit one is passed on as it
    // is.
    if (pf == PF_UNSPEC)
        pf = static_cast<int>(inet_proto_info()->ai_family);
    return resolve(hostname, pf, 0, service, socktype, result);
}

int hostaddr_to_sockaddr(const char *hostaddr, const char *service, int socktype,
                         struct addrinfo **result) {
    // AI_NUMERICHOST makes getaddrinfo() refuse a host name instead of looking it up.
    return resolve(hostaddr, static_cast<int>(inet_proto_info()->ai_family), AI_NUMERICHOST,
                   service, socktype, result);
}

int sockaddr_to_hostaddr(const struct sockaddr *sa, socklen_t salen, MAI_HOSTADDR_STR *hostaddr,
                         MAI_SERVPORT_STR *portnum, int) {
    // Convert into a buffer with room for a scope suffix, which may not
    // fit the caller's buffer; what is left after removing it always does.
    char host[NI_MAXHOST];
    int err = getnameinfo(sa, salen, hostaddr ? host : nullptr, hostaddr ? sizeof(host) : 0,
                          portnum ? portnum->buf : nullptr, portnum ? sizeof(portnum->buf) : 0,
                          NI_NUMERICHOST | NI_NUMERICSERV);
    // Without hostaddr the local buffer was never filled, so it must not be read below.
    if (err != 0 || hostaddr == nullptr)
        return err;
    if (sa->sa_family == AF_INET6)
        if (char *cp = strchr(host, '%'); cp != nullptr)
            *cp = 0;
    // Tested after the suffix is cut and before strcpy(), which has no bound of its own. Using >=
    // keeps room for the terminator.
    if (strlen(host) >= sizeof(hostaddr->buf))
        return EAI_OVERFLOW;
    strcpy(hostaddr->buf, host);
    return 0;
}

// Returns 0 or an EAI code. A refused name stays in the caller's buffer, so go by the result, not
// the text.
int sockaddr_to_hostname(const struct sockaddr *sa, socklen_t salen, MAI_HOSTNAME_STR *hostname,
                         MAI_SERVNAME_STR *service, int socktype) {
    // NI_NAMEREQD turns an address without a name into an error instead of numeric text. NI_DGRAM
    // selects the datagram service name where it differs from the stream one.
    int err = getnameinfo(sa, salen, hostname ? hostname->buf : nullptr,
                          hostname ? sizeof(hostname->buf) : 0, service ? service->buf : nullptr,
                          service ? sizeof(service->buf) : 0,
                          NI_NAMEREQD | (socktype == SOCK_DGRAM ? NI_DGRAM : 0));
    if (err != 0 || hostname == nullptr)
        return err;
    // A reverse mapping that returns an address could impersonate one.
    if (valid_hostaddr(hostname->buf, DONT_GRIPE)) {
        msg_warn("numeric hostname: %s", hostname->buf);
        return EAI_NONAME;
    }
    if (!valid_hostname(hostname->buf, DO_GRIPE))
        return EAI_NONAME;
    return 0;
}

void myaddrinfo_control(int name, ...) {
    va_list ap;

    va_start(ap, name);
    // No request is known: 0 ends the list at once, and any other first value panics.
    for (; name != 0; name = va_arg(ap, int))
        msg_panic("%s: bad name %d", "myaddrinfo_control", name);
    va_end(ap);
}

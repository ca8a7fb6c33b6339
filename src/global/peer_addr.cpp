// peer_addr - the client identity pieces that the network servers share.
#include "peer_addr.h"

#include "inet_proto.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "sock_addr.h"
#include "vstring.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

// Walks a zero-terminated list of one-byte family numbers, so an empty list gives false for any
// family.
bool peer_addr_family_enabled(int family) {
    for (const unsigned char *fp = inet_proto_info()->sa_family_list; *fp; fp++)
        if (*fp == family)
            return true;
    return false;
}

// Returns only if the family is enabled; otherwise the process ends with a message that shows the
// current setting.
void peer_addr_check_family(int family) {
    if (!peer_addr_family_enabled(family))
        msg_fatal("cannot handle socket type %s with \"%s = %s\"",
                  family == AF_INET6  ? "AF_INET6"
                  : family == AF_INET ? "AF_INET"
                                      : "other",
                  "inet_protocols", var_inet_protocols);
}

bool peer_addr_is_v4_mapped(const struct sockaddr *sa) {
    if (sa->sa_family != AF_INET6)
        return false;
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
    return IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && peer_addr_family_enabled(AF_INET);
}

// Turns the binary address, its length and its text into IPv4 together. On entry ss must hold an
// IPv6 address and addr its printable form, because the new binary address is made from the text.
void peer_addr_unmap_v4(const char *myname, struct sockaddr_storage *ss, socklen_t *len,
                        MAI_HOSTADDR_STR *addr) {
    const char *v4 = strrchr(addr->buf, ':');
    struct sockaddr_in sin = {};

    v4 = v4 ? v4 + 1 : addr->buf;
    if (msg_verbose > 1)
        msg_info("%s: rewriting V4-mapped address \"%s\" to \"%s\"", myname, addr->buf, v4);
    sin.sin_family = AF_INET;
    // Read before ss is cleared below, and copied as is because both structures keep the port in
    // network byte order.
    sin.sin_port = reinterpret_cast<struct sockaddr_in6 *>(ss)->sin6_port;
    // inet_pton() returns 0 for malformed text without setting errno, hence the fixed EINVAL in
    // the message.
    if (inet_pton(AF_INET, v4, &sin.sin_addr) != 1)
        msg_fatal("%s: cannot convert %s from string to binary: %s", myname, v4, strerror(EINVAL));
    // The IPv4 structure is shorter than the IPv6 one, so without clearing, bytes of the old
    // address would remain behind it.
    memset(ss, 0, sizeof(*ss));
    memcpy(ss, &sin, sizeof(sin));
    *len = sizeof(sin);
    // v4 points into the same buffer, so the ranges can overlap and memcpy() would not do. The
    // extra byte is the terminator.
    memmove(addr->buf, v4, strlen(v4) + 1);
}

// The result is a new string that the caller releases with myfree().
char *peer_addr_rfc_form(int family, const char *addr) {
    VSTRING *rfc = vstring_alloc(50);

    vstring_sprintf(rfc, "%s%s", family == AF_INET6 ? "IPv6:" : "", addr);
    return vstring_export(rfc);
}

char *peer_addr_namaddr(const char *name, const char *addr, const char *port) {
    VSTRING *namaddr = vstring_alloc(100);

    vstring_sprintf(namaddr, "%s[%s]", name, addr);
    if (port)
        vstring_sprintf_append(namaddr, ":%s", port);
    return vstring_export(namaddr);
}

// Looks name up again and searches the result for the client's address. A failed lookup returns
// its own error code, which keeps it apart from a lookup that worked but did not list the address.
int peer_addr_confirm(const char *name, const char *addr, const struct sockaddr *sa, int family) {
    struct addrinfo *res0;
    struct addrinfo *res;
    int err;

    if ((err = hostname_to_sockaddr_pf(name, family, nullptr, 0, &res0)) != 0) {
        msg_warn("hostname %s does not resolve to address %s: %s", name, addr, MAI_STRERROR(err));
        return err;
    }
    for (res = res0; res; res = res->ai_next) {
        if (!peer_addr_family_enabled(res->ai_family)) {
            msg_info("skipping address family %d for host %s", res->ai_family, name);
            continue;
        }
        if (sock_addr_cmp_addr(res->ai_addr, sa) == 0)
            break;
    }
    freeaddrinfo(res0);
    // A null res means the loop reached the end without a match. Only the pointer's value is
    // tested here, as the list it pointed into is already freed.
    if (res == nullptr) {
        msg_warn("hostname %s does not resolve to address %s", name, addr);
        return PEER_ADDR_FORGED;
    }
    return PEER_ADDR_CONFIRMED;
}

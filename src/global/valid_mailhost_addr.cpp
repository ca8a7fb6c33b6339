// valid_mailhost_addr.cpp - numeric addresses in mail addresses.
#include "valid_mailhost_addr.h"

#include "msg.h"
#include "mymalloc.h"
#include "scoped.h"
#include "stringops.h"
#include "valid_hostname.h"

#include <cstring>
#include <strings.h>

namespace {

// Validates numeric hosts as written in mail addresses. valid_mailhost_literal takes off the
// brackets and passes the inside to valid_mailhost_addr, which chooses the IPv6 or the IPv4 check
// by the prefix.
constexpr const char ipv6_prefix[] = "IPv6:";
constexpr size_t ipv6_prefix_len = sizeof(ipv6_prefix) - 1;

// Longer insides than this cannot be an address (an IPv6 address with an
// IPv4 tail and the prefix fits).
constexpr size_t max_literal_inside = 45;

} // namespace

const char *valid_mailhost_addr(const char *addr, int gripe) {
    // The result points into addr behind the prefix, which is matched without regard to case:
    // "ipv6:::1" gives "::1". A bare "::1" goes to the IPv4 check.
    if (strncasecmp(addr, ipv6_prefix, ipv6_prefix_len) == 0) {
        const char *bare = addr + ipv6_prefix_len;
        return valid_ipv6_hostaddr(bare, gripe) ? bare : nullptr;
    }
    return valid_ipv4_hostaddr(addr, gripe) ? addr : nullptr;
}

int valid_mailhost_literal(const char *addr, int gripe) {
    constexpr const char *myname = "valid_mailhost_literal";

    if (*addr != '[') {
        if (gripe)
            msg_warn("%s: '[' expected at start: %.100s", myname, addr);
        return 0;
    }
    const char *close = strchr(addr, ']');
    if (close == nullptr) {
        if (gripe)
            msg_warn("%s: ']' expected at end: %.100s", myname, addr);
        return 0;
    }
    if (close[1] != 0) {
        if (gripe)
            msg_warn("%s: unexpected text after ']': %.100s", myname, addr);
        return 0;
    }
    size_t len = close - addr - 1;
    if (len > max_literal_inside) {
        if (gripe)
            msg_warn("%s: too much text: %.100s", myname, addr);
        return 0;
    }
    // The checks take a terminated string, hence a copy without the ']'.
    std::unique_ptr<char, free_with<myfree>> inside(mystrndup(addr + 1, len));
    return valid_mailhost_addr(inside.get(), gripe) != nullptr;
}

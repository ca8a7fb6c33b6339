// host_port.cpp - split "host:port", "[host]:port" and "[IPv6:addr]:port".
#include "host_port.h"

#include "stringops.h"
#include "valid_hostname.h"

#include <cstring>

// Splits buf in place and returns null on success, else an error text. *host and *port end up
// pointing into buf or at the defaults, so buf must outlive their use.
const char *host_port(char *buf, const char **host, const char *def_host, const char **port,
                      const char *def_service) {
    if (*buf == '[') {
        char *cp = buf + 1;
        bool ipv6_prefix = fix_strncasecmp(cp, "IPv6:", 5) == 0;
        if (ipv6_prefix)
            cp += 5;
        *host = cp;
        if ((cp = strchr(cp, ']')) == nullptr)
            return "missing \"]\"";
        *cp++ = 0;
        if (*cp == 0)
            *port = def_service;
        else if (*cp == ':')
            *port = cp[1] != 0 ? cp + 1 : def_service;
        else
            return "garbage after \"]\"";
        if (ipv6_prefix && !valid_ipv6_hostaddr(*host, DONT_GRIPE))
            return "malformed IPv6 address";
    } else if (char *cp = split_at_right(buf, ':'); cp != nullptr) {
        *host = *buf != 0 ? buf : def_host;
        *port = *cp != 0 ? cp : def_service;
    } else {
        *host = def_host != nullptr ? def_host : *buf != 0 ? buf : nullptr;
        *port = def_service != nullptr ? def_service : *buf != 0 ? buf : nullptr;
    }
    if (*host == nullptr)
        return "missing host information";
    if (*port == nullptr)
        return "missing service information";
    // Comparing pointers, not text, lets a default through unchecked. An unbracketed "2001:db8::1"
    // fails here, because its last colon was taken as the port separator.
    if (*host != def_host && !valid_hostname(*host, DONT_GRIPE) &&
        !valid_hostaddr(*host, DONT_GRIPE))
        return "valid hostname or network address required";
    // A port that starts with a digit must be all digits, so "25x" fails; a name such as "smtp" is
    // not looked up here.
    if (*port != def_service && ascii_isdigit(static_cast<unsigned char>(**port)) && !alldig(*port))
        return "garbage after numerical service";
    return nullptr;
}

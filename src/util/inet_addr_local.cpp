// inet_addr_local.cpp - the addresses and netmasks of the network interfaces.
//
// The interface list comes from getifaddrs(), which reports every address
// of every interface together with its netmask.
#include "inet_addr_local.h"

#include "msg.h"

#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Address bytes of an AF_INET or AF_INET6 socket address.
const void *address_bytes(const struct sockaddr *sa, size_t *len) {
    if (sa->sa_family == AF_INET6) {
        *len = sizeof(in6_addr);
        return &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
    }
    *len = sizeof(in_addr);
    return &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr;
}

bool is_unspecified(const struct sockaddr *sa) {
    size_t len;
    const unsigned char *bytes = static_cast<const unsigned char *>(address_bytes(sa, &len));
    for (size_t i = 0; i < len; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The netmask as a socket address of the interface's family: some
// kernels leave the family of the reported netmask unset.
struct sockaddr_storage netmask_of(int family, const struct sockaddr *netmask) {
    struct sockaddr_storage mask = {};
    if (family == AF_INET6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&mask);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, &reinterpret_cast<const struct sockaddr_in6 *>(netmask)->sin6_addr,
               sizeof(sin6->sin6_addr));
    } else {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&mask);
        sin->sin_family = AF_INET;
        sin->sin_addr = reinterpret_cast<const struct sockaddr_in *>(netmask)->sin_addr;
    }
    return mask;
}

int local_addresses_of_family(INET_ADDR_LIST *addr_list, INET_ADDR_LIST *mask_list, int family) {
    // A kernel without IPv6 refuses the socket: no IPv6 addresses then.
    int sock = socket(family, SOCK_DGRAM, 0);
    if (sock < 0) {
        if (family == AF_INET)
            msg_fatal("%s: socket: %m", "inet_addr_local[socket]");
        if (msg_verbose)
            msg_warn("%s: socket: %m", "inet_addr_local[socket]");
        return 0;
    }
    close(sock);

    struct ifaddrs *ifap;
    if (getifaddrs(&ifap) < 0)
        msg_fatal("%s: getifaddrs: %m", "inet_addr_local[getifaddrs]");
    int count = 0;
    for (struct ifaddrs *ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family ||
            is_unspecified(ifa->ifa_addr))
            continue;
        // Check before appending, so that the lists never get out of step.
        if (mask_list != nullptr && ifa->ifa_netmask == nullptr)
            msg_fatal("%s: no netmask for interface %s", "inet_addr_local[getifaddrs]",
                      ifa->ifa_name);
        inet_addr_list_append(addr_list, ifa->ifa_addr);
        if (mask_list != nullptr) {
            struct sockaddr_storage mask = netmask_of(family, ifa->ifa_netmask);
            inet_addr_list_append(mask_list, reinterpret_cast<struct sockaddr *>(&mask));
        }
        count++;
    }
    freeifaddrs(ifap);
    return count;
}

} // namespace

int inet_addr_local(INET_ADDR_LIST *addr_list, INET_ADDR_LIST *mask_list,
                    const unsigned *addr_family_list) {
    const char *myname = "inet_addr_local";
    int initial_count = addr_list->used;

    for (const unsigned *fp = addr_family_list; *fp != 0; fp++) {
        int family = static_cast<int>(*fp);
        if (family != AF_INET && family != AF_INET6)
            msg_panic("%s: unknown address family %d", myname, family);
        int count = local_addresses_of_family(addr_list, mask_list, family);
        if (msg_verbose)
            msg_info("%s: configured %d %s addresses", myname, count,
                     family == AF_INET ? "IPv4" : "IPv6");
    }
    return addr_list->used - initial_count;
}

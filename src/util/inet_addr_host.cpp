// inet_addr_host.cpp - append the addresses of a host name to a list.
#include "inet_addr_host.h"

#include "inet_family_private.h"
#include "inet_proto.h"
#include "msg.h"
#include "myaddrinfo.h"

#include <cstring>
#include <string>
#include <unistd.h>

int inet_addr_host(INET_ADDR_LIST *addr_list, const char *hostname) {
    const char *myname = "inet_addr_host";
    int initial_count = addr_list->used;
    const char *service = nullptr;
    std::string host = hostname;
    size_t len = host.size();

    if (len == 0) {
        service = "1"; // a service is needed to ask for the wildcard addresses
    } else if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
        host = host.substr(1, len - 2);
    }
    struct addrinfo *res0;
    if (hostname_to_sockaddr_pf(len == 0 ? nullptr : host.c_str(), PF_UNSPEC, service, SOCK_STREAM,
                                &res0) != 0)
        return 0;
    const INET_PROTO_INFO *proto_info = inet_proto_info();
    for (struct addrinfo *res = res0; res != nullptr; res = res->ai_next) {
        if (!inet_family_in_use(proto_info, res->ai_family)) {
            msg_info("%s: skipping address family %d for host \"%s\"", myname, res->ai_family,
                     hostname);
            continue;
        }
        // The resolver may return addresses that this kernel cannot use.
        int sock = socket(res->ai_family, SOCK_STREAM, 0);
        if (sock < 0) {
            msg_warn("%s: skipping address family %d: %m", myname, res->ai_family);
            continue;
        }
        if (close(sock) != 0)
            msg_warn("%s: close socket: %m", myname);
        inet_addr_list_append(addr_list, res->ai_addr);
    }
    freeaddrinfo(res0);
    return addr_list->used - initial_count;
}

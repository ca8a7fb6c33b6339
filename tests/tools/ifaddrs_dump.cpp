// ifaddrs_dump - prints the interface addresses and netmasks that
// inet_addr_local() finds for every address family in use, one
// "address netmask" pair a line, for the system tests.
//
// usage: ifaddrs_dump [-v]
// Logging goes to standard error.
#include "inet_addr_local.h"
#include "inet_proto.h"
#include "msg.h"
#include "msg_vstream.h"
#include "myaddrinfo.h"

#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *printable(const struct sockaddr_storage &ss, MAI_HOSTADDR_STR *buf) {
    const auto *sa = reinterpret_cast<const struct sockaddr *>(&ss);
    socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (int err = sockaddr_to_hostaddr(sa, len, buf, nullptr, 0); err != 0)
        msg_fatal("sockaddr_to_hostaddr: %s", MAI_STRERROR(err));
    return buf->buf;
}

} // namespace

int main(int argc, char **argv) {
    msg_vstream_init("ifaddrs_dump", VSTREAM_ERR);
    for (int ch; (ch = getopt(argc, argv, "v")) != -1;) {
        if (ch != 'v')
            msg_fatal("usage: %s [-v]", argv[0]);
        msg_verbose++;
    }
    const INET_PROTO_INFO *proto_info = inet_proto_init("inet_protocols", "all");
    INET_ADDR_LIST addrs, masks;
    inet_addr_list_init(&addrs);
    inet_addr_list_init(&masks);
    inet_addr_local(&addrs, &masks, proto_info->ai_family_list);
    for (int i = 0; i < addrs.used; i++) {
        MAI_HOSTADDR_STR addr, mask;
        printf("%s %s\n", printable(addrs.addrs[i], &addr), printable(masks.addrs[i], &mask));
    }
    inet_addr_list_free(&addrs);
    inet_addr_list_free(&masks);
    return fflush(stdout) == 0 ? 0 : 1;
}

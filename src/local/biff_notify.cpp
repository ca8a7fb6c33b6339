// biff_notify.cpp - the best-effort new-mail notice to the local biff
// service.
#include "local.h"
#include "msg.h"

#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Sends the text as one UDP datagram to the biff service on localhost. Address and socket are set
// up at the first call and kept in statics: sock is -2 before any attempt, -1 after a failed one,
// and otherwise the open socket. Failures are logged and not returned.
void biff_notify(const char *text, ssize_t len) {
    static struct sockaddr_in sin;
    static int sock = -2;

    if (sock == -2) {
        // Set before the lookups so that each early return leaves setup marked as failed, and
        // later calls return without trying or logging again.
        sock = -1;
        struct servent *sp = getservbyname("biff", "udp");
        if (sp == nullptr) {
            msg_warn("service not found: biff/udp");
            return;
        }
        struct hostent *hp = gethostbyname("localhost");
        if (hp == nullptr) {
            msg_warn("host not found: localhost");
            return;
        }
        // The length test keeps the copy below inside sin_addr.
        if (hp->h_addrtype != AF_INET || hp->h_length > (int)sizeof(sin.sin_addr)) {
            msg_warn("localhost: address of an unexpected kind or size");
            return;
        }
        sin.sin_family = AF_INET;
        // s_port is already in network byte order, so it is not converted.
        sin.sin_port = (in_port_t)sp->s_port;
        memcpy(&sin.sin_addr, hp->h_addr_list[0], (size_t)hp->h_length);
        if ((sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0) {
            msg_warn("socket: %m");
            return;
        }
    }
    if (sock < 0)
        return;
    if (sendto(sock, text, (size_t)len, 0, (struct sockaddr *)&sin, sizeof(sin)) != len)
        msg_warn("biff_notify: %m");
}

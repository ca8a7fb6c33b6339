// unix_connect.cpp - connect to a UNIX-domain stream socket.
#include "connect.h"
#include "connect_private.h"

#include <sys/socket.h>
#include <sys/un.h>

int unix_connect(const char *path, int block_mode, int timeout) {
    struct sockaddr_un sun;

    unix_sockaddr(&sun, path);
    int sock = connect_new_socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    // The length given is that of the whole sockaddr_un, not just the path in use. The result of
    // connect_socket() goes back unchanged, failures included.
    return connect_socket(sock, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun), block_mode,
                          timeout);
}

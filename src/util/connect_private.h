// connect_private.h - what the connect and listen functions share.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

// Fills sun with the UNIX-domain address of path; a path too long for
// the address is fatal.
void unix_sockaddr(struct sockaddr_un *sun, const char *path);

// Connects the new socket sock to addr in the caller's blocking mode:
// within timeout seconds when above 0, else at once (a non-blocking
// connection may then still be in progress). Returns sock, or closes it
// and returns -1 with the errno of the attempt.
int connect_socket(int sock, struct sockaddr *addr, socklen_t addr_len, int block_mode,
                   int timeout);

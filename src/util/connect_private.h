// connect_private.h - what the connect and listen functions share.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

// Fills sun with the UNIX-domain address of path; a path too long for
// the address is fatal.
void unix_sockaddr(struct sockaddr_un *sun, const char *path);

// A new stream socket of the family, created non-blocking, as
// connect_socket() wants it; -1 with errno on failure.
int connect_new_socket(int family, int type, int protocol);

// Puts a socket made by connect_new_socket() (non-blocking, no other
// status flag) in the caller's blocking mode: one call at most, where
// non_blocking() needs two.
void connect_set_mode(int sock, int block_mode);

// Connects the blocking local stream socket sock to addr, waiting in the
// kernel for room in a full backlog for at most timeout seconds (-1 with
// ETIMEDOUT then); a server that goes away meanwhile refuses at once. The
// wait is a send time-out on the socket, lifted again before the return.
int connect_unix_wait(int sock, struct sockaddr *addr, socklen_t addr_len, int timeout);

// Connects the new socket sock (from connect_new_socket()) to addr in
// the caller's blocking mode:
// within timeout seconds when above 0, else at once (a non-blocking
// connection may then still be in progress). Returns sock, or closes it
// and returns -1 with the errno of the attempt.
int connect_socket(int sock, struct sockaddr *addr, socklen_t addr_len, int block_mode,
                   int timeout);

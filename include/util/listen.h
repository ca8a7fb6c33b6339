// listen.h - listening endpoints and accepting connections.
//
// Listen functions run at start-up: every failure is fatal. Accept
// functions return a descriptor that the caller closes, or -1 with errno,
// where EAGAIN means nothing to accept right now.
#pragma once

#include "fd_mode.h"

#include <sys/socket.h>
#include <sys/types.h>

// A listening TCP socket for "host:port" (an empty host: all local
// addresses), with the given backlog and blocking mode.
int inet_listen(const char *addr, int backlog, int block_mode);

// The next connection on a listening TCP socket.
int inet_accept(int fd);

// A listening local stream endpoint at path, with permissions 0622 (any
// process may connect, only the owner serves it); an earlier file at path
// is replaced.
int stream_listen(const char *path, int backlog, int block_mode);

// The next client connection on a local stream endpoint.
int stream_accept(int fd);

// The read end of a freshly created FIFO at path with the given
// permissions (an earlier file at path is replaced), opened so that the
// listener never sees end of input when a writer closes; stale data is
// discarded.
int fifo_listen(const char *path, mode_t permissions, int block_mode);

// accept(), with transient failures (the client went away, the network is
// down, an interruption) reported as EAGAIN, and keep-alive enabled on
// IPv4 and IPv6 connections when addr is given.
int sane_accept(int sock, struct sockaddr *addr, socklen_t *addr_len);

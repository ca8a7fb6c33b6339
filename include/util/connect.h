// connect.h - open connections: TCP by host and port, UNIX-domain stream
// sockets by path, and the local stream and descriptor-passing endpoints
// of internal services.
//
// Every connect function takes (address, blocking mode, time-out in
// seconds) and returns a connected descriptor that the caller closes, or
// -1 with errno. An absent or refusing peer never ends the process.
#pragma once

#include "fd_mode.h"

#include <sys/socket.h>

// TCP window size applied to new TCP sockets when positive; 0 keeps the
// system default.
extern int inet_windowsize;

// "host:port" ("[host]:port", or ":port" and "port" for the loopback
// host). With timeout > 0 the connection is made within that many
// seconds. An address syntax error, or an unknown host or service, is
// fatal (configuration error); a temporary resolver failure gives -1 with
// EAGAIN. A non-blocking connection without time-out may still be in
// progress when returned.
int inet_connect(const char *addr, int block_mode, int timeout);

// A UNIX-domain stream socket connected to path; a path longer than 107
// characters is fatal.
int unix_connect(const char *path, int block_mode, int timeout);

// The client end of a new connection to the local stream endpoint at
// path; -1 at once when no server listens. When the server's backlog is
// full, a blocking call waits for room at most timeout seconds (10 when
// timeout is 0 or less); a non-blocking call fails with EAGAIN.
int stream_connect(const char *path, int block_mode, int timeout);

// A connection to the descriptor-passing endpoint at path, over which
// stream_send_fd() hands open descriptors to the service; as
// stream_connect().
int stream_pass_connect(const char *path, int block_mode, int timeout);

// Connects the non-blocking socket sock within timeout seconds (above 0,
// else a panic): 0, or -1 with errno (ETIMEDOUT when the time ran out).
int timed_connect(int sock, struct sockaddr *addr, socklen_t addr_len, int timeout);

// connect(), with TCP keep-alive enabled first on IPv4 sockets.
int sane_connect(int sock, struct sockaddr *addr, socklen_t addr_len);

// Sets the send and receive buffer sizes of sock (windowsize above 0, else
// a panic); failures are warnings.
void set_inet_windowsize(int sock, int windowsize);

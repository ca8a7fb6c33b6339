// auto_clnt.h - a connection to a request/reply server, opened on demand
// and closed when it has been idle or open for too long.
//
// The server is named by a transport and an endpoint joined by a colon:
// "inet:host:port" (TCP), "local:path" (a local stream endpoint) or
// "unix:path" (a UNIX-domain socket). The connection is made at the first
// access and again after it was closed: by the idle timer, by the
// lifetime timer, when the server closes it or sends anything while the
// client is idle, or by auto_clnt_recover(). Those timers and the read
// callback live in the event loop, so a long-running process must run the
// loop for idle connections to be closed.
#pragma once

#include "vstream.h"

// A connect function of the connect module: (endpoint, blocking mode,
// time-out in seconds) to a descriptor, or -1 and errno.
typedef int (*AUTO_CLNT_CONNECT_FN)(const char *endpoint, int block_mode, int timeout);

struct AUTO_CLNT {
    VSTREAM *vstream;             // the open connection; null while disconnected
    char *endpoint;               // the service name after its first colon (owned)
    int timeout;                  // seconds: connect time-out and per-call I/O time-out
    int max_idle;                 // seconds without access before closing; <= 0: no limit
    int max_ttl;                  // seconds after connecting before closing; <= 0: no limit
    AUTO_CLNT_CONNECT_FN connect; // chosen by the transport
};

// A new client, not yet connected. A service name without colon, with an
// empty transport or endpoint, or with a transport other than inet, local
// or unix is fatal (configuration error). Free with auto_clnt_free().
AUTO_CLNT *auto_clnt_create(const char *service, int timeout, int max_idle, int max_ttl);

// The connected stream, connecting first when needed (and otherwise
// restarting the idle timer); null, with a warning and errno, when the
// connection cannot be made. The stream belongs to the client: callers
// never close it.
VSTREAM *auto_clnt_access(AUTO_CLNT *client);

// Closes the connection, if any, after an error, so that the next access
// reconnects.
void auto_clnt_recover(AUTO_CLNT *client);

// The endpoint part of the service name; valid while the client lives.
const char *auto_clnt_name(AUTO_CLNT *client);

// Closes the connection, if any, and frees the client.
void auto_clnt_free(AUTO_CLNT *client);

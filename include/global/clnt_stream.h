// clnt_stream.h - one reusable connection to a local service of the mail
// system, for long-running processes.
//
// The connection is opened at the first access, kept open between
// requests and closed by the event loop when it has been idle for
// `timeout` seconds, when it has been open for `ttl` seconds, or when the
// service closes it or sends something unasked; the next access opens it
// again. Nothing here retries a request: each client has its own retry
// rule and calls clnt_stream_recover() after a failed request.
#pragma once

struct VSTREAM;
struct CLNT_STREAM;

// A closed connection to the endpoint service_class/service (copies of
// both names are kept). Nothing is connected yet. Free it with
// clnt_stream_free().
CLNT_STREAM *clnt_stream_create(const char *service_class, const char *service, int timeout,
                                int ttl);

// Closes an open connection and frees the structure.
void clnt_stream_free(CLNT_STREAM *clnt_stream);

// The open stream, owned by clnt_stream: opened when closed, and opened
// again when the service went away or left input unread since the last
// request. Never null: opening waits for the service, or ends the
// process when it does not come (mail_connect_wait()).
VSTREAM *clnt_stream_access(CLNT_STREAM *clnt_stream);

// Closes the connection if it is open, so that the next access opens a
// fresh one.
void clnt_stream_recover(CLNT_STREAM *clnt_stream);

// The service name given at creation; valid while clnt_stream lives.
const char *clnt_stream_service(CLNT_STREAM *clnt_stream);

// xsasl_dovecot.h - the "dovecot" SASL server type: a client of a Dovecot
// authentication server on the endpoint path ("inet:host:port", or a
// UNIX-domain socket path, optionally "unix:path").
#pragma once

#include "xsasl.h"

// A new implementation; it connects at the first mechanism query.
XSASL_SERVER_IMPL *xsasl_dovecot_server_init(const char *server_type, const char *path);

// One line from the authentication server while request_id is pending:
// XSASL_AUTH_MORE (data: the base64 challenge), XSASL_AUTH_DONE or
// XSASL_AUTH_FAIL (data: the reason, unprintable bytes as "?"), or 0 for
// a line that decides nothing (another request's, or another kind).
// OUT: *has_user tells whether a decision named a user, in user
// (unprintable bytes as "?"). line is modified.
int xsasl_dovecot_parse_reply(char *line, unsigned request_id, VSTRING *data, VSTRING *user,
                              int *has_user);

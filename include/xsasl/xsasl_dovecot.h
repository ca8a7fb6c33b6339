// xsasl_dovecot.h - the "dovecot" SASL server type: a client of a Dovecot
// authentication server on the endpoint path ("inet:host:port", or a
// UNIX-domain socket path, optionally "unix:path").
#pragma once

#include "xsasl.h"

// A new implementation; it connects at the first mechanism query.
XSASL_SERVER_IMPL *xsasl_dovecot_server_init(const char *server_type, const char *path);

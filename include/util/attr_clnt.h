// attr_clnt.h - one request/reply exchange of attribute lists with a
// server, over an AUTO_CLNT connection, with a single retry.
//
// Requests and replies use the plain attribute form unless
// attr_clnt_control() selects another encoding.
#pragma once

#include "attr.h"
#include "auto_clnt.h"
#include "check_arg.h"

#include <cstdarg>

// The writer and reader of an encoding, in variable-argument-list form
// (attr_vprint_plain and attr_vscan_plain, or attr_vprint0 and attr_vscan0).
typedef int (*ATTR_CLNT_PRINT_FN)(VSTREAM *stream, int flags, va_list ap);
typedef int (*ATTR_CLNT_SCAN_FN)(VSTREAM *stream, int flags, va_list ap);

struct ATTR_CLNT {
    AUTO_CLNT *auto_clnt;     // the connection (owned)
    ATTR_CLNT_PRINT_FN print; // writes a request
    ATTR_CLNT_SCAN_FN scan;   // reads a reply
};

// attr_clnt_control() names, each followed by its values.
#define ATTR_CLNT_CTL_END 0
#define ATTR_CLNT_CTL_PROTO 1 // ATTR_CLNT_PRINT_FN, ATTR_CLNT_SCAN_FN

// Typed list entries (see check_arg.h).
#define CA_ATTR_CLNT_CTL_END ATTR_CLNT_CTL_END
#define CA_ATTR_CLNT_CTL_PROTO(print, scan)                                                        \
    ATTR_CLNT_CTL_PROTO, check_arg_as<ATTR_CLNT_PRINT_FN>(print),                                  \
        check_arg_as<ATTR_CLNT_SCAN_FN>(scan)

// As auto_clnt_create(); the client uses the plain form. Free with
// attr_clnt_free().
ATTR_CLNT *attr_clnt_create(const char *service, int timeout, int max_idle, int max_ttl);

// Sends one request and reads its reply:
//
//     attr_clnt_request(client, send_flags,
//                       SEND_ATTR_STR("request", "ingressd_access_policy"), ...,
//                       ATTR_TYPE_END,
//                       recv_flags,
//                       RECV_ATTR_STR("action", action_buf), ...,
//                       ATTR_TYPE_END);
//
// The request may hold INT, STR, HASH, LONG and DATA entries only (another
// type is a panic). An attempt fails when no connection can be made, when
// the connection already has input (the server closed it or sent
// something unsolicited, or bytes of an earlier reply are left over), when
// writing fails, or when the reply converts no attribute; after a failed
// attempt the connection is closed, and the first failure is retried once,
// one second later. Returns the reader's count (above 0), or -1 after two
// failed attempts, with a warning.
int attr_clnt_request(ATTR_CLNT *client, int send_flags, ...);

// (name, values...) pairs ended by ATTR_CLNT_CTL_END, written with the
// CA_ATTR_CLNT_CTL_* entries; an unknown name is a panic.
void attr_clnt_control(ATTR_CLNT *client, int name, ...);

// Frees the client and its connection.
void attr_clnt_free(ATTR_CLNT *client);

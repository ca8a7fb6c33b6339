// verify_clnt.cpp - address verification requests.
#include "verify_clnt.h"

#include "attr.h"
#include "clnt_stream.h"
#include "clnt_stream_private.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>

namespace {

// Talks to the address verification service through one shared connection handle, made on first
// use. Sending, flushing and reading the answer count as one attempt; if a step fails,
// verify_clnt_recover readies a new connection and the whole request is sent again. Neither loop
// has a limit, so callers block until a complete answer arrives.
CLNT_STREAM *vrfy_clnt;

void verify_clnt_init() {
    if (vrfy_clnt != nullptr)
        msg_panic("verify_clnt_init: multiple initialization");
    vrfy_clnt = clnt_stream_create(MAIL_CLASS_PRIVATE, var_verify_service, var_ipc_idle_limit,
                                   var_ipc_ttl_limit);
}

CLNT_STREAM *verify_clnt_stream() {
    if (vrfy_clnt == nullptr)
        verify_clnt_init();
    return vrfy_clnt;
}

// After a failed exchange: the warning (unless it is the quiet sign of a
// stale connection or a restarted service), a pause, a fresh connection.
void verify_clnt_recover(bool quiet) {
    // The warning goes first because %m prints the current errno, which the pause and the recovery
    // could change.
    if (!quiet)
        msg_warn("problem talking to service %s: %m", var_verify_service);
    clnt_stream_retry_sleep();
    clnt_stream_recover(vrfy_clnt);
}

} // namespace

int verify_clnt_query(const char *addr, int *addr_status, VSTRING *why) {
    CLNT_STREAM *clnt = verify_clnt_stream();
    int request_status;

    for (int failures = 0;;) {
        VSTREAM *stream = clnt_stream_access(clnt);
        // Cleared so that an old errno is not taken for the cause of this failure.
        errno = 0;
        // The answer must hold all three attributes. A shorter one makes the count differ from 3
        // and is treated like a lost connection.
        if (attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, VRFY_REQ_QUERY),
                        SEND_ATTR_STR(MAIL_ATTR_ADDR, addr), ATTR_TYPE_END) == 0 &&
            vstream_fflush(stream) == 0 &&
            attr_scan0(stream, ATTR_FLAG_MISSING, RECV_ATTR_INT(MAIL_ATTR_STATUS, &request_status),
                       RECV_ATTR_INT(MAIL_ATTR_ADDR_STATUS, addr_status),
                       RECV_ATTR_STR(MAIL_ATTR_WHY, why), ATTR_TYPE_END) == 3)
            return request_status;
        failures += 1;
        // The first failure after a restart of the service passes silently.
        verify_clnt_recover(!msg_verbose && failures == 1 &&
                            (errno == 0 || errno == EPIPE || errno == ENOENT));
    }
}

int verify_clnt_update(const char *addr, int addr_status, const char *why) {
    CLNT_STREAM *clnt = verify_clnt_stream();
    int request_status;

    for (;;) {
        VSTREAM *stream = clnt_stream_access(clnt);
        errno = 0;
        if (attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, VRFY_REQ_UPDATE),
                        SEND_ATTR_STR(MAIL_ATTR_ADDR, addr),
                        SEND_ATTR_INT(MAIL_ATTR_ADDR_STATUS, addr_status),
                        SEND_ATTR_STR(MAIL_ATTR_WHY, why), ATTR_TYPE_END) == 0 &&
            vstream_fflush(stream) == 0 &&
            attr_scan0(stream, ATTR_FLAG_MISSING, RECV_ATTR_INT(MAIL_ATTR_STATUS, &request_status),
                       ATTR_TYPE_END) == 1)
            return request_status;
        // Unlike the query, an update stays quiet on EPIPE and ENOENT however often they occur,
        // but warns at once when errno is still 0.
        verify_clnt_recover(!msg_verbose && (errno == EPIPE || errno == ENOENT));
    }
}

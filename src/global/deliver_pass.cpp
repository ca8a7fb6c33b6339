// deliver_pass.cpp - hand a recipient of the current request to the agent
// of another transport.

#include "attr.h"
#include "defer.h"
#include "deliver_request.h"
#include "deliver_request_send.h"
#include "dsn_buf.h"
#include "mail_proto.h"
#include "msg.h"
#include "rcpt_buf.h"
#include "vstream.h"

#include <cstring>
#include <string>

namespace {

// The agent's initial status: 0, or -1 for anything but one integer.
int read_initial_status(VSTREAM *stream) {
    unsigned status = 0;

    if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                   ATTR_TYPE_END) != 1) {
        // Anything but exactly one attribute ends up here, including a connection that closes
        // before the agent has sent its status.
        msg_warn("%s: malformed response", VSTREAM_PATH(stream));
        return -1;
    }
    return (int)status;
}

int send_request(VSTREAM *stream, const DELIVER_REQUEST *request, const char *nexthop,
                 const RECIPIENT *rcpt) {
    // The single recipient follows the common attributes as a list of its own. Write errors on
    // either are noticed at the flush below.
    deliver_request_send_common(stream, request, nexthop, 1);
    attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_FUNC(rcpt_print, rcpt), ATTR_TYPE_END);
    if (vstream_fflush(stream) != 0) {
        msg_warn("%s: bad write: %m", VSTREAM_PATH(stream));
        return -1;
    }
    return 0;
}

// The other agent's final status (its hop status is not used), or -1 for
// a malformed reply.
int read_final_status(VSTREAM *stream) {
    DSN_BUF *dsb = dsb_create();
    unsigned status = 0;

    // Two items must arrive, the hop status and the integer. The first is read only to get past
    // it.
    int got = attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(dsb_scan, dsb),
                         RECV_ATTR_INT(MAIL_ATTR_STATUS, &status), ATTR_TYPE_END);
    dsb_free(dsb);
    if (got != 2) {
        msg_warn("%s: malformed response", VSTREAM_PATH(stream));
        return -1;
    }
    // Any nonzero status becomes 1, so that it cannot be mistaken for the -1 of a malformed reply.
    return status == 0 ? 0 : 1;
}

// Defers the recipient with a temporary status, and returns what defer_append returns. Unused DSN
// fields hold empty text and not null.
int defer_recipient(const DELIVER_REQUEST *request, const RECIPIENT *rcpt, const char *reason) {
    DSN dsn = {.status = "4.3.0",
               .action = "",
               .reason = reason,
               .dtype = "",
               .dtext = "",
               .mtype = "",
               .mname = ""};

    return defer_append(request->flags & DELIVER_TRACE_FLAGS, request->queue_id,
                        &request->msg_stats, rcpt, "none", &dsn);
}

} // namespace

// Writes the common attributes in the order in which read_common scans them. An attribute added,
// dropped or moved here needs the same change there and in DELIVER_REQUEST_ATTR_COUNT. When more
// is set, the attribute list is left open instead of being terminated.
int deliver_request_send_common(VSTREAM *stream, const DELIVER_REQUEST *request,
                                const char *nexthop, int rcpt_count, bool more) {
    return attr_print0(stream, more ? ATTR_FLAG_MORE : ATTR_FLAG_NONE,
                       SEND_ATTR_INT(MAIL_ATTR_FLAGS, request->flags),
                       SEND_ATTR_STR(MAIL_ATTR_QUEUE, request->queue_name),
                       SEND_ATTR_STR(MAIL_ATTR_QUEUEID, request->queue_id),
                       SEND_ATTR_LONG(MAIL_ATTR_OFFSET, request->data_offset),
                       SEND_ATTR_LONG(MAIL_ATTR_SIZE, request->data_size),
                       SEND_ATTR_STR(MAIL_ATTR_NEXTHOP, nexthop),
                       SEND_ATTR_STR(MAIL_ATTR_ENCODING, request->encoding),
                       SEND_ATTR_STR(MAIL_ATTR_SENDER, request->sender),
                       SEND_ATTR_STR(MAIL_ATTR_DSN_ENVID, request->dsn_envid),
                       SEND_ATTR_INT(MAIL_ATTR_DSN_RET, request->dsn_ret),
                       SEND_ATTR_FUNC(msg_stats_print, &request->msg_stats),
                       SEND_ATTR_STR(MAIL_ATTR_LOG_CLIENT_NAME, request->client_name),
                       SEND_ATTR_STR(MAIL_ATTR_LOG_CLIENT_ADDR, request->client_addr),
                       SEND_ATTR_STR(MAIL_ATTR_LOG_CLIENT_PORT, request->client_port),
                       SEND_ATTR_STR(MAIL_ATTR_LOG_PROTO_NAME, request->client_proto),
                       SEND_ATTR_STR(MAIL_ATTR_LOG_HELO_NAME, request->client_helo),
                       SEND_ATTR_STR(MAIL_ATTR_SASL_METHOD, request->sasl_method),
                       SEND_ATTR_STR(MAIL_ATTR_SASL_USERNAME, request->sasl_username),
                       SEND_ATTR_STR(MAIL_ATTR_SASL_SENDER, request->sasl_sender),
                       SEND_ATTR_STR(MAIL_ATTR_LOG_IDENT, request->log_ident),
                       SEND_ATTR_STR(MAIL_ATTR_RWR_CONTEXT, request->rewrite_context),
                       SEND_ATTR_INT(MAIL_ATTR_RCPT_COUNT, rcpt_count), ATTR_TYPE_END);
}

// Delivers one recipient through another agent. The service is "transport:nexthop": "smtp:host"
// connects to "smtp" with the next hop "host", while "smtp" and "smtp:" keep the next hop of the
// request. A name such as ":host" is fatal. Returns 0 when the agent reports success, 1 when it
// reports another status, or the result of defer_append when the exchange fails.
int deliver_pass(const char *service_class, const char *service, DELIVER_REQUEST *request,
                 RECIPIENT *rcpt) {
    const char *colon = strchr(service, ':');
    std::string transport = colon ? std::string(service, colon - service) : std::string(service);
    const char *nexthop = colon && colon[1] ? colon + 1 : request->nexthop;

    if (transport.empty())
        msg_fatal("missing transport name in \"%s\"", service);

    VSTREAM *stream = mail_connect_wait(service_class, transport.c_str());
    int result;
    // The agent speaks first, and the request is sent only after a status of 0. If either step
    // fails there is no final status to wait for.
    if (read_initial_status(stream) != 0 || send_request(stream, request, nexthop, rcpt) != 0) {
        result = defer_recipient(request, rcpt, "mail transport unavailable");
    } else if ((result = read_final_status(stream)) < 0) {
        // The request went out but no usable answer came back, so the agent may have delivered
        // already. Deferring risks a second copy, but the recipient is not lost.
        result = defer_recipient(request, rcpt, "unknown mail transport error");
    }
    vstream_fclose(stream);
    return result;
}

// Makes a separate connection for each recipient and goes on after a failure. The statuses are
// OR-ed, so the result is 0 only when every recipient gave 0; an empty list gives 0 too.
int deliver_pass_all(const char *service_class, const char *service, DELIVER_REQUEST *request) {
    int status = 0;

    for (int n = 0; n < request->rcpt_list.len; n++)
        status |= deliver_pass(service_class, service, request, request->rcpt_list.info + n);
    return status;
}

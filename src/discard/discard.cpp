// discard - the delivery agent that reports every recipient of a request
// as delivered and throws the message away, with the next hop's text
// (optionally led by an enhanced status code) as the reason.
#include "deliver_request.h"
#include "dsn_util.h"
#include "flush_clnt.h"
#include "mail_server.h"
#include "msg.h"
#include "sent.h"
#include "vstream.h"

namespace {

// Each connection brings one delivery request: discard_service reads it, deliver_message records
// every recipient as sent without touching the message content, and deliver_request_done reports
// the combined status back.
int deliver_message(DELIVER_REQUEST *request) {
    if (*request->nexthop == 0)
        msg_fatal("empty nexthop hostname");
    if (request->rcpt_list.len <= 0)
        msg_fatal("recipient count: %d", request->rcpt_list.len);

    DSN_SPLIT split;
    // A next hop of "2.1.5 gone" gives status 2.1.5 and text "gone"; plain "gone" keeps the
    // default 2.0.0.
    dsn_split(&split, "2.0.0", request->nexthop);
    // The status points into split, which must therefore live as long as dsn is used.
    DSN dsn = {.status = split.dsn.data,
               .action = "",
               .reason = split.text,
               .dtype = "",
               .dtext = "",
               .mtype = "",
               .mname = ""};

    int result = 0;
    for (int n = 0; n < request->rcpt_list.len; n++) {
        RECIPIENT *rcpt = request->rcpt_list.info + n;
        int status = sent(request->flags & DELIVER_TRACE_FLAGS, request->queue_id,
                          &request->msg_stats, rcpt, "none", &dsn);
        // A recipient is marked done in the queue file only after sent() succeeded, so a failed
        // record leaves it open.
        if (status == 0 && (request->flags & DELIVER_FLAG_MARK_DONE))
            deliver_completed(request->fp, rcpt->offset);
        // One failure is enough to make the whole result non-zero, while the remaining recipients
        // are still handled.
        result |= status;
    }
    return result;
}

void discard_service(VSTREAM *stream, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    DELIVER_REQUEST *request = deliver_request_read(stream);
    if (request != nullptr) {
        int status = deliver_message(request);
        deliver_request_done(stream, request, status);
    }
}

void pre_init(char *, char **) {
    flush_init();
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, discard_service, CA_MAIL_SERVER_PRE_INIT(pre_init),
                       CA_MAIL_SERVER_END);
}

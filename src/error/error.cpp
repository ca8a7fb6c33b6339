// error - the delivery agent that fails every recipient of a request with
// the reason that the next hop carries. Run as "error" it bounces them, as
// "retry" it defers them. The next hop is an optional enhanced status
// code followed by a text (a transport value "error:5.1.1 no such list").
#include "bounce.h"
#include "defer.h"
#include "deliver_request.h"
#include "dsn_util.h"
#include "flush_clnt.h"
#include "mail_server.h"
#include "msg.h"
#include "vstream.h"

#include <cstring>

namespace {

using report_fn = int (*)(int, const char *, const MSG_STATS *, const RECIPIENT *, const char *,
                          const DSN *);

int deliver_message(DELIVER_REQUEST *request, const char *def_dsn, report_fn report) {
    if (*request->nexthop == 0)
        msg_fatal("empty nexthop hostname");
    if (request->rcpt_list.len <= 0)
        msg_fatal("recipient count: %d", request->rcpt_list.len);

    DSN_SPLIT split;
    dsn_split(&split, def_dsn, request->nexthop);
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
        int status = report(request->flags & DELIVER_TRACE_FLAGS, request->queue_id,
                            &request->msg_stats, rcpt, "none", &dsn);
        // A failed recipient is finished once its report is recorded, even
        // when the request does not ask for finished recipients to be
        // marked; under soft_bounce the report is a deferral (non-zero).
        if (status == 0)
            deliver_completed(request->fp, rcpt->offset);
        result |= status;
    }
    return result;
}

void error_service(VSTREAM *stream, char *service, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    const char *def_dsn;
    report_fn report;
    if (strcmp(service, "error") == 0) {
        def_dsn = "5.0.0";
        report = bounce_append;
    } else if (strcmp(service, "retry") == 0) {
        def_dsn = "4.0.0";
        report = defer_append;
    } else {
        msg_fatal("bad error service name: %s", service);
    }
    DELIVER_REQUEST *request = deliver_request_read(stream);
    if (request != nullptr) {
        int status = deliver_message(request, def_dsn, report);
        deliver_request_done(stream, request, status);
    }
}

void pre_init(char *, char **) {
    flush_init();
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, error_service, CA_MAIL_SERVER_PRE_INIT(pre_init),
                       CA_MAIL_SERVER_END);
}

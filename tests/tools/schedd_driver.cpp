// schedd_driver - plays the queue manager's side of one delivery request
// against an agent's endpoint and prints what the agent answered:
//
//     initial: status=N            the agent's greeting
//     final: status=N reason=TEXT dsn=CODE
//     final: (eof)                 the agent closed or sent garbage
//
// usage: schedd_driver [options] endpoint queue_id [offset:address ...]
//   -q queue      queue name (default "active")
//   -f flags      request flags (default 3: mark done, standard)
//   -h nexthop    next hop (default "example.com")
//   -s sender     envelope sender (default "sender@example.com")
//   -n count      "recipient_count" to announce (default: the number given)
//   -x            append an extra attribute to the request
//   -c            close right after the greeting
// Logging goes to standard error.
#include "attr.h"
#include "connect.h"
#include "deliver_request.h"
#include "dsn_buf.h"
#include "mail_proto.h"
#include "msg.h"
#include "msg_stats.h"
#include "msg_vstream.h"
#include "rcpt_buf.h"
#include "vstream.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct options {
    const char *queue = "active";
    int flags = DELIVER_FLAG_MARK_DONE | DELIVER_FLAG_STANDARD;
    const char *nexthop = "example.com";
    const char *sender = "sender@example.com";
    int count = -1;
    bool extra = false;
    bool close_early = false;
};

void send_request(VSTREAM *fp, const options &opt, const char *queue_id,
                  const std::vector<RECIPIENT> &rcpts) {
    MSG_STATS stats;
    msg_stats_init(&stats);
    msg_time_now(&stats.incoming_arrival);
    stats.active_arrival = stats.incoming_arrival;
    int count = opt.count >= 0 ? opt.count : (int)rcpts.size();

    attr_print0(
        fp, ATTR_FLAG_MORE, SEND_ATTR_INT(MAIL_ATTR_FLAGS, opt.flags),
        SEND_ATTR_STR(MAIL_ATTR_QUEUE, opt.queue), SEND_ATTR_STR(MAIL_ATTR_QUEUEID, queue_id),
        SEND_ATTR_LONG(MAIL_ATTR_OFFSET, 0), SEND_ATTR_LONG(MAIL_ATTR_SIZE, 0),
        SEND_ATTR_STR(MAIL_ATTR_NEXTHOP, opt.nexthop), SEND_ATTR_STR(MAIL_ATTR_ENCODING, ""),
        SEND_ATTR_STR(MAIL_ATTR_SENDER, opt.sender), SEND_ATTR_STR(MAIL_ATTR_DSN_ENVID, ""),
        SEND_ATTR_INT(MAIL_ATTR_DSN_RET, 0), SEND_ATTR_FUNC(msg_stats_print, &stats),
        SEND_ATTR_STR(MAIL_ATTR_LOG_CLIENT_NAME, "localhost"),
        SEND_ATTR_STR(MAIL_ATTR_LOG_CLIENT_ADDR, "127.0.0.1"),
        SEND_ATTR_STR(MAIL_ATTR_LOG_CLIENT_PORT, "25"),
        SEND_ATTR_STR(MAIL_ATTR_LOG_PROTO_NAME, "ESMTP"),
        SEND_ATTR_STR(MAIL_ATTR_LOG_HELO_NAME, "client.example"),
        SEND_ATTR_STR(MAIL_ATTR_SASL_METHOD, ""), SEND_ATTR_STR(MAIL_ATTR_SASL_USERNAME, ""),
        SEND_ATTR_STR(MAIL_ATTR_SASL_SENDER, ""), SEND_ATTR_STR(MAIL_ATTR_LOG_IDENT, queue_id),
        SEND_ATTR_STR(MAIL_ATTR_RWR_CONTEXT, "remote"), SEND_ATTR_INT(MAIL_ATTR_RCPT_COUNT, count),
        ATTR_TYPE_END);
    if (opt.extra)
        attr_print0(fp, ATTR_FLAG_MORE, SEND_ATTR_STR("extra", "x"), ATTR_TYPE_END);
    attr_print0(fp, ATTR_FLAG_NONE, ATTR_TYPE_END);
    for (const RECIPIENT &rcpt : rcpts)
        attr_print0(fp, ATTR_FLAG_NONE, SEND_ATTR_FUNC(rcpt_print, &rcpt), ATTR_TYPE_END);
    vstream_fflush(fp);
}

void print_final(VSTREAM *fp) {
    DSN_BUF *dsb = dsb_create();
    unsigned status = 0;

    if (attr_scan0(fp, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(dsb_scan, dsb),
                   RECV_ATTR_INT(MAIL_ATTR_STATUS, &status), ATTR_TYPE_END) != 2)
        vstream_printf("final: (eof)\n");
    else
        vstream_printf("final: status=%d reason=%s dsn=%s\n", (int)status, vstring_str(dsb->reason),
                       vstring_str(dsb->status));
    dsb_free(dsb);
}

} // namespace

int main(int argc, char **argv) {
    options opt;
    int ch;

    msg_vstream_init("schedd_driver", VSTREAM_ERR);
    while ((ch = getopt(argc, argv, "q:f:h:s:n:xc")) != -1) {
        switch (ch) {
        case 'q':
            opt.queue = optarg;
            break;
        case 'f':
            opt.flags = atoi(optarg);
            break;
        case 'h':
            opt.nexthop = optarg;
            break;
        case 's':
            opt.sender = optarg;
            break;
        case 'n':
            opt.count = atoi(optarg);
            break;
        case 'x':
            opt.extra = true;
            break;
        case 'c':
            opt.close_early = true;
            break;
        default:
            msg_fatal("usage: %s [-q queue] [-f flags] [-h nexthop] [-s sender] [-n count] [-x] "
                      "[-c] endpoint queue_id [offset:address ...]",
                      argv[0]);
        }
    }
    if (argc - optind < 2)
        msg_fatal("usage: %s [options] endpoint queue_id [offset:address ...]", argv[0]);

    std::vector<RECIPIENT> rcpts;
    for (int n = optind + 2; n < argc; n++) {
        char *colon = strchr(argv[n], ':');
        if (colon == nullptr)
            msg_fatal("recipient %s: expected offset:address", argv[n]);
        *colon = 0;
        RECIPIENT rcpt{};
        rcpt.offset = atol(argv[n]);
        rcpt.dsn_orcpt = "";
        rcpt.orig_addr = colon + 1;
        rcpt.address = colon + 1;
        rcpts.push_back(rcpt);
    }

    int fd = unix_connect(argv[optind], BLOCKING, 10);
    if (fd < 0)
        msg_fatal("connect to %s: %m", argv[optind]);
    VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
    vstream_control(fp, CA_VSTREAM_CTL_TIMEOUT(10), CA_VSTREAM_CTL_END);

    unsigned status = 0;
    if (attr_scan0(fp, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status), ATTR_TYPE_END) !=
        1) {
        vstream_printf("initial: (eof)\n");
    } else {
        vstream_printf("initial: status=%d\n", (int)status);
        if (!opt.close_early) {
            send_request(fp, opt, argv[optind + 1], rcpts);
            print_final(fp);
        }
    }
    vstream_fclose(fp);
    vstream_fflush(VSTREAM_OUT);
    return 0;
}

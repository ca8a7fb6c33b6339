// schedd_driver - plays the queue manager's side of one delivery request
// against an agent's endpoint and prints what the agent answered:
//
//     initial: status=N            the agent's greeting
//     final: status=N reason=TEXT dsn=CODE
//     final: (eof)                 the agent closed or sent garbage
//
// usage: schedd_driver [options] endpoint queue_id [offset:address ...]
//   -q queue      queue name (default "active")
//   -o offset     queue-file offset of the message content (default 0)
//   -z size       size of the message content (default 0)
//   -f flags      request flags (default 3: mark done, standard)
//   -h nexthop    next hop (default "example.com")
//   -s sender     envelope sender (default "sender@example.com")
//   -n count      "recipient_count" to announce (default: the number given)
//   -x            append an extra attribute to the request
//   -C name=value a client or SASL attribute of the request (client_name,
//                 client_addr, client_helo, client_proto, sasl_method,
//                 sasl_sender, sasl_username) or its envelope_id
//   -c            close right after the greeting
//   -r count      make the request this many times, one connection each
//   -e encoding   body encoding (default empty)
//   -E envid      DSN envelope id (default empty)
//   -R ret        DSN RET code (default 0)
//   -N notify     DSN NOTIFY mask of every recipient (default 0)
//   -O orcpt      DSN original recipient of every recipient (default empty;
//                 -D is the same option)
// Logging goes to standard error.
#include "attr.h"
#include "connect.h"
#include "deliver_request.h"
#include "deliver_request_send.h"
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
    long data_offset = 0;
    long data_size = 0;
    int flags = DELIVER_FLAG_MARK_DONE | DELIVER_FLAG_STANDARD;
    const char *nexthop = "example.com";
    const char *sender = "sender@example.com";
    int count = -1;
    bool extra = false;
    bool close_early = false;
    int repeat = 1;
    const char *encoding = "";
    const char *envid = "";
    int dsn_ret = 0;
    int dsn_notify = 0;
    const char *dsn_orcpt = "";
    std::vector<std::pair<std::string, std::string>> client;
};

// The request's field for a -C attribute name, or null.
char **client_field(DELIVER_REQUEST &request, const std::string &name) {
    const std::pair<const char *, char **> fields[] = {
        {"client_name", &request.client_name},     {"client_addr", &request.client_addr},
        {"client_helo", &request.client_helo},     {"client_proto", &request.client_proto},
        {"sasl_method", &request.sasl_method},     {"sasl_sender", &request.sasl_sender},
        {"sasl_username", &request.sasl_username}, {"envelope_id", &request.dsn_envid},
    };
    for (const auto &[field_name, field] : fields)
        if (name == field_name)
            return field;
    return nullptr;
}

void send_request(VSTREAM *fp, const options &opt, const char *queue_id,
                  const std::vector<RECIPIENT> &rcpts) {
    MSG_STATS stats;
    msg_stats_init(&stats);
    msg_time_now(&stats.incoming_arrival);
    stats.active_arrival = stats.incoming_arrival;
    int count = opt.count >= 0 ? opt.count : (int)rcpts.size();

    DELIVER_REQUEST request{};
    request.flags = opt.flags;
    request.queue_name = const_cast<char *>(opt.queue);
    request.queue_id = request.log_ident = const_cast<char *>(queue_id);
    request.data_offset = opt.data_offset;
    request.data_size = opt.data_size;
    request.encoding = request.sasl_method = request.sasl_username = request.sasl_sender =
        request.dsn_envid = const_cast<char *>("");
    request.encoding = const_cast<char *>(opt.encoding);
    request.dsn_envid = const_cast<char *>(opt.envid);
    request.dsn_ret = opt.dsn_ret;
    request.sender = const_cast<char *>(opt.sender);
    request.msg_stats = stats;
    request.client_name = const_cast<char *>("localhost");
    request.client_addr = const_cast<char *>("127.0.0.1");
    request.client_port = const_cast<char *>("25");
    request.client_proto = const_cast<char *>("ESMTP");
    request.client_helo = const_cast<char *>("client.example");
    request.rewrite_context = const_cast<char *>("remote");
    for (const auto &[name, value] : opt.client) {
        char **field = client_field(request, name);
        if (field == nullptr)
            msg_fatal("-C %s: unknown attribute", name.c_str());
        *field = const_cast<char *>(value.c_str());
    }
    deliver_request_send_common(fp, &request, opt.nexthop, count, true);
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

// One connection: the greeting, the request and the agent's answer.
void one_request(const options &opt, const char *endpoint, const char *queue_id,
                 const std::vector<RECIPIENT> &rcpts) {
    int fd = unix_connect(endpoint, BLOCKING, 10);
    if (fd < 0)
        msg_fatal("connect to %s: %m", endpoint);
    VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
    vstream_control(fp, CA_VSTREAM_CTL_TIMEOUT(10), CA_VSTREAM_CTL_END);

    unsigned status = 0;
    if (attr_scan0(fp, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status), ATTR_TYPE_END) !=
        1) {
        vstream_printf("initial: (eof)\n");
    } else {
        vstream_printf("initial: status=%d\n", (int)status);
        if (!opt.close_early) {
            send_request(fp, opt, queue_id, rcpts);
            print_final(fp);
        }
    }
    vstream_fclose(fp);
}

} // namespace

int main(int argc, char **argv) {
    options opt;
    int ch;

    msg_vstream_init("schedd_driver", VSTREAM_ERR);
    while ((ch = getopt(argc, argv, "q:o:z:f:h:s:n:xcC:r:e:E:R:N:O:D:")) != -1) {
        switch (ch) {
        case 'q':
            opt.queue = optarg;
            break;
        case 'o':
            opt.data_offset = atol(optarg);
            break;
        case 'z':
            opt.data_size = atol(optarg);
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
        case 'r':
            opt.repeat = atoi(optarg);
            break;
        case 'e':
            opt.encoding = optarg;
            break;
        case 'E':
            opt.envid = optarg;
            break;
        case 'R':
            opt.dsn_ret = atoi(optarg);
            break;
        case 'N':
            opt.dsn_notify = atoi(optarg);
            break;
        case 'O':
        case 'D':
            opt.dsn_orcpt = optarg;
            break;
        case 'C': {
            const char *eq = strchr(optarg, '=');
            if (eq == nullptr)
                msg_fatal("-C %s: expected name=value", optarg);
            opt.client.emplace_back(std::string(optarg, eq - optarg), eq + 1);
            break;
        }
        default:
            msg_fatal("usage: %s [-q queue] [-f flags] [-h nexthop] [-s sender] [-n count] [-x] "
                      "[-c] [-C name=value] [-r count] [-e encoding] [-E envid] [-R ret] [-N mask] [-O orcpt] endpoint queue_id "
                      "[offset:address ...]",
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
        rcpt.dsn_orcpt = opt.dsn_orcpt;
        rcpt.dsn_notify = opt.dsn_notify;
        rcpt.orig_addr = colon + 1;
        rcpt.address = colon + 1;
        rcpts.push_back(rcpt);
    }

    for (int round = 0; round < opt.repeat; round++)
        one_request(opt, argv[optind], argv[optind + 1], rcpts);
    vstream_fflush(VSTREAM_OUT);
    return 0;
}

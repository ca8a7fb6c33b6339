// cleanup_client - one message to the cleanup service, for the system
// tests: records as text lines in, the service's answer out.
//
// Each input line is one record: its type letter, optionally a blank and
// the data ("S sender@example.com", "M", "N Subject: hi"). In the data,
// "\n" stands for a newline and "\\" for a backslash. The output is
//
//     queue_id=<id>
//     status=<decimal status bits>
//     reason=<text>
//
// and the exit status is 0 when the service answered, 1 when it did not.
//
// The line "! milter ENDPOINT" acts as the SMTP server does: it opens a
// mail filter at ENDPOINT, shows it a session (connect from
// client.example[192.0.2.1], EHLO, MAIL, RCPT, DATA) and hands it over to
// the service at that point of the stream; each event's reply goes to
// standard error.
//
// usage: cleanup_client [-f flags] [-F] [-c count] path [file]
//     path   the service's endpoint (a UNIX-domain socket)
//     -f     the request flags (a number, default 0)
//     -F     send no flags list
//     -c     after this many records, close the sending side and read the answer
#include "attr.h"
#include "connect.h"
#include "iostuff.h"
#include "milter.h"
#include "milter_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "record.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

[[noreturn]] void usage(const char *name) {
    msg_fatal("usage: %s [-f flags] [-F] [-c count] path [file]", name);
}

// The data of an input line, with "\n" and "\\" decoded.
void decode(VSTRING *out, const char *text) {
    VSTRING_RESET(out);
    for (const char *cp = text; *cp; ++cp) {
        if (cp[0] == '\\' && cp[1] == 'n') {
            VSTRING_ADDCH(out, '\n');
            ++cp;
        } else if (cp[0] == '\\' && cp[1] == '\\') {
            VSTRING_ADDCH(out, '\\');
            ++cp;
        } else {
            VSTRING_ADDCH(out, *cp);
        }
    }
    VSTRING_TERMINATE(out);
}

// Opens the filter, runs the SMTP events and hands it over.
void hand_over_filter(VSTREAM *service, const char *endpoint) {
    MILTERS *milters = milter_new(endpoint, 10, 10, 30, DEF_MILT_PROTOCOL, DEF_MILT_DEF_ACTION,
                                  milter_macros_alloc(MILTER_MACROS_ALLOC_EMPTY));
    auto report = [](const char *event, const char *reply) {
        msg_info("%s: %s", event, reply ? reply : "continue");
    };
    report("connect", milter_conn_event(milters, "client.example", "192.0.2.1", "1234", AF_INET));
    report("helo", milter_helo_event(milters, "helo.example", 1));
    const char *sender[] = {"<sender@example.com>", nullptr};
    report("mail", milter_mail_event(milters, sender));
    const char *rcpt[] = {"<rcpt@example.com>", nullptr};
    report("rcpt", milter_rcpt_event(milters, 0, rcpt));
    report("data", milter_data_event(milters));
    if (milter_send(milters, service) != 0)
        msg_fatal("cannot hand over %s", endpoint);
    milter_free(milters);
}

} // namespace

// The buffers and the connection live until the program ends.
int main(int argc, char **argv) {
    int flags = 0;
    bool send_flags = true;
    long close_after = -1;
    int ch;

    msg_vstream_init(argv[0], VSTREAM_ERR);
    while ((ch = getopt(argc, argv, "f:Fc:")) > 0) {
        switch (ch) {
        case 'f':
            flags = (int)strtol(optarg, nullptr, 0);
            break;
        case 'F':
            send_flags = false;
            break;
        case 'c':
            close_after = strtol(optarg, nullptr, 10);
            break;
        default:
            usage(argv[0]);
        }
    }
    if (optind >= argc)
        usage(argv[0]);
    int fd = unix_connect(argv[optind], BLOCKING, 30);
    if (fd < 0)
        msg_fatal("connect %s: %m", argv[optind]);
    static VSTREAM *service;
    service = vstream_fdopen(fd, O_RDWR);
    vstream_control(service, CA_VSTREAM_CTL_PATH(argv[optind]), CA_VSTREAM_CTL_TIMEOUT(60),
                    CA_VSTREAM_CTL_END);
    VSTREAM *in = VSTREAM_IN;
    if (optind + 1 < argc && (in = vstream_fopen(argv[optind + 1], O_RDONLY, 0)) == nullptr)
        msg_fatal("open %s: %m", argv[optind + 1]);

    static VSTRING *queue_id = vstring_alloc(20);
    if (attr_scan0(service, ATTR_FLAG_STRICT, RECV_ATTR_STR("queue_id", queue_id), ATTR_TYPE_END) !=
        1)
        msg_fatal("no queue id from %s", argv[optind]);
    vstream_printf("queue_id=%s\n", vstring_str(queue_id));
    vstream_fflush(VSTREAM_OUT);
    if (send_flags)
        attr_print0(service, ATTR_FLAG_NONE, SEND_ATTR_INT("flags", flags), ATTR_TYPE_END);

    static VSTRING *line = vstring_alloc(100);
    static VSTRING *data = vstring_alloc(100);
    for (long count = 0; vstring_get_nonl(line, in) != VSTREAM_EOF; ++count) {
        if (count == close_after)
            break;
        if (VSTRING_LEN(line) == 0)
            continue;
        const char *text = vstring_str(line);
        if (strncmp(text, "! milter ", 9) == 0) {
            hand_over_filter(service, text + 9);
            continue;
        }
        decode(data, text[1] == ' ' ? text + 2 : text + 1);
        rec_put(service, text[0], vstring_str(data), (ssize_t)VSTRING_LEN(data));
    }
    if (vstream_fflush(service) != 0)
        msg_warn("write %s: %m", argv[optind]);
    if (close_after >= 0)
        (void)shutdown(vstream_fileno(service), SHUT_WR);

    int status = 0;
    static VSTRING *reason = vstring_alloc(100);
    if (attr_scan0(service, ATTR_FLAG_STRICT, RECV_ATTR_INT("status", &status),
                   RECV_ATTR_STR("reason", reason), ATTR_TYPE_END) != 2) {
        vstream_printf("no answer\n");
        vstream_fflush(VSTREAM_OUT);
        return 1;
    }
    vstream_printf("status=%d\nreason=%s\n", status, vstring_str(reason));
    vstream_fflush(VSTREAM_OUT);
    return 0;
}

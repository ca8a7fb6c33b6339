// notify_driver - reports recipients to the notification service through
// the real clients, and prints the entries of a status log as the log
// reader returns them, for the system tests of the bounce program.
//
//     notify_driver [-f flags] [-n count] append bounce|defer|trace id address orig_addr
//                   offset dsn_orcpt notify status action reason dtype dtext mtype mname
//     notify_driver read bounce|defer|trace id
//     notify_driver [-n count] bare path
//
// append prints "result N" per report (with -n, count reports; "%d" in
// the address is replaced by the report's number). read prints one line
// per entry: the twelve fields separated by "|". Runs in the queue
// directory of MAIL_CONFIG's main.cf. bare is the benchmark's baseline:
// count times open, lock (blocking fcntl), append a record of the size
// of a short log record, fsync and close the file at path.
#include "bounce.h"
#include "bounce_log.h"
#include "defer.h"
#include "flush_clnt.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_stats.h"
#include "msg_vstream.h"
#include "trace.h"
#include "vstream.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

int append(int flags, int count, char **args) {
    const char *service = args[0];
    auto report = strcmp(service, "bounce") == 0  ? bounce_append
                  : strcmp(service, "defer") == 0 ? defer_append
                  : strcmp(service, "trace") == 0 ? trace_append
                                                  : nullptr;
    if (report == nullptr)
        msg_fatal("unknown service: %s", service);

    MSG_STATS stats;
    msg_stats_init(&stats);
    msg_time_now(&stats.incoming_arrival);
    stats.active_arrival = stats.incoming_arrival;
    DSN dsn = {.status = args[7],
               .action = args[8],
               .reason = args[9],
               .dtype = args[10],
               .dtext = args[11],
               .mtype = args[12],
               .mname = args[13]};
    int failures = 0;
    for (int i = 0; i < count; i++) {
        std::string address = args[2];
        if (size_t pos = address.find("%d"); pos != std::string::npos)
            address.replace(pos, 2, std::to_string(i));
        RECIPIENT rcpt = {};
        rcpt.address = address.c_str();
        rcpt.orig_addr = args[3];
        rcpt.offset = atol(args[4]);
        rcpt.dsn_orcpt = args[5];
        rcpt.dsn_notify = atoi(args[6]);
        int result = report(flags, args[1], &stats, &rcpt, "none", &dsn);
        if (count == 1)
            vstream_printf("result %d\n", result);
        failures += result != 0;
    }
    if (count > 1)
        vstream_printf("failures %d\n", failures);
    return 0;
}

int read_log(char **args) {
    BOUNCE_LOG *bp = bounce_log_open(args[0], args[1], O_RDONLY, 0);
    if (bp == nullptr)
        msg_fatal("open %s %s: %m", args[0], args[1]);
    RCPT_BUF *rcpt = rcpb_create();
    DSN_BUF *dsn = dsb_create();
    while (bounce_log_read(bp, rcpt, dsn) != nullptr) {
        const RECIPIENT *r = &rcpt->rcpt;
        const DSN *d = &dsn->dsn;
        vstream_printf("%s|%s|%ld|%s|%d|%s|%s|%s|%s|%s|%s|%s\n", r->address, r->orig_addr,
                       static_cast<long>(r->offset), r->dsn_orcpt, r->dsn_notify, d->status,
                       d->action, d->reason, d->dtype, d->dtext, d->mtype, d->mname);
    }
    rcpb_free(rcpt);
    dsb_free(dsn);
    return bounce_log_close(bp);
}

int bare_appends(int count, const char *path) {
    static const char record[] =
        "\n<w0-r0@example.com>: unknown user\nrecipient=w0-r0@example.com\n"
        "status=5.1.1\naction=failed\nreason=unknown user\n\n";
    for (int i = 0; i < count; i++) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd < 0)
            msg_fatal("open %s: %m", path);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLKW, &lock) < 0)
            msg_fatal("lock %s: %m", path);
        if (write(fd, record, sizeof(record) - 1) != sizeof(record) - 1 || fsync(fd) < 0)
            msg_fatal("append %s: %m", path);
        close(fd);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int flags = 0;
    int count = 1;
    int ch;

    msg_vstream_init(argv[0], VSTREAM_ERR);
    while ((ch = getopt(argc, argv, "f:n:")) != -1) {
        switch (ch) {
        case 'f':
            flags = static_cast<int>(strtol(optarg, nullptr, 0));
            break;
        case 'n':
            count = atoi(optarg);
            break;
        default:
            msg_fatal("usage: %s [-f flags] [-n count] append|read ...", argv[0]);
        }
    }
    mail_conf_read();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);
    flush_init();
    char **args = argv + optind;
    int left = argc - optind;
    int status;
    if (left == 15 && strcmp(args[0], "append") == 0)
        status = append(flags, count, args + 1);
    else if (left == 2 && strcmp(args[0], "bare") == 0)
        status = bare_appends(count, args[1]);
    else if (left == 3 && strcmp(args[0], "read") == 0)
        status = read_log(args + 1);
    else
        msg_fatal("usage: %s [-f flags] [-n count] append|read ...", argv[0]);
    if (vstream_fflush(VSTREAM_OUT) != 0)
        msg_fatal("write standard output: %m");
    return status == 0 ? 0 : 1;
}

// queuedump - prints queue files and maildrop files in readable form:
// files named on the command line, queue files named by queue id (-q), or
// standard input. Messages go to standard error only.
#include "cmd_setup.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "queuedump_print.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Where -q looks for a queue id, in this order.
constexpr const char *searched_queues[] = {
    MAIL_QUEUE_MAILDROP, MAIL_QUEUE_INCOMING, MAIL_QUEUE_ACTIVE,
    MAIL_QUEUE_DEFERRED, MAIL_QUEUE_HOLD,     MAIL_QUEUE_SAVED,
};

// A file may move to the next queue while it is looked for: twice over.
constexpr int search_passes = 2;

[[noreturn]] void usage(const char *myname) {
    msg_fatal("usage: %s [-b (body text)] [-c config_dir] [-d (decimal record type)] "
              "[-e (envelope records)] [-h (header text)] [-q (access queue)] [-v] "
              "[file(s)...]",
              myname);
}

VSTREAM *open_queue_file(const char *queue_id) {
    if (!mail_queue_id_ok(queue_id))
        msg_fatal("bad mail queue ID: %s", queue_id);
    for (int pass = 0; pass < search_passes; pass++)
        for (const char *queue : searched_queues)
            if (VSTREAM *fp = mail_queue_open(queue, queue_id, O_RDONLY, 0))
                return fp;
    msg_fatal("open queue file %s: %m", queue_id);
}

VSTREAM *open_path(const char *path) {
    VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);
    if (fp == nullptr)
        msg_fatal("open %s: %m", path);
    return fp;
}

void print_file(VSTREAM *fp, int flags) {
    VSTRING *why = vstring_alloc(100);

    if (queuedump_print(fp, VSTREAM_OUT, flags, queuedump_limit(vstream_fileno(fp)), why) !=
        QUEUEDUMP_OK)
        msg_fatal("%s", vstring_str(why));
    vstring_free(why);
}

void close_file(VSTREAM *fp) {
    // The name is gone with the stream: keep it for the warning.
    VSTRING *name = vstring_strcpy(vstring_alloc(100), VSTREAM_PATH(fp));
    if (vstream_fclose(fp) != 0)
        msg_warn("close %s: %m", vstring_str(name));
    vstring_free(name);
}

} // namespace

int main(int argc, char **argv) {
    cmd_setup_stdio(0, 1);
    const char *myname = cmd_setup_logging(argv[0], CMD_SETUP_LOG_STDERR);

    int flags = 0;
    bool by_queue_id = false;
    int ch;
    while ((ch = getopt(argc, argv, "bc:dehoqv")) > 0) {
        switch (ch) {
        case 'b':
            flags |= QUEUEDUMP_BODY;
            break;
        case 'c':
            cmd_setup_config_dir(optarg, 1);
            break;
        case 'd':
            flags |= QUEUEDUMP_DECIMAL;
            break;
        case 'e':
            flags |= QUEUEDUMP_ENVELOPE;
            break;
        case 'h':
            flags |= QUEUEDUMP_HEADER;
            break;
        case 'o':
            flags |= QUEUEDUMP_OFFSET;
            break;
        case 'q':
            by_queue_id = true;
            break;
        case 'v':
            msg_verbose++;
            flags |= QUEUEDUMP_VERBOSE;
            break;
        default:
            usage(myname);
        }
    }
    if ((flags & QUEUEDUMP_SECTIONS) == 0)
        flags |= QUEUEDUMP_SECTIONS;
    cmd_setup_read_config();

    if (optind == argc) {
        vstream_control(VSTREAM_IN, CA_VSTREAM_CTL_PATH("stdin"), CA_VSTREAM_CTL_END);
        print_file(VSTREAM_IN, flags);
        return 0;
    }
    if (by_queue_id && chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);
    for (int i = optind; i < argc; i++) {
        VSTREAM *fp = by_queue_id ? open_queue_file(argv[i]) : open_path(argv[i]);
        print_file(fp, flags);
        close_file(fp);
    }
    return 0;
}

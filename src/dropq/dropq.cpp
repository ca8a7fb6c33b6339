// dropq - the posting command: the one door through which a local user
// puts mail into the queue. Installed set-group-id to setgid_group, it
// copies a record stream from standard input into a new maildrop file,
// answers "queue_id" once the file exists and "status" and "reason" after
// the end record, and wakes pickup when the file is complete.
#include "attr.h"
#include "cleanup_user.h"
#include "cmd_setup.h"
#include "dropq_copy.h"
#include "dropq_params.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "mail_stream.h"
#include "msg.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "record.h"
#include "user_acl.h"
#include "vstream.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int caught_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The file being written, relative to the queue directory; null before it
// exists and once it is complete. Read by the signal handler, hence a
// plain pointer, cleared only while those signals are blocked.
char *volatile dropq_path;
long dropq_uid;

void block_signals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : caught_signals)
        sigaddset(&set, sig);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Only async-signal-safe calls: a signal may arrive anywhere.
void remove_partial_file(void) {
    if (char *path = dropq_path) {
        dropq_path = nullptr;
        (void)unlink(path);
    }
}

void dropq_signal(int sig) {
    // Once only: a second signal during the clean-up finds SIGINT ignored.
    if (signal(SIGINT, SIG_IGN) == SIG_IGN)
        return;
    for (int other : caught_signals)
        signal(other, SIG_IGN);
    remove_partial_file();
    _exit(sig);
}

void dropq_cleanup(void) {
    remove_partial_file();
}

void catch_signals(void) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGINT, dropq_signal);
    signal(SIGQUIT, dropq_signal);
    // A caller that ignores hang-up or termination keeps them ignored.
    for (int sig : {SIGTERM, SIGHUP})
        if (signal(sig, SIG_IGN) != SIG_IGN)
            signal(sig, dropq_signal);
    msg_cleanup(dropq_cleanup);
}

// Removes the file that will not be completed, as the user's message.
void remove_file(const char *path) {
    if (unlink(path) < 0)
        msg_warn("uid=%ld: remove %s: %m", dropq_uid, path);
    else if (msg_verbose)
        msg_info("remove %s", path);
}

[[noreturn]] void usage(const char *name) {
    msg_fatal("usage: %s [-c config_dir] [-v]", name);
}

void parse_options(int argc, char **argv) {
    int ch;

    while ((ch = getopt(argc, argv, "c:rv")) > 0) {
        switch (ch) {
        case 'c':
            cmd_setup_config_dir(optarg, 1);
            break;
        case 'r':
            break;
        case 'v':
            // Verbose logging shows what others mail: the super-user only.
            if (geteuid() == 0)
                msg_verbose++;
            break;
        default:
            usage(argv[0]);
        }
    }
    if (optind < argc)
        usage(argv[0]);
}

// Creates the maildrop file with the arrival time in it. Signals stay
// deliverable while the queue is tried (creation retries until it works);
// the handler learns the path through one pointer store.
MAIL_STREAM *create_file(void) {
    struct timeval start;

    gettimeofday(&start, nullptr);
    MAIL_STREAM *dst =
        mail_stream_file(MAIL_QUEUE_MAILDROP, MAIL_CLASS_PUBLIC, var_pickup_service, 0644);
    char *path = mystrdup(VSTREAM_PATH(dst->stream));
    dropq_path = path;
    if (attr_print0(VSTREAM_OUT, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_QUEUEID, dst->id),
                    ATTR_TYPE_END) != 0 ||
        vstream_fflush(VSTREAM_OUT) != 0)
        msg_fatal("uid=%ld: write queue id: %m", dropq_uid);
    if (rec_fprintf(dst->stream, REC_TYPE_TIME, "%ld %ld", (long)start.tv_sec,
                    (long)start.tv_usec) < 0)
        msg_fatal("uid=%ld: write %s: %m", dropq_uid, dropq_path);
    return dst;
}

// Completes the file (which wakes pickup); signals are blocked until it
// is either complete, and no longer ours to remove, or gone.
int complete_file(MAIL_STREAM *dst) {
    char *path = dropq_path;

    block_signals(true);
    int status = mail_stream_finish(dst, nullptr);
    if (status != CLEANUP_STAT_OK) {
        msg_warn("uid=%ld: %m", dropq_uid);
        remove_file(path);
    }
    dropq_path = nullptr;
    block_signals(false);
    myfree(path);
    return status;
}

int abandon_file(MAIL_STREAM *dst, int status) {
    block_signals(true);
    mail_stream_cleanup(dst);
    remove_file(dropq_path);
    char *path = dropq_path;
    dropq_path = nullptr;
    block_signals(false);
    myfree(path);
    return status;
}

[[noreturn]] void report(int status) {
    attr_print0(VSTREAM_OUT, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                SEND_ATTR_STR(MAIL_ATTR_WHY, ""), ATTR_TYPE_END);
    vstream_fflush(VSTREAM_OUT);
    exit(status);
}

} // namespace

int main(int argc, char **argv) {
    dropq_uid = (long)getuid();
    cmd_setup_stdio(0, 1);

    // The name is ours, whatever the caller put in argv[0].
    argv[0] = const_cast<char *>("dropq");
    cmd_setup_logging(argv[0], CMD_SETUP_LOG_BOTH);

    parse_options(argc, argv);
    cmd_setup_read_config();
    get_mail_conf_str_table(dropq_str_table);

    if (const char *who = check_user_acl_byuid(var_submit_acl, (uid_t)dropq_uid))
        msg_fatal("User %s(%ld) is not allowed to submit mail", who, dropq_uid);
    cmd_setup_file_limit();
    cmd_setup_clean_env();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);
    if (msg_verbose)
        msg_info("chdir %s", var_queue_dir);
    catch_signals();

    MAIL_STREAM *dst = create_file();
    vstream_control(VSTREAM_IN, CA_VSTREAM_CTL_PATH("stdin"), CA_VSTREAM_CTL_END);

    DROPQ_COPY copy = dropq_copy(VSTREAM_IN, dst->stream, dropq_uid, var_line_limit);
    switch (copy.result) {
    case DROPQ_COPY_DONE:
        if (copy.senders == 0 || copy.recipients == 0)
            report(abandon_file(dst, CLEANUP_STAT_BAD));
        report(complete_file(dst));
    case DROPQ_COPY_EOF:
        // The client gave up (or died): no message, and no answer.
        abandon_file(dst, 0);
        exit(1);
    case DROPQ_COPY_MALFORMED:
        msg_fatal("uid=%ld: malformed input", dropq_uid);
    case DROPQ_COPY_UNEXPECTED:
        msg_fatal("uid=%ld: unexpected record type: %d", dropq_uid, copy.bad_type);
    case DROPQ_COPY_WRITE_ERROR:
        errno = copy.write_errno;
        msg_warn("uid=%ld: %m", dropq_uid);
        report(
            abandon_file(dst, copy.write_errno == EFBIG ? CLEANUP_STAT_SIZE : CLEANUP_STAT_WRITE));
    }
    msg_panic("uid=%ld: unknown copy result %d", dropq_uid, copy.result);
}

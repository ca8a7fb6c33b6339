// queuectl - lets ordinary users list the mail queue and ask for deferred
// mail to be delivered now. Installed set-group-id to setgid_group, it
// reaches the public endpoints of the listing, flush, queue-manager and
// pickup services and never opens a queue file itself.
#include "argv.h"
#include "cmd_setup.h"
#include "events.h"
#include "flush_clnt.h"
#include "iostuff.h"
#include "mail_conf.h"
#include "mail_dict.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "mail_run.h"
#include "msg.h"
#include "queuectl_params.h"
#include "sys_exits.h"
#include "user_acl.h"
#include "valid_hostname.h"
#include "valid_mailhost_addr.h"
#include "vstream.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

enum class operation { none, list, flush_queue, flush_site, flush_file };

// How long pending trigger writes may take to complete.
constexpr int trigger_drain_sec = 2;
// The copy of the listing moves blocks of at most this size.
constexpr ssize_t copy_block = 4096;
// Longest argument shown in an error message.
constexpr size_t shown_arg_max = 100;

[[noreturn]] void usage(void) {
    msg_fatal_status(EX_USAGE,
                     "usage: queuectl -f | queuectl -i queueid | queuectl -p | queuectl -s site");
}

// The super-user and the mail owner always pass; others must be on acl.
void check_access(const char *acl, const char *what) {
    // The real user id is tested: set-group-id leaves it alone, so it still names the person who
    // ran the command.
    uid_t uid = getuid();
    if (uid == 0 || uid == var_owner_uid)
        return;
    // A null result lets the user through; otherwise the result is the user name shown in the
    // error.
    if (const char *who = check_user_acl_byuid(acl, uid))
        msg_fatal_status(EX_NOPERM, "User %s(%ld) is not allowed to %s the mail queue", who,
                         (long)uid, what);
}

// Copies the listing to standard output; a reader that went away ends it
// quietly.
void copy_listing(VSTREAM *listing) {
    char buf[copy_block];
    ssize_t len;

    // Flushing after each block makes a failed write show up in the same pass and lets the listing
    // appear while the service is still sending. A zero or negative length ends the copy.
    while ((len = vstream_fread(listing, buf, sizeof(buf))) > 0) {
        if (vstream_fwrite(VSTREAM_OUT, buf, len) != len || vstream_fflush(VSTREAM_OUT) != 0) {
            // EPIPE arrives as an ordinary error because main() ignores SIGPIPE. The break still
            // leads to the close below.
            if (errno == EPIPE)
                break;
            msg_fatal("write error: %m");
        }
    }
    if (vstream_fclose(listing) != 0 && errno != EPIPE)
        msg_warn("close: %m");
}

void list_queue(void) {
    check_access(var_mailq_acl, "view");
    VSTREAM *listing = mail_connect(MAIL_CLASS_PUBLIC, var_queuelist_service, BLOCKING);
    if (listing != nullptr) {
        // copy_listing() also closes the stream, so nothing is left to release here.
        copy_listing(listing);
        return;
    }
    // errno still comes from mail_connect(), so no other call may be put in between. A refused
    // connection is reported as such, even to the super-user, and does not lead to the direct
    // route below.
    if (errno == EACCES)
        msg_fatal_status(EX_SOFTWARE, "Connect to the %s %s service: %m", var_mail_name,
                         var_queuelist_service);
    if (geteuid() != 0)
        msg_fatal_status(EX_UNAVAILABLE, "Queue report unavailable - mail system is down");

    // The super-user reads the queue directly, through the listing program.
    msg_warn("Mail system is down -- accessing queue directly");
    ARGV *argv = argv_alloc(6);
    argv_add(argv, var_queuelist_service, "-u", "-S", (char *)nullptr);
    // Hands on the caller's verbosity: with msg_verbose at 2 the listing program gets -v twice.
    for (int level = 0; level < msg_verbose; level++)
        argv_add(argv, "-v", (char *)nullptr);
    // The argument vector needs its closing null pointer before it is run, and after the last
    // argument is added.
    argv_terminate(argv);
    (void)vstream_fflush(VSTREAM_OUT);
    (void)mail_run_foreground(var_daemon_dir, argv->argv);
    argv_free(argv);
}

void flush_queue(void) {
    check_access(var_flush_acl, "flush");
    // The second request is made only when the first one succeeded; a failure of either ends the
    // program.
    if (mail_flush_deferred() < 0 || mail_flush_maildrop() < 0)
        msg_fatal_status(EX_UNAVAILABLE, "Cannot flush mail queue - mail system is down");
    // The requests may still be waiting to be written. Returning to main() at once would end the
    // process and lose them, so the event loop runs for up to two seconds first.
    event_drain(trigger_drain_sec);
}

// Turns a status other than FLUSH_STATUS_OK into an exit. Each case ends the program, so none
// falls into the next. The caller's text in unknown is used just for a status that has no case
// here.
[[noreturn]] void flush_failed(int status, const char *what, const char *unknown) {
    switch (status) {
    case FLUSH_STATUS_BAD:
        msg_fatal_status(EX_USAGE, "Invalid request: \"%s\"", what);
    case FLUSH_STATUS_FAIL:
        msg_fatal_status(EX_UNAVAILABLE, "Cannot flush mail queue - mail system is down");
    case FLUSH_STATUS_DENY:
        msg_fatal_status(EX_UNAVAILABLE, "Flush service is not configured for destination \"%s\"",
                         what);
    default:
        msg_fatal_status(EX_SOFTWARE, "%s %d", unknown, status);
    }
}

void flush_site(const char *site) {
    check_access(var_flush_acl, "flush");
    // Comes before the site request, and after main() has read the configuration.
    flush_init();
    int status = flush_send_site(site);
    if (status != FLUSH_STATUS_OK)
        flush_failed(status, site, "Unknown flush server reply status");
}

void flush_file(const char *queue_id) {
    check_access(var_flush_acl, "flush");
    int status = flush_send_file(queue_id);
    // Only the site request can be refused as not configured.
    if (status == FLUSH_STATUS_DENY)
        msg_fatal_status(EX_SOFTWARE, "Unexpected flush server reply status %d", status);
    if (status != FLUSH_STATUS_OK)
        flush_failed(status, queue_id, "Unexpected flush server reply status");
}

// Goes with the %.100s in the messages of validate(): an argument of 100 characters is shown whole
// with nothing added, one of 101 is cut and gets the dots.
const char *ellipsis(const char *arg) {
    return strlen(arg) > shown_arg_max ? "..." : "";
}

// Checks the argument's form before any service is contacted. Listing and flushing the whole queue
// come here with a null arg, which neither branch reads.
void validate(operation op, const char *arg) {
    if (op == operation::flush_site) {
        // A leading bracket marks an address literal, which has its own syntax; anything else must
        // be a host name.
        bool ok = arg[0] == '[' ? valid_mailhost_literal(arg, 0) : valid_hostname(arg, 0);
        if (!ok)
            msg_fatal_status(EX_USAGE,
                             "Cannot flush mail queue - invalid destination: \"%.100s%s\"", arg,
                             ellipsis(arg));
    } else if (op == operation::flush_file && !mail_queue_id_ok(arg)) {
        msg_fatal_status(EX_USAGE, "Cannot flush queue ID - invalid name: \"%.100s%s\"", arg,
                         ellipsis(arg));
    }
}

} // namespace

int main(int argc, char **argv) {
    cmd_setup_stdio(0, EX_UNAVAILABLE);
    cmd_setup_logging(argv[0], CMD_SETUP_LOG_BOTH);
    cmd_setup_fatal_status(EX_UNAVAILABLE);

    operation op = operation::none;
    const char *arg = nullptr;
    // Allows one operation per run. A second one is a usage error even when it repeats the first,
    // as in -p -p, so an earlier argument is never silently replaced.
    auto choose = [&](operation chosen, const char *value) {
        if (op != operation::none)
            usage();
        op = chosen;
        arg = value;
    };
    int ch;
    while ((ch = getopt(argc, argv, "c:fi:ps:v")) > 0) {
        switch (ch) {
        case 'c':
            cmd_setup_config_dir(optarg, EX_UNAVAILABLE);
            break;
        case 'f':
            choose(operation::flush_queue, nullptr);
            break;
        case 'i':
            choose(operation::flush_file, optarg);
            break;
        case 'p':
            choose(operation::list, nullptr);
            break;
        case 's':
            choose(operation::flush_site, optarg);
            break;
        case 'v':
            // Verbose logging shows what others mail: the super-user only.
            if (geteuid() == 0)
                msg_verbose++;
            break;
        default:
            usage();
        }
    }
    if (optind < argc || op == operation::none)
        usage();

    // The order matters: the options are parsed first so that -c can name the directory read here,
    // and the table fills the access lists that check_access() needs later.
    cmd_setup_read_config();
    mail_dict_init();
    get_mail_conf_str_table(queuectl_str_table);
    if (geteuid() != 0)
        cmd_setup_clean_env();
    if (chdir(var_queue_dir) < 0)
        msg_fatal_status(EX_UNAVAILABLE, "chdir %s: %m", var_queue_dir);
    // Without this, a reader that quits early would kill the process before copy_listing() could
    // see EPIPE.
    signal(SIGPIPE, SIG_IGN);
    validate(op, arg);

    switch (op) {
    case operation::list:
        list_queue();
        break;
    case operation::flush_queue:
        flush_queue();
        break;
    case operation::flush_site:
        flush_site(arg);
        break;
    case operation::flush_file:
        flush_file(arg);
        break;
    // Already turned away after the option loop; the case keeps the switch complete.
    case operation::none:
        usage();
    }
    return 0;
}

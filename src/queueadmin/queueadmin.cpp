// queueadmin - the super-user's queue maintenance: deletes, holds,
// releases and requeues messages by queue id or wholesale, removes stale
// temporary files, moves files into the hash subdirectories they belong
// in and renames files whose names no longer match their inode numbers.
// It works on the queue directory as the mail owner and talks to no
// service; it is meant for a stopped or idle mail system.
#include "queueadmin.h"

#include "argv.h"
#include "cmd_setup.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "set_ugid.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

// One action by id with the ids given for it.
struct by_id_action {
    int one;     // QA_*_ONE
    int all;     // QA_*_ALL
    char option; // the option letter, for the warning
    bool (*run)(const char *const *list, const char *id);
    const char *const *defaults;
    ARGV *ids;
};

by_id_action by_id[] = {
    {.one = QA_DELETE_ONE,
     .all = QA_DELETE_ALL,
     .option = 'd',
     .run = queueadmin_delete,
     .defaults = queueadmin_default_queues,
     .ids = nullptr},
    {.one = QA_REQUEUE_ONE,
     .all = QA_REQUEUE_ALL,
     .option = 'r',
     .run = queueadmin_requeue,
     .defaults = queueadmin_default_queues,
     .ids = nullptr},
    {.one = QA_HOLD_ONE,
     .all = QA_HOLD_ALL,
     .option = 'h',
     .run = queueadmin_hold,
     .defaults = queueadmin_hold_queues,
     .ids = nullptr},
    {.one = QA_RELEASE_ONE,
     .all = QA_RELEASE_ALL,
     .option = 'H',
     .run = queueadmin_release,
     .defaults = queueadmin_release_queues,
     .ids = nullptr},
};

constexpr const char all_word[] = "ALL";
constexpr const char stdin_word[] = "-";

[[noreturn]] void usage(const char *myname) {
    msg_fatal("usage: %s [-c config_dir] [-d queue_id (delete)] [-h queue_id (hold)] "
              "[-H queue_id (un-hold)] [-p (purge temporary files)] [-r queue_id (requeue)] "
              "[-s (structure fix)] [-S (redundant structure fix)][-v (verbose)] [queue...]",
              myname);
}

by_id_action &action_of(char option) {
    for (by_id_action &a : by_id)
        if (a.option == option)
            return a;
    msg_panic("no action for option -%c", option);
}

int add_id(char option, const char *id) {
    by_id_action &a = action_of(option);
    if (strcmp(id, all_word) == 0)
        return a.all;
    if (a.ids == nullptr)
        a.ids = argv_alloc(1);
    argv_add(a.ids, id, (char *)nullptr);
    return a.one;
}

void catch_signals(void) {
    signal(SIGINT, queueadmin_interrupt);
    signal(SIGQUIT, queueadmin_interrupt);
    // A caller that ignores hang-up or termination keeps them ignored.
    for (int sig : {SIGTERM, SIGHUP})
        if (signal(sig, SIG_IGN) != SIG_IGN)
            signal(sig, queueadmin_interrupt);
    msg_cleanup([] { queueadmin_interrupt(0); });
}

// Runs one action on each of its ids ("-": one per line of standard
// input); the count of those it handled.
int run_by_id(const by_id_action &a, const char *const *list) {
    int done = 0;
    for (char **cpp = a.ids->argv; *cpp; cpp++) {
        if (strcmp(*cpp, all_word) == 0)
            continue;
        if (strcmp(*cpp, stdin_word) != 0) {
            done += a.run(list, *cpp);
            continue;
        }
        VSTRING *line = vstring_alloc(100);
        while (vstring_get_nonl(line, VSTREAM_IN) != VSTREAM_EOF)
            done += a.run(list, vstring_str(line));
        vstring_free(line);
    }
    return done;
}

void summary_line(const char *what, int count) {
    if (count > 0)
        msg_info("%s: %d message%s", what, count, count > 1 ? "s" : "");
}

} // namespace

int main(int argc, char **argv) {
    const char *myname = cmd_setup_start(argv[0], CMD_SETUP_LOG_BOTH, 1);

    if (getuid() != geteuid() || getgid() != getegid())
        msg_fatal("this vantrel command must not run as a set-uid process");
    if (getuid() != 0)
        msg_fatal("use of this command is reserved for the superuser");

    int actions = 0;
    int ch;
    while ((ch = getopt(argc, argv, "c:d:h:H:pr:sSv")) > 0) {
        switch (ch) {
        case 'c':
            if (optarg[0] != '/')
                msg_fatal("-c requires absolute pathname");
            if (setenv(CONF_ENV_PATH, optarg, 1) < 0)
                msg_fatal("setenv: %m");
            break;
        case 'd':
        case 'h':
        case 'H':
        case 'r':
            actions |= add_id((char)ch, optarg);
            break;
        case 'p':
            actions |= QA_PURGE;
            break;
        case 's':
            actions |= QA_STRUCT;
            break;
        case 'S':
            actions |= QA_STRUCT | QA_STRUCT_LONG;
            break;
        case 'v':
            msg_verbose++;
            break;
        default:
            usage(myname);
        }
    }
    if (actions == 0)
        actions = QA_STRUCT | QA_PURGE;

    cmd_setup_read_config();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);
    set_ugid(var_owner_uid, var_owner_gid);
    catch_signals();

    for (by_id_action &a : by_id) {
        if ((actions & a.all) && (actions & a.one)) {
            msg_warn("option \"-%c ALL\" will ignore other command line queue IDs", a.option);
            actions &= ~a.one;
        }
    }

    // Queue names on the command line replace every default list.
    ARGV *named = nullptr;
    if (optind < argc) {
        named = argv_alloc(argc - optind);
        for (int i = optind; i < argc; i++) {
            (void)queueadmin_queue(argv[i]);
            argv_add(named, argv[i], (char *)nullptr);
        }
        argv_terminate(named);
    }
    const char *const *scan_list = named                       ? named->argv
                                   : actions == QA_HOLD_ALL    ? queueadmin_hold_queues
                                   : actions == QA_RELEASE_ALL ? queueadmin_release_queues
                                                               : queueadmin_default_queues;

    if (actions & ~QA_BY_ID) {
        (void)queueadmin_scan(scan_list, actions);
        // The first scan left "#FIX" names, and the moves of all files.
        if (queueadmin_counts.mismatches > 0)
            (void)queueadmin_scan(scan_list, actions);
    }
    bool renamed = queueadmin_counts.mismatches > 0 || queueadmin_counts.fixed > 0;
    if ((actions & QA_BY_ID) && renamed) {
        msg_error("QUEUE FILE NAMES WERE CHANGED TO MATCH INODE NUMBERS");
        queueadmin_fatal("CHECK YOUR QUEUE IDS AND RE-ISSUE THE COMMAND");
    }

    int *counters[] = {&queueadmin_counts.deleted, &queueadmin_counts.requeued,
                       &queueadmin_counts.held, &queueadmin_counts.released};
    for (size_t i = 0; i < sizeof(by_id) / sizeof(by_id[0]); i++) {
        const by_id_action &a = by_id[i];
        if (actions & a.one)
            *counters[i] += run_by_id(a, named ? named->argv : a.defaults);
    }

    summary_line("Requeued", queueadmin_counts.requeued);
    summary_line("Deleted", queueadmin_counts.deleted);
    summary_line("Placed on hold", queueadmin_counts.held);
    summary_line("Released from hold", queueadmin_counts.released);
    summary_line("Renamed to match inode number", queueadmin_counts.fixed);
    if (renamed)
        msg_warn("QUEUE FILE NAMES WERE CHANGED TO MATCH INODE NUMBERS");
    return 0;
}

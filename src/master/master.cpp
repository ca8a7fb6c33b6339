// master - the resident process of the mail system: reads main.cf and
// master.cf, listens on every service endpoint, wakes services up, and
// reloads its configuration on SIGHUP.
//
// usage: master [-c config_dir] [-D] [-d] [-e exit_time] [-t] [-v]
#include "argv.h"
#include "clean_env.h"
#include "debug_process.h"
#include "events.h"
#include "fd_mode.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_task.h"
#include "mail_version.h"
#include "master_config.h"
#include "master_flow.h"
#include "master_sig.h"
#include "master_spawn.h"
#include "master_vars.h"
#include "msg.h"
#include "msg_syslog.h"
#include "myflock.h"
#include "mymalloc.h"
#include "open_limit.h"
#include "open_lock.h"
#include "safe.h"
#include "safe_open.h"
#include "set_eugid.h"
#include "set_ugid.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "watchdog.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Findable in the binary with strings(1).
[[gnu::used]] const char mail_version_stamp[] = VAR_MAIL_VERSION "=" DEF_MAIL_VERSION;

namespace {

constexpr int master_watchdog_sec = 1000;
constexpr int master_loop_wait_sec = 500;
constexpr int master_reserved_fds = 5;

[[noreturn]] void usage(const char *me) {
    msg_fatal("usage: %s [-c config_dir] [-D (debug)] [-d (don't detach from terminal)] "
              "[-e exit_time] [-t (test)] [-v]",
              me);
}

void master_exit_event(int, void *) {
    msg_info("master exit time has arrived");
    exit(0);
}

// Reopens 0, 1 and 2 on /dev/null, each on its own number.
void detach_stdio(void) {
    for (int fd = 0; fd < 3; fd++) {
        (void)close(fd);
        if (open("/dev/null", O_RDWR, 0) != fd)
            msg_fatal("open /dev/null: %m");
    }
}

// A master that stays in its caller's session still leads a process group
// of its own: terminating signals the whole group, which must not reach
// the shell or program that started it.
void own_process_group(bool new_session) {
    if (new_session) {
        if (setsid() < 0 && getsid(0) != getpid())
            msg_fatal("unable to set session and process group ID: %m");
    } else if (setpgid(0, 0) < 0 && getpgrp() != getpid()) {
        msg_fatal("unable to set process group ID: %m");
    }
}

// Service endpoints are made world-writable; only the private directory
// keeps internal services, root agents among them, from other users.
void check_private_dir(void) {
    struct stat st;

    if (stat(MAIL_CLASS_PRIVATE, &st) < 0)
        return; // making the first endpoint reports it
    if (st.st_uid != var_owner_uid || (st.st_mode & 077) != 0) {
        char *path = concatenate(var_queue_dir, "/", MAIL_CLASS_PRIVATE, (char *)nullptr);
        msg_warn("private directory %s: not owned by %s or open to group or others", path,
                 var_mail_owner);
        myfree(path);
    }
}

// Opens and locks a lock file and writes the process id into it; a
// running master holds the lock.
VSTREAM *take_lock_file(const char *path, VSTRING *why) {
    VSTREAM *fp = open_lock(path, O_RDWR | O_CREAT, 0644, why);

    if (fp == nullptr)
        msg_fatal("open lock file %s: %s", path, vstring_str(why));
    vstream_fprintf(fp, "%*lu\n", 32, static_cast<unsigned long>(getpid()));
    if (vstream_fflush(fp) != 0)
        msg_fatal("cannot update lock file %s: %m", path);
    close_on_exec(vstream_fileno(fp), CLOSE_ON_EXEC);
    return fp;
}

// -t: 0 when no master holds the process-id lock, 1 when one does. The
// lock is only asked about, never taken: a probe that held it for a moment
// would make a master starting at that moment fail to lock the file.
[[noreturn]] void test_lock(const char *path, VSTRING *why) {
    if (access(path, F_OK) < 0)
        exit(0);
    VSTREAM *fp = safe_open(path, O_RDWR, 0, nullptr, (uid_t)-1, (gid_t)-1, why);
    if (fp == nullptr)
        exit(errno == ENOENT ? 0 : 1);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int status = fcntl(vstream_fileno(fp), F_GETLK, &lock);
    exit(status < 0 || lock.l_type != F_UNLCK ? 1 : 0);
}

void refresh_lock(VSTREAM *fp) {
    if (myflock(vstream_fileno(fp), MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE) < 0)
        msg_fatal("refresh exclusive lock: %m");
}

} // namespace

int main(int argc, char **argv) {
    int test_lock_only = 0;
    int debug_me = 0;
    int exit_time = 0;
    int ch;

    umask(077);
    if (safe_getenv(CONF_ENV_VERB))
        msg_verbose = 1;
    if (safe_getenv(CONF_ENV_DEBUG))
        debug_me = 1;
    signal(SIGPIPE, SIG_IGN);
    var_procname = mystrdup(vantrel_basename(argv[0]));

    // Nothing the caller left open reaches a service process.
    for (int fd = 3, limit = open_limit(0); fd < limit; fd++)
        (void)close(fd);

    msg_syslog_init(mail_task(var_procname), LOG_PID, LOG_MAIL);
    check_mail_version(DEF_MAIL_VERSION);

    if (getuid() != 0)
        msg_fatal("the master command is reserved for the superuser");
    if (unsafe() != 0)
        msg_fatal("the master command must not run as a set-uid process");

    while ((ch = getopt(argc, argv, "c:Dde:tv")) > 0) {
        switch (ch) {
        case 'c':
            if (setenv(CONF_ENV_PATH, optarg, 1) < 0)
                msg_fatal("out of memory");
            break;
        case 'D':
            debug_me = 1;
            break;
        case 'd':
            master_detach = 0;
            break;
        case 'e':
            if (!alldig(optarg) || strlen(optarg) > 9 || (exit_time = atoi(optarg)) <= 0)
                usage(argv[0]);
            break;
        case 't':
            test_lock_only = 1;
            break;
        case 'v':
            msg_verbose++;
            break;
        default:
            usage(argv[0]);
        }
    }
    if (argc > optind)
        usage(argv[0]);

    if (master_detach)
        detach_stdio();
    own_process_group(master_detach && !debug_me);

    // Later pipes and endpoints get numbers above 7, clear of the
    // descriptors that each service process is given.
    for (int n = 0; n < master_reserved_fds; n++) {
        int fd = dup(0);
        if (fd < 0)
            msg_fatal("dup(0): %m");
        close_on_exec(fd, CLOSE_ON_EXEC);
    }

    master_vars_init();

    ARGV *import_env = argv_split(var_import_environ, ", \t\r\n");
    clean_env(import_env->argv);
    argv_free(import_env);

    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);

    VSTRING *why = vstring_alloc(100);
    char *pid_path = concatenate(var_pid_dir, "/", var_procname, ".pid", (char *)nullptr);
    if (test_lock_only)
        test_lock(pid_path, why);
    VSTREAM *pid_lock = take_lock_file(pid_path, why);

    char *data_path = concatenate(var_data_dir, "/", var_procname, ".lock", (char *)nullptr);
    set_eugid(var_owner_uid, var_owner_gid);
    VSTREAM *data_lock = take_lock_file(data_path, why);
    set_ugid(getuid(), getgid());

    if (debug_me)
        debug_process();

    check_private_dir();
    master_config();
    master_sigsetup();
    master_flow_init();
    msg_info("daemon started -- version %s, configuration %s", var_mail_version, var_config_dir);

    if (exit_time > 0)
        event_request_timer(master_exit_event, nullptr, exit_time);

    WATCHDOG *watchdog = watchdog_create(master_watchdog_sec, nullptr, nullptr);
    for (;;) {
        refresh_lock(pid_lock);
        refresh_lock(data_lock);
        watchdog_start(watchdog);
        event_loop(master_loop_wait_sec);
        if (master_gotsighup) {
            msg_info("reload -- version %s, configuration %s", var_mail_version, var_config_dir);
            master_gotsighup = 0;
            master_vars_init();
            master_refresh();
        }
        if (master_gotsigchld) {
            if (msg_verbose)
                msg_info("got sigchld");
            master_gotsigchld = 0;
            master_reap_child();
        }
    }
}

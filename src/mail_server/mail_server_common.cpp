// mail_server_common.cpp - start-up, limits, notices and the exit path that
// the four service skeletons share.
#include "chroot_uid.h"
#include "debug_process.h"
#include "dict.h"
#include "events.h"
#include "fd_mode.h"
#include "iostuff.h"
#include "listen.h"
#include "mail_conf.h"
#include "mail_dict.h"
#include "mail_flow.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server_private.h"
#include "mail_task.h"
#include "mail_version.h"
#include "master_proto.h"
#include "msg.h"
#include "msg_syslog.h"
#include "msg_vstream.h"
#include "myflock.h"
#include "mymalloc.h"
#include "parent_watch.h"
#include "resolve_local.h"
#include "safe.h"
#include "safe_open.h"
#include "stream_fd.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "watchdog.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

// Holds the state and steps that service skeletons share, from start-up to exit. mail_server_start
// must run first: it reads configuration and options, handles the service's keys, drops privileges
// and runs the init callbacks. The skeleton then either serves standard input or calls
// mail_server_listen and repeats mail_server_loop_once, whose events lead to the accept functions.
// Each finished client is counted against the use limit, and an idle timer runs while there is
// none. This one object carries the options, callbacks and counters between all these steps.
MAIL_SERVER mail_server;

namespace {

constexpr int client_fd_floor = 128;
// Bounds the wait for a descriptor, so that a carrier connection that stays silent cannot hold the
// process for good.
constexpr int pass_wait_sec = 10;

struct transport_word {
    const char *word;
    mail_server_transport type;
};

constexpr transport_word transport_words[] = {
    {.word = "inet", .type = mail_server_transport::inet},
    {.word = "unix", .type = mail_server_transport::unix_stream},
    {.word = "fifo", .type = mail_server_transport::fifo},
    {.word = "pass", .type = mail_server_transport::pass},
};

// Built once at the end of start-up and used as the path of each client stream, so it must be set
// before the first accept.
char *client_stream_name;

// The timer is known by this function together with a null context; setting and cancelling must
// use the same pair.
void mail_server_idle_event(int, void *) {
    if (msg_verbose)
        msg_info("idle timeout -- exiting");
    mail_server_exit();
}

// The stream log channel of -V and of the terminal refusal.
void log_to_stderr(void) {
    static bool done;

    // Both -V and the terminal refusal may ask for this channel, but it is set up once.
    if (!done) {
        done = true;
        msg_vstream_init(mystrdup(mail_task(var_procname)), VSTREAM_ERR);
    }
}

// -o name=value, into the configuration dictionary; true when it was
// syslog_name.
bool apply_override(const char *arg) {
    // The split works on a copy, which leaves arg whole for the error message. The name points
    // into that copy, so it is compared before the copy is freed.
    char *copy = mystrdup(arg);
    char *name;
    char *value;

    if (const char *err = split_nameval(copy, &name, &value))
        msg_fatal("invalid \"-o %s\" option value: %s", arg, err);
    mail_conf_update(name, value);
    bool is_syslog_name = strcmp(name, VAR_SYSLOG_NAME) == 0;
    myfree(copy);
    return is_syslog_name;
}

// Options, as the master passes them; returns true when -o changed
// syslog_name.
bool parse_options(int argc, char **argv) {
    MAIL_SERVER &ms = mail_server;
    bool new_syslog_name = false;
    int ch;

    // The words from "argv=" on are a command and its own options (the
    // pipe and spawn services): the skeleton's options come before them.
    int option_end = argc;
    // With the words name -v argv=cat -u, the options end at index 2: -v is taken here, -u is not,
    // and ms.argv starts at argv=cat.
    for (int i = 1; i < argc; i++) {
        if (strncasecmp(argv[i], "argv=", strlen("argv=")) == 0) {
            option_end = i;
            break;
        }
    }
    // Silences getopt's own messages on standard error; the default branch reports a bad option
    // through the log.
    opterr = 0;
    while ((ch = getopt(option_end, argv, "cdDi:lm:n:o:s:St:uvVz")) > 0) {
        switch (ch) {
        case 'c':
            ms.chroot_me = true;
            break;
        case 'd':
            ms.tty_ok = true;
            break;
        case 'D':
            ms.debug_me = true;
            break;
        case 'i':
            // Goes into the dictionary and not the variable, because mail_params_init sets the
            // variables from there after the options are parsed.
            mail_conf_update(VAR_IDLE_LIMIT, optarg);
            break;
        case 'l':
            ms.single_process = true;
            break;
        case 'm':
            mail_conf_update(VAR_USE_LIMIT, optarg);
            break;
        case 'n':
            ms.service_name = optarg;
            break;
        case 'o':
            new_syslog_name |= apply_override(optarg);
            break;
        case 's':
            // The length is tested before the conversion, so atoi sees at most 999999 and cannot
            // overflow. An argument of 0 passes the digit test and is refused by the last one.
            if (!alldig(optarg) || strlen(optarg) > 6 || (ms.socket_count = atoi(optarg)) < 1)
                msg_fatal("invalid socket_count: %s", optarg);
            break;
        case 'S':
            ms.stand_alone = true;
            break;
        case 't':
            ms.transport_name = optarg;
            break;
        case 'u':
            ms.unprivileged = true;
            break;
        case 'v':
            msg_verbose++;
            break;
        case 'V':
            log_to_stderr();
            break;
        case 'z':
            ms.unlimited_procs = true;
            break;
        default:
            msg_fatal("invalid option: %c", ch);
        }
    }
    ms.argv = argv + optind;
    return new_syslog_name;
}

[[noreturn]] void unknown_key(int key) {
    msg_panic("%s: unknown argument type: %d", mail_server.myname, key);
}

// The skeleton keys, in the order given.
void handle_keys(va_list ap, int extra_keys) {
    MAIL_SERVER &ms = mail_server;
    int key;

    // Each key must be followed by exactly the argument its case takes, or by none for the
    // solitary, unlimited, privileged and flow delay keys. A mismatch would shift all later
    // arguments, which is why an unknown key ends the process instead of being skipped.
    while ((key = va_arg(ap, int)) != MAIL_SERVER_KEY_END) {
        switch (key) {
        case MAIL_SERVER_KEY_INT_TABLE:
            get_mail_conf_int_table(va_arg(ap, const CONFIG_INT_TABLE *));
            break;
        case MAIL_SERVER_KEY_STR_TABLE:
            get_mail_conf_str_table(va_arg(ap, const CONFIG_STR_TABLE *));
            break;
        case MAIL_SERVER_KEY_BOOL_TABLE:
            get_mail_conf_bool_table(va_arg(ap, const CONFIG_BOOL_TABLE *));
            break;
        case MAIL_SERVER_KEY_TIME_TABLE:
            get_mail_conf_time_table(va_arg(ap, const CONFIG_TIME_TABLE *));
            break;
        case MAIL_SERVER_KEY_RAW_TABLE:
            get_mail_conf_raw_table(va_arg(ap, const CONFIG_RAW_TABLE *));
            break;
        case MAIL_SERVER_KEY_NINT_TABLE:
            get_mail_conf_nint_table(va_arg(ap, const CONFIG_NINT_TABLE *));
            break;
        case MAIL_SERVER_KEY_NBOOL_TABLE:
            get_mail_conf_nbool_table(va_arg(ap, const CONFIG_NBOOL_TABLE *));
            break;
        case MAIL_SERVER_KEY_LONG_TABLE:
            get_mail_conf_long_table(va_arg(ap, const CONFIG_LONG_TABLE *));
            break;
        case MAIL_SERVER_KEY_PRE_INIT:
            ms.pre_init = va_arg(ap, MAIL_SERVER_INIT_FN);
            break;
        case MAIL_SERVER_KEY_POST_INIT:
            ms.post_init = va_arg(ap, MAIL_SERVER_INIT_FN);
            break;
        case MAIL_SERVER_KEY_LOOP:
            ms.loop = va_arg(ap, MAIL_SERVER_LOOP_FN);
            break;
        case MAIL_SERVER_KEY_EXIT:
            ms.exit_fn = va_arg(ap, MAIL_SERVER_INIT_FN);
            break;
        case MAIL_SERVER_KEY_PRE_ACCEPT:
            ms.pre_accept = va_arg(ap, MAIL_SERVER_INIT_FN);
            break;
        case MAIL_SERVER_KEY_SOLITARY:
            // The process can check just what the master told it: -l stands for a limit of one,
            // and -z, tested in the next case, for no limit.
            if (!ms.stand_alone && !ms.single_process)
                msg_fatal("service %s requires a process limit of 1", ms.service_name);
            break;
        case MAIL_SERVER_KEY_UNLIMITED:
            if (!ms.stand_alone && !ms.unlimited_procs)
                msg_fatal("service %s requires a process limit of 0", ms.service_name);
            break;
        case MAIL_SERVER_KEY_PRIVILEGED:
            // Root agents can work neither unprivileged nor jailed.
            if (ms.unprivileged || ms.chroot_me)
                msg_fatal("service %s requires privileged operation", ms.service_name);
            break;
        case MAIL_SERVER_KEY_IN_FLOW_DELAY:
            ms.in_flow_delay = true;
            break;
        case MAIL_SERVER_KEY_PRE_DISCONN:
            if (!(extra_keys & MAIL_SERVER_TAKES_PRE_DISCONN))
                unknown_key(key);
            ms.pre_disconn = va_arg(ap, MAIL_SERVER_DISCONN_FN);
            break;
        case MAIL_SERVER_KEY_WATCHDOG:
            if (!(extra_keys & MAIL_SERVER_TAKES_WATCHDOG))
                unknown_key(key);
            // The key brings a pointer that is read right here, so the table that fills the
            // variable has to come earlier in the key list.
            ms.watchdog_sec = *va_arg(ap, int *);
            break;
        case MAIL_SERVER_KEY_SLOW_EXIT:
            if (!(extra_keys & MAIL_SERVER_TAKES_SLOW_EXIT))
                unknown_key(key);
            ms.slow_exit = va_arg(ap, MAIL_SERVER_INIT_FN);
            break;
        default:
            unknown_key(key);
        }
    }
}

void check_transport(const char *const *transports) {
    MAIL_SERVER &ms = mail_server;

    if (ms.stand_alone)
        return;
    if (ms.transport_name == nullptr)
        msg_fatal("no transport type specified");
    for (const char *const *tp = transports; *tp; tp++) {
        // The name from the command line is matched without regard to case against the service's
        // own list; the exact comparison below then maps the list's word to its type.
        if (fix_strcasecmp(ms.transport_name, *tp) != 0)
            continue;
        for (const transport_word &tw : transport_words)
            if (strcmp(tw.word, *tp) == 0)
                ms.transport = tw.type;
        return;
    }
    msg_fatal("unsupported transport type: %s", ms.transport_name);
}

// GENERATION is written in octal: a digit 8 or 9 is as wrong as a letter.
unsigned read_generation(void) {
    // The value 17 yields 15, and an unset variable yields 0.
    const char *gen = getenv("GENERATION");

    if (gen == nullptr)
        return 0;
    // The empty string needs its own test, since its span and its length are both 0 and would
    // agree.
    if (*gen == 0 || strspn(gen, "01234567") != strlen(gen))
        msg_fatal("bad generation: %s", gen);
    // strtoul sets errno on overflow but does not clear it on success. The second test catches
    // values that fit a long but not an unsigned.
    errno = 0;
    unsigned long value = strtoul(gen, nullptr, 8);
    if (errno == ERANGE || value > UINT_MAX)
        msg_fatal("bad generation: %s", gen);
    if (msg_verbose)
        msg_info("process generation: %s (%lo)", gen, value);
    return static_cast<unsigned>(value);
}

// Siblings take turns waiting for a client through this lock.
VSTREAM *open_accept_lock(void) {
    MAIL_SERVER &ms = mail_server;
    // The name is made of transport and service, so all processes of one endpoint open the same
    // file: unix and cleanup give unix.cleanup.
    char *path =
        concatenate(var_pid_dir, "/", ms.transport_name, ".", ms.service_name, (char *)nullptr);
    VSTRING *why = vstring_alloc(100);
    VSTREAM *fp = safe_open(path, O_CREAT | O_RDWR, 0600, nullptr, -1, -1, why);

    if (fp == nullptr)
        msg_fatal("open lock file %s: %s", path, vstring_str(why));
    close_on_exec(vstream_fileno(fp), CLOSE_ON_EXEC);
    vstring_free(why);
    myfree(path);
    return fp;
}

// The signal that the kernel sends when the master dies (no service uses
// it otherwise).
constexpr int master_death_signal = SIGUSR2;

// The listening descriptors of a process whose master died are replaced by
// this one, which is never readable: the endpoints go free at once for a
// new master, even while this process is busy with a client, and the
// numbers stay taken, so that no later descriptor is mistaken for a
// listener by the event loop.
int listen_placeholder_fd = -1;

void close_listeners(int) {
    // This runs as a signal handler, so it sticks to dup2, which may be called there, and restores
    // errno for the code it interrupted. dup2 closes the old listener and fills its number in one
    // step.
    int saved_errno = errno;
    for (int fd = MASTER_LISTEN_FD; fd < MASTER_LISTEN_FD + mail_server.socket_count; fd++)
        (void)dup2(listen_placeholder_fd, fd);
    errno = saved_errno;
}

// After the privileges are dropped: a change of user clears the request.
void watch_master_death(void) {
    int fds[2];

    if (pipe(fds) < 0)
        msg_fatal("pipe: %m");
    close_on_exec(fds[0], CLOSE_ON_EXEC);
    close_on_exec(fds[1], CLOSE_ON_EXEC);
    // The write end, with the read end kept open: never readable.
    listen_placeholder_fd = fds[1];

    struct sigaction action = {};
    // The placeholder is in place before the handler is installed, since the signal may arrive at
    // any moment after that.
    action.sa_handler = close_listeners;
    // Calls interrupted by the signal are restarted where the system allows it, so work for a
    // current client goes on.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(master_death_signal, &action, nullptr) < 0)
        msg_fatal("sigaction: %m");
    // A failure is just a warning: the process can still serve, but its listeners are not replaced
    // by signal when the master dies.
    if (prctl(PR_SET_PDEATHSIG, master_death_signal) < 0)
        msg_warn("prctl PR_SET_PDEATHSIG: %m");
    // The master may have died before the request, even before this
    // process noted its parent (which then is already the adopting one):
    // its end of the status channel is closed then, so ours reads the end.
    if (parent_watch_is_gone() || readable(MASTER_STATUS_FD))
        close_listeners(master_death_signal);
}

} // namespace

// Runs the common start-up in a fixed order and returns with privileges dropped; any failed step
// ends the process. Configuration comes first, then the options that override it, then the
// variables and the service's own tables. The pre_init callback still has the starting rights and
// sees the whole file system, while post_init runs after chroot_uid. Where take_lock is set, the
// lock is opened only if sibling processes are possible. The caller must go on with
// mail_server_serve_stdin or mail_server_listen.
void mail_server_start(const char *myname, int argc, char **argv, va_list ap, int extra_keys,
                       const char *const *transports, bool take_lock) {
    MAIL_SERVER &ms = mail_server;

    // Before anything slow: the parent now is the master.
    parent_watch_start();
    ms.myname = myname;
    ms.service_name = vantrel_basename(argv[0]);
    ms.socket_count = 1;
    if (safe_getenv(CONF_ENV_VERB))
        msg_verbose = 1;
    if (safe_getenv(CONF_ENV_DEBUG))
        ms.debug_me = true;

    // Writing to a closed peer or beyond the file size limit then fails with EPIPE or EFBIG
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    var_procname = mystrdup(vantrel_basename(argv[0]));
    set_mail_conf_str(VAR_PROCNAME, var_procname);

    msg_syslog_init(mail_task(var_procname), LOG_PID, LOG_MAIL);
    if (msg_verbose)
        msg_info("daemon started");
    check_mail_version(DEF_MAIL_VERSION);

    mail_conf_suck();
    mail_dict_init();

    // Options come after the configuration is read, so that -o wins, and before mail_params_init,
    // so that the variables see it.
    bool new_syslog_name = parse_options(argc, argv);

    mail_params_init();
    // The log was opened before the options were known, so a changed syslog_name needs a second
    // opening.
    if (new_syslog_name)
        msg_syslog_init(mail_task(var_procname), LOG_PID, LOG_MAIL);

    if (!ms.tty_ok && !ms.stand_alone && isatty(STDIN_FILENO)) {
        log_to_stderr();
        msg_fatal("do not run this command by hand");
    }

    handle_keys(ap, extra_keys);

    const char *root_dir = ms.chroot_me ? var_queue_dir : nullptr;
    const char *user_name = ms.unprivileged ? var_mail_owner : nullptr;

    check_transport(transports);
    ms.generation = read_generation();

    if (ms.debug_me)
        debug_process();

    // Opened while the process still has its starting rights and root directory; later the path
    // might be out of reach.
    if (take_lock && !ms.stand_alone && !ms.single_process)
        ms.lock_fp = open_accept_lock();

    // From here on relative names are taken from the queue directory, in the init callbacks too.
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir(\"%s\"): %m", var_queue_dir);

    if (ms.pre_init)
        ms.pre_init(ms.service_name, ms.argv);

    // Both read files that a chroot jail lacks; so does the first open of
    // a loadable table type, whose modules a jailed process loads now.
    resolve_local_init();
    tzset();
    if (root_dir != nullptr)
        dict_open_load_modules();

    // Anything that needs the starting rights or files outside the jail must come before this
    // call.
    chroot_uid(root_dir, user_name);

    if (ms.post_init)
        ms.post_init(ms.service_name, ms.argv);

    client_stream_name = concatenate(ms.service_name, " socket", (char *)nullptr);
}

void mail_server_listen(EVENT_NOTIFY_FN accept_fn, EVENT_NOTIFY_FN disconnect_fn) {
    MAIL_SERVER &ms = mail_server;

    watch_master_death();
    mail_server_idle_reset();
    for (int fd = MASTER_LISTEN_FD; fd < MASTER_LISTEN_FD + ms.socket_count; fd++) {
        // The descriptor number itself travels as the context pointer and is cast back in the
        // accept functions, so there is nothing to allocate or free.
        event_enable_read(fd, accept_fn, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
        close_on_exec(fd, CLOSE_ON_EXEC);
    }
    event_enable_read(MASTER_STATUS_FD, disconnect_fn, nullptr);
    close_on_exec(MAIL_FLOW_READ_FD, CLOSE_ON_EXEC);
    close_on_exec(MAIL_FLOW_WRITE_FD, CLOSE_ON_EXEC);
    close_on_exec(MASTER_STATUS_FD, CLOSE_ON_EXEC);
    // A service that set no period of its own, which leaves 0 here, gets the general daemon
    // timeout.
    ms.watchdog = watchdog_create(ms.watchdog_sec > 0 ? ms.watchdog_sec : var_daemon_timeout,
                                  nullptr, nullptr);
}

void mail_server_loop_once(void) {
    MAIL_SERVER &ms = mail_server;

    if (ms.lock_fp) {
        // The wait for the lock lasts as long as a sibling holds it, which says nothing about this
        // process being stuck; the watchdog is therefore stopped until the lock is held.
        watchdog_stop(ms.watchdog);
        if (myflock(vstream_fileno(ms.lock_fp), MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE) < 0)
            msg_fatal("select lock: %m");
    }
    watchdog_start(ms.watchdog);
    // The loop callback chooses how long to wait for events; without one, -1 waits with no limit.
    event_loop(ms.loop ? ms.loop(ms.service_name, ms.argv) : -1);
}

void mail_server_serve_stdin(MULTI_SERVER_FN service) {
    // Joins standard input and output into one stream with separate buffers, so the service can
    // treat it like a client connection.
    vstream_control(VSTREAM_IN, CA_VSTREAM_CTL_DOUBLE, CA_VSTREAM_CTL_WRITE_FD(STDOUT_FILENO),
                    CA_VSTREAM_CTL_END);
    service(VSTREAM_IN, mail_server.service_name, mail_server.argv);
    (void)vstream_fflush(VSTREAM_IN);
    mail_server_exit();
}

void mail_server_exit(void) {
    if (mail_server.exit_fn)
        mail_server.exit_fn(mail_server.service_name, mail_server.argv);
    exit(0);
}

void mail_server_master_gone(int, void *) {
    if (msg_verbose)
        msg_info("master disconnect -- exiting");
    mail_server_exit();
}

// Returns the seconds that were left, or -1 when no timer was running or no limit is set. That
// value is meant for mail_server_idle_restore, which skips negative values but accepts 0.
int mail_server_idle_cancel(void) {
    if (var_idle_limit <= 0)
        return -1;
    return event_cancel_timer(mail_server_idle_event, nullptr);
}

void mail_server_idle_restore(int seconds_left) {
    if (seconds_left >= 0)
        event_request_timer(mail_server_idle_event, nullptr, seconds_left);
}

void mail_server_idle_reset(void) {
    if (var_idle_limit > 0)
        event_request_timer(mail_server_idle_event, nullptr, var_idle_limit);
}

// Does nothing in a process that opened no lock, so accept code can call it without asking.
void mail_server_unlock(void) {
    if (mail_server.lock_fp &&
        myflock(vstream_fileno(mail_server.lock_fp), MYFLOCK_STYLE_POSIX, MYFLOCK_UNLOCK) < 0)
        msg_fatal("select unlock: %m");
}

int mail_server_accept(int listen_fd) {
    switch (mail_server.transport) {
    case mail_server_transport::inet:
        return inet_accept(listen_fd);
    case mail_server_transport::pass:
        break;
    default:
        return stream_accept(listen_fd);
    }

    // A pass endpoint: the carrier connection brings the client's
    // descriptor; a carrier that brings none is a failed accept.
    int carrier = stream_accept(listen_fd);
    // Nothing is open yet, so errno is passed on as stream_accept left it.
    if (carrier < 0)
        return -1;
    int fd = -1;
    if (read_wait(carrier, pass_wait_sec) == 0) {
        // A carrier that closes without sending may leave errno at 0, and EAGAIN would be passed
        // over by mail_server_accept_failed. Both become EPROTO, so the failure is logged.
        errno = 0;
        fd = stream_recv_fd(carrier);
        if (fd < 0 && (errno == 0 || errno == EAGAIN))
            errno = EPROTO;
    }
    // Closing the carrier may change errno, which the caller still needs.
    int saved_errno = errno;
    (void)close(carrier);
    errno = saved_errno;
    return fd;
}

void mail_server_accept_failed(void) {
    // EAGAIN means there was no connection left to take, for instance because a sibling got it
    // first; that is ordinary and not logged.
    if (errno != EAGAIN)
        msg_error("accept connection: %m");
}

bool mail_server_accepted_ready(void) {
    return mail_server.transport != mail_server_transport::pass;
}

VSTREAM *mail_server_client_stream(int fd) {
    // A descriptor received over a pass endpoint still has to be made blocking and closed on exec
    // here.
    if (!mail_server_accepted_ready()) {
        non_blocking(fd, BLOCKING);
        close_on_exec(fd, CLOSE_ON_EXEC);
    }
    VSTREAM *stream = vstream_fdopen(fd, O_RDWR);
    // Double-buffered: a reply must not drop requests that the client
    // pipelined behind the one being answered.
    vstream_control(stream, CA_VSTREAM_CTL_PATH(client_stream_name), CA_VSTREAM_CTL_DOUBLE,
                    CA_VSTREAM_CTL_END);
    timed_ipc_setup(stream);
    return stream;
}

// Returns one accepted descriptor, or -1 after reporting the failure. On success the idle timer
// stays off and time_left tells the caller what remained; on failure it resumes from there. With
// 40 of 100 seconds left, a failed accept continues at 40, so failures do not prolong an idle
// process.
int mail_server_accept_one(void *context, int *time_left) {
    MAIL_SERVER &ms = mail_server;
    int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(context));

    *time_left = mail_server_idle_cancel();
    if (ms.pre_accept)
        ms.pre_accept(ms.service_name, ms.argv);
    int fd = mail_server_accept(listen_fd);
    int saved_errno = errno;
    // Released as soon as the accept is over, so a sibling can wait for the next client while this
    // one is served. The unlock may change errno, hence the saved copy.
    mail_server_unlock();
    if (fd < 0) {
        errno = saved_errno;
        mail_server_accept_failed();
        mail_server_idle_restore(*time_left);
    }
    return fd;
}

VSTREAM *mail_server_accept_client(void *context) {
    MAIL_SERVER &ms = mail_server;
    int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(context));
    // With clients connected no idle timer should be running, and -1 makes the restore after a
    // failed accept do nothing.
    int time_left = ms.client_count == 0 ? mail_server_idle_cancel() : -1;

    if (ms.pre_accept)
        ms.pre_accept(ms.service_name, ms.argv);
    int fd = mail_server_accept(listen_fd);
    if (fd < 0) {
        mail_server_accept_failed();
        mail_server_idle_restore(time_left);
        return nullptr;
    }
    // Low numbers stay free for the service's own use.
    if (fd < client_fd_floor) {
        // Takes the lowest free number from the floor upwards: descriptor 9 becomes 128, or 129 if
        // 128 is in use.
        int high_fd = fcntl(fd, F_DUPFD_CLOEXEC, client_fd_floor);
        if (high_fd < 0)
            msg_fatal("fcntl F_DUPFD: %m");
        (void)close(fd);
        fd = high_fd;
    }
    if (msg_verbose)
        msg_info("connection established fd %d", fd);
    ms.client_count++;
    return mail_server_client_stream(fd);
}

void mail_server_end_client(VSTREAM *stream, void (*before_close)(VSTREAM *)) {
    MAIL_SERVER &ms = mail_server;

    if (msg_verbose)
        msg_info("connection closed fd %d", vstream_fileno(stream));
    // Both callbacks run while the stream is still open, so they can use it; neither may close it,
    // as that happens below.
    if (ms.pre_disconn)
        ms.pre_disconn(stream, ms.service_name, ms.argv);
    if (before_close)
        before_close(stream);
    (void)vstream_fclose(stream);
    ms.client_count--;
    // A use is counted when the client leaves, not when it arrives. The idle timer restarts only
    // when this was the last client.
    mail_server_count_use();
    if (ms.client_count == 0)
        mail_server_idle_reset();
}

int mail_server_notify(int status) {
    return master_notify(var_pid, mail_server.generation, status);
}

void mail_server_flow_sleep(void) {
    if (!mail_server_flow_token()) {
        unsigned left = static_cast<unsigned>(var_in_flow_delay);
        while (left > 0) // the watchdog's alarm cuts a sleep short
            left = sleep(left);
    }
}

bool mail_server_flow_token(void) {
    // A service without the flow delay gets true and takes nothing; otherwise one token is
    // consumed, and false tells the caller to wait.
    return !mail_server.in_flow_delay || mail_flow_get(1) > 0;
}

void mail_server_count_use(void) {
    // Stops at INT_MAX, because a process without a use limit could otherwise overflow the
    // counter.
    if (mail_server.use_count < INT_MAX)
        mail_server.use_count++;
}

bool mail_server_use_left(void) {
    // With the master gone, the work in hand is the last.
    if (parent_watch_is_gone())
        return false;
    // A limit of 0 means unlimited. With a limit of 100, a count of 99 still allows another client
    // and a count of 100 does not.
    return var_use_limit == 0 || mail_server.use_count < var_use_limit;
}

int mail_server_drain(const char *myname) {
    // The child carries on with the open clients and is the one that sees 0 returned. If the fork
    // fails, the original process gets -1 with its listeners untouched.
    switch (fork()) {
    case -1:
        return -1;
    case 0:
        break;
    default:
        // _exit skips the exit handlers and buffered output, which now belong to the child.
        _exit(0);
    }
    (void)msg_cleanup(nullptr);
    // The event state was set up by the parent and has to be renewed for the child before any
    // further event call.
    event_fork();
    for (int fd = MASTER_LISTEN_FD; fd < MASTER_LISTEN_FD + mail_server.socket_count; fd++) {
        event_disable_readwrite(fd);
        (void)close(fd);
        // Keeps the number taken, so no later descriptor lands on it.
        if (dup2(STDIN_FILENO, fd) < 0)
            msg_warn("%s: dup2(%d, %d): %m", myname, STDIN_FILENO, fd);
    }
    // Once a single client has been counted, mail_server_use_left returns false, and a loop that
    // also waits for its clients ends with the last of them.
    var_use_limit = 1;
    return 0;
}

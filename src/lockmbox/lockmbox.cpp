// lockmbox - runs a command while holding a mailbox locked the way the
// delivery agents lock it. The command never runs unlocked and no lock
// outlives the command: the signals that would end lockmbox go on to the
// command, and the lock is released once the command has ended.
#include "cmd_setup.h"
#include "dsn_buf.h"
#include "lockmbox_params.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mbox_conf.h"
#include "mbox_open.h"
#include "msg.h"
#include "sys_exits.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int passed_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int signal_exit_status = 1;

// The mailbox held locked; released by the fatal path too.
MBOX *held_mbox;
volatile pid_t command_pid;

void release_mailbox(void) {
    if (MBOX *mp = held_mbox) {
        held_mbox = nullptr;
        vstream_fclose(mp->fp);
        mbox_release(mp);
    }
}

void pass_signal(int sig) {
    if (command_pid > 0)
        (void)kill(command_pid, sig);
}

void block_passed_signals(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : passed_signals)
        sigaddset(&set, sig);
    sigprocmask(how, &set, nullptr);
}

void set_passed_signals(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int sig : passed_signals)
        sigaction(sig, &action, nullptr);
}

[[noreturn]] void run_command(char **command) {
    // The command's own failures are its own, not a temporary one of ours.
    (void)msg_fatal_default_status(1);
    msg_cleanup(nullptr);
    set_passed_signals(SIG_DFL);
    block_passed_signals(SIG_UNBLOCK);
    execvp(command[0], command);
    msg_fatal("execvp %s: %m", command[0]);
}

// Forks with retries; -1 when every attempt failed.
pid_t fork_command(const char *name) {
    for (int attempt = 1; attempt <= var_fork_tries; attempt++) {
        pid_t pid = fork();
        if (pid >= 0)
            return pid;
        msg_warn("fork %s: %m", name);
        if (attempt < var_fork_tries)
            sleep((unsigned)var_fork_delay);
    }
    return -1;
}

int wait_command(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            msg_fatal("waitpid: %m");
    return WIFEXITED(status) ? WEXITSTATUS(status) : signal_exit_status;
}

[[noreturn]] void usage(const char *myname) {
    msg_fatal("usage: %s [-c config_dir] [-l lock_style] [-v] folder command...", myname);
}

} // namespace

int main(int argc, char **argv) {
    const char *myname = cmd_setup_start(argv[0], CMD_SETUP_LOG_STDERR, EX_TEMPFAIL);
    cmd_setup_fatal_status(EX_TEMPFAIL);

    const char *lock_style = nullptr;
    int ch;
    // Options end at the folder: the command's own are not ours.
    while ((ch = getopt(argc, argv, "+c:l:v")) > 0) {
        switch (ch) {
        case 'c':
            cmd_setup_config_dir(optarg, EX_TEMPFAIL);
            break;
        case 'l':
            lock_style = optarg;
            break;
        case 'v':
            msg_verbose++;
            break;
        default:
            usage(myname);
        }
    }
    if (argc - optind < 2)
        usage(myname);
    const char *folder = argv[optind];
    char **command = argv + optind + 1;

    cmd_setup_read_config();
    get_mail_conf_str_table(lockmbox_str_table);
    int lock_mask = mbox_lock_mask(lock_style != nullptr ? lock_style : var_mailbox_lock);

    DSN_BUF *why = dsb_create();
    held_mbox = mbox_open(folder, O_APPEND | O_WRONLY | O_CREAT, 0600, nullptr, (uid_t)-1,
                          (gid_t)-1, lock_mask, "5.2.0", why);
    if (held_mbox == nullptr)
        msg_fatal("open file %s: %s", folder, vstring_str(why->reason));
    dsb_free(why);
    msg_cleanup(release_mailbox);

    // Until the command's pid is known, a passed signal waits.
    block_passed_signals(SIG_BLOCK);
    set_passed_signals(pass_signal);
    pid_t pid = fork_command(command[0]);
    if (pid == 0)
        run_command(command);
    if (pid < 0) {
        release_mailbox();
        return EX_TEMPFAIL;
    }
    command_pid = pid;
    block_passed_signals(SIG_UNBLOCK);

    int status = wait_command(pid);
    release_mailbox();
    return status;
}

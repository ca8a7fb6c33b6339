// master_sig.cpp - the master's signal handling.
#include "master_sig.h"

#include "events.h"
#include "fd_mode.h"
#include "killme_after.h"
#include "msg.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

// Turns signals into work for the main loop and ends the whole process group on a fatal signal.
// The SIGHUP and SIGCHLD handlers set a flag and write a byte to a pipe, whose read end is
// registered with the event loop; the loop returns and the flags can be acted on. The death
// handler does its work directly. A forked process must call master_sig_child() to drop these
// handlers.
int master_gotsighup;
int master_gotsigchld;

namespace {

int master_sig_pipe[2] = {-1, -1};

constexpr int master_death_signals[] = {SIGINT, SIGQUIT, SIGILL, SIGBUS, SIGSEGV, SIGTERM};

#define SIG_PIPE_WRITE_FD master_sig_pipe[1]

// The byte only makes the event loop return: the main loop acts on the
// flags, outside the handlers.
void wake_main_loop(void) {
    if (write(SIG_PIPE_WRITE_FD, "", 1) != 1)
        msg_warn("write to SIG_PIPE_WRITE_FD failed: %m");
}

void master_sighup(int sig) {
    // The handler can interrupt code that is about to look at errno, so the value is put back
    // after the write.
    int saved_errno = errno;

    master_gotsighup = sig;
    wake_main_loop();
    errno = saved_errno;
}

void master_sigchld(int) {
    int saved_errno = errno;

    master_gotsigchld = 1;
    wake_main_loop();
    errno = saved_errno;
}

void master_sig_event(int, void *) {
    char buf[1];

    // Several signals may have left several bytes; all are drained in one go. The loop ends
    // because the pipe is non-blocking: an empty pipe makes read() return -1.
    while (read(master_sig_pipe[0], buf, 1) > 0)
        continue;
}

// Every child is told to terminate; the master then ends by the same
// signal, with a kill five seconds later should anything hang.
void master_sigdeath(int sig) {
    const char *myname = "master_sigdeath";
    struct sigaction action;
    pid_t pid = getpid();

    killme_after(5);

    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = SIG_IGN;
    // kill(0, ...) also reaches the master, which must ignore SIGTERM or it would enter its own
    // handler.
    if (sigaction(SIGTERM, &action, nullptr) < 0)
        msg_fatal("%s: sigaction: %m", myname);
    if (kill(0, SIGTERM) < 0)
        msg_fatal("%s: kill process group: %m", myname);

    msg_info("terminating on signal %d", sig);

    // The default action is restored even if sig is SIGTERM, ignored just above. The signal is
    // blocked while its handler runs, so it takes effect when the handler returns.
    action.sa_handler = SIG_DFL;
    if (sigaction(sig, &action, nullptr) < 0)
        msg_fatal("%s: sigaction: %m", myname);
    if (kill(pid, sig) < 0)
        msg_fatal("%s: kill myself: %m", myname);
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction action;

    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    action.sa_handler = handler;
    if (sigaction(sig, &action, nullptr) < 0)
        msg_fatal("%s: sigaction(%d): %m", "master_sigsetup", sig);
}

} // namespace

void master_sigsetup(void) {
    for (int sig : master_death_signals)
        install(sig, master_sigdeath, 0);

    // The pipe must exist before the SIGHUP and SIGCHLD handlers are installed, since they write
    // to it.
    if (pipe(master_sig_pipe) < 0)
        msg_fatal("pipe: %m");
    for (int fd : master_sig_pipe) {
        non_blocking(fd, NON_BLOCKING);
        close_on_exec(fd, CLOSE_ON_EXEC);
    }
    event_enable_read(master_sig_pipe[0], master_sig_event, nullptr);

    install(SIGHUP, master_sighup, SA_RESTART);
    install(SIGCHLD, master_sigchld, SA_RESTART | SA_NOCLDSTOP);
}

void master_sig_child(void) {
    for (int sig : master_death_signals)
        signal(sig, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
}

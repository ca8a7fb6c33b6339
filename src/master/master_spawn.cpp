// master_spawn.cpp - starting, reaping and ending service processes.
#include "master_spawn.h"

#include "argv.h"
#include "doze.h"
#include "events.h"
#include "mail_flow.h"
#include "master_avail.h"
#include "master_flow.h"
#include "master_proto.h"
#include "master_sig.h"
#include "master_wakeup.h"
#include "msg.h"
#include "mymalloc.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// Keeps the processes of all services in one table keyed by process id, and moves each process
// from fork to exit. master_spawn() forks and records a process, the child half arranges its
// descriptors and executes the program, and the reaping functions look up the exited id, judge the
// exit status and drop the record. A failed fork or a failed start throttles the service, and a
// timer lifts that later. The table, each service's total_proc and the throttle flag must change
// together, as the limits and the waiting loops rely on them.
BINHASH *master_child_table;

namespace {

// Raised before each fork and handed to the new process, so that a status notice can be told from
// one by another process with the same id.
unsigned master_generation;

// How long master_delete_children() waits for SIGTERM to work.
constexpr int master_term_wait_sec = 5;
// 10000 microseconds is 10 ms, so the five-second wait makes at most about 500 polls.
constexpr unsigned master_reap_poll_usec = 10000;

MASTER_PROC *master_find_proc(MASTER_PID pid) {
    return static_cast<MASTER_PROC *>(binhash_find(master_child_table, &pid, sizeof(pid)));
}

// Timer callback; the same function and context pair is what master_unthrottle() cancels.
void master_unthrottle_event(int, void *context) {
    master_unthrottle(static_cast<MASTER_SERV *>(context));
}

// ---- In the new process, before exec ----

// Moves fd onto target and closes the original.
void master_move_fd(int fd, int target, const char *dup2_what) {
    // The copy made by dup2() does not inherit close-on-exec, so the target stays open in the
    // executed program. The two numbers must differ: dup2() onto itself does nothing, and the
    // close would then lose the descriptor.
    if (dup2(fd, target) < 0)
        msg_fatal("%s: %s: %m", "master_spawn", dup2_what);
    if (close(fd) < 0)
        msg_fatal("close %d: %m", fd);
}

// Descriptors may have been freed and reused by reloads; anything that
// must be moved and sits where descriptors are moved to goes above that
// range first, so that no move overwrites a descriptor still to be moved.
void master_clear_targets(MASTER_SERV *serv) {
    // The first number above the listener range. If MASTER_LISTEN_FD were 6 and the service had 2
    // listeners, targets 6 and 7 would be in use and everything below 8 would be lifted to 8 or
    // higher.
    int floor = MASTER_LISTEN_FD + serv->listen_fd_count;
    auto lift = [floor](int *fd) {
        if (*fd >= floor)
            return;
        int moved = fcntl(*fd, F_DUPFD, floor);
        if (moved < 0)
            msg_fatal("%s: fcntl F_DUPFD: %m", "master_spawn");
        (void)close(*fd);
        *fd = moved;
    };
    lift(&master_flow_pipe[0]);
    lift(&master_flow_pipe[1]);
    lift(&serv->status_fd[1]);
    for (int n = 0; n < serv->listen_fd_count; n++)
        lift(&serv->listen_fd[n]);
}

[[noreturn]] void master_exec_child(MASTER_SERV *serv, unsigned generation) {
    const char *myname = "master_spawn";

    msg_cleanup(nullptr);
    closelog();

    (void)close(serv->status_fd[0]);
    // The moves below depend on this step. After it every source lies above the targets, and the
    // collision checks merely confirm that before each move.
    master_clear_targets(serv);
    if (master_flow_pipe[0] <= MAIL_FLOW_READ_FD)
        msg_fatal("%s: flow pipe read descriptor <= %d", myname, MAIL_FLOW_READ_FD);
    master_move_fd(master_flow_pipe[0], MAIL_FLOW_READ_FD, "dup2");
    if (master_flow_pipe[1] <= MAIL_FLOW_WRITE_FD)
        msg_fatal("%s: flow pipe write descriptor <= %d", myname, MAIL_FLOW_WRITE_FD);
    master_move_fd(master_flow_pipe[1], MAIL_FLOW_WRITE_FD, "dup2");
    if (serv->status_fd[1] <= MASTER_STATUS_FD)
        msg_fatal("%s: status file descriptor collision", myname);
    master_move_fd(serv->status_fd[1], MASTER_STATUS_FD, "dup2 status_fd");
    for (int n = 0; n < serv->listen_fd_count; n++) {
        if (serv->listen_fd[n] <= MASTER_LISTEN_FD + n)
            msg_fatal("%s: listen file descriptor collision", myname);
        char what[40];
        snprintf(what, sizeof(what), "dup2 listen_fd %d", n);
        master_move_fd(serv->listen_fd[n], MASTER_LISTEN_FD + n, what);
    }

    // The name's size already counts the terminating null. The equals sign and up to 11 octal
    // digits of a 32-bit generation need 12 more bytes, within the 16 added.
    char env[sizeof(MASTER_GEN_NAME) + 16];
    snprintf(env, sizeof(env), "%s=%o", MASTER_GEN_NAME, generation);
    // putenv() keeps the pointer it is given, so the string must be a heap copy and not the local
    // buffer.
    if (putenv(mystrdup(env)) < 0)
        msg_fatal("%s: putenv: %m", myname);

    // The write happens after the fork, so it changes this process's copy and leaves the master's
    // argument untouched.
    if (serv->stress_param_val != nullptr && serv->stress_expire_time > time(nullptr))
        strcpy(serv->stress_param_val, "yes");

    // execv() returns only on failure, so reaching the next line means that the program did not
    // start.
    execv(serv->path, serv->args->argv);
    msg_fatal("%s: exec %s: %m", myname, serv->path);
}

// ---- In the master ----

void master_delete_child(MASTER_PROC *proc) {
    MASTER_SERV *serv = proc->serv;

    // The count drops before the availability functions run, so they see the service without this
    // process.
    serv->total_proc--;
    if (proc->avail == MASTER_STATUS_AVAILABLE)
        master_avail_less(serv, proc);
    else
        master_avail_listen(serv);
    // The key is read from the record itself, so the table entry has to go before the memory is
    // released.
    binhash_delete(master_child_table, &proc->pid, sizeof(proc->pid), nullptr);
    myfree(proc);
}

void master_reap_one(MASTER_PID pid, int status) {
    if (msg_verbose)
        msg_info("master_reap_child: pid %d", pid);
    MASTER_PROC *proc = master_find_proc(pid);
    // A child that this program inherited across exec, not one it started.
    if (proc == nullptr) {
        msg_warn("master_reap: unknown pid: %d", pid);
        return;
    }
    MASTER_SERV *serv = proc->serv;
    // A normal exit with status 0 passes silently. Otherwise a warning follows, except for a death
    // by SIGTERM in a service flagged MASTER_SERV_MARKED, where that end is expected.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFEXITED(status))
            msg_warn("process %s pid %d exit status %d", serv->path, pid, WEXITSTATUS(status));
        if (WIFSIGNALED(status) &&
            !(WTERMSIG(status) == SIGTERM && (serv->flags & MASTER_SERV_MARKED)))
            msg_warn("process %s pid %d killed by signal %d", serv->path, pid, WTERMSIG(status));
        // A program that fails before any work would fail again at once.
        if (proc->use_count == 0 && (serv->flags & MASTER_SERV_THROTTLED) == 0) {
            // This comes before master_delete_child(), which may call master_avail_listen() and
            // should find the service already throttled.
            msg_warn("%s: bad command startup -- throttling", serv->path);
            master_throttle(serv);
        }
    }
    master_delete_child(proc);
}

// Reaps one exited child, waiting for one with block: its pid, 0 when
// none has exited, -1 when there is no child (errno ECHILD).
pid_t master_reap_next(bool block) {
    int status;
    // Any child is accepted, so a caller waiting for one service may reap processes of others on
    // the way.
    pid_t pid = waitpid(static_cast<pid_t>(-1), &status, block ? 0 : WNOHANG);

    if (pid > 0)
        master_reap_one(pid, status);
    return pid;
}

// The service's processes, as a new null-terminated array for myfree().
MASTER_PROC **master_service_procs(MASTER_SERV *serv) {
    // One slot more than total_proc holds the terminating null; a service without processes gets
    // an array with just that null.
    auto **list = static_cast<MASTER_PROC **>(
        mymalloc(static_cast<ssize_t>(sizeof(MASTER_PROC *)) * (serv->total_proc + 1)));
    int count = 0;

    if (master_child_table != nullptr) {
        BINHASH_INFO **info = binhash_list(master_child_table);
        // The bound on count keeps the array from overflowing should the table and total_proc
        // disagree.
        for (BINHASH_INFO **ht = info; *ht && count < serv->total_proc; ht++) {
            auto *proc = static_cast<MASTER_PROC *>(ht[0]->value);
            if (proc->serv == serv)
                list[count++] = proc;
        }
        myfree(info);
    }
    list[count] = nullptr;
    return list;
}

// Works on a snapshot of the process list. Failures of kill() are ignored, since a process may
// have exited already and its record goes when it is reaped.
void master_signal_service(MASTER_SERV *serv, int sig) {
    MASTER_PROC **list = master_service_procs(serv);

    for (MASTER_PROC **pp = list; *pp; pp++) {
        if (sig == SIGKILL)
            msg_warn("service %s(%s): pid %d ignored SIGTERM -- killing", serv->ext_name,
                     serv->name, pp[0]->pid);
        (void)kill(pp[0]->pid, sig);
    }
    myfree(list);
}

} // namespace

void master_spawn(MASTER_SERV *serv) {
    const char *myname = "master_spawn";

    if (master_child_table == nullptr)
        master_child_table = binhash_create(0);
    // The callers must check these three conditions first; a violation is a logic error and ends
    // the master. A max_proc of 0 or less sets no limit.
    if (serv->max_proc > 0 && serv->total_proc >= serv->max_proc)
        msg_panic("%s: at process limit %d", myname, serv->total_proc);
    if (serv->avail_proc > 0)
        msg_panic("%s: processes available: %d", myname, serv->avail_proc);
    if (serv->flags & MASTER_SERV_THROTTLED)
        msg_panic("%s: throttled service: %s", myname, serv->path);

    unsigned generation = ++master_generation;
    // Signals wait until the new process has let go of the master's
    // handlers, which would otherwise act for the master inside it.
    sigset_t all, saved;
    // A signal sent to the new process in this window stays pending and meets the default action
    // once the mask is restored.
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
    pid_t pid = fork();
    if (pid == 0) {
        master_sig_child();
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        master_exec_child(serv, generation);
    }
    // sigprocmask() may overwrite the errno of a failed fork(), which the warning prints.
    int saved_errno = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        errno = saved_errno;
        msg_warn("%s: fork: %m -- throttling", myname);
        master_throttle(serv);
        return;
    }

    if (msg_verbose)
        msg_info("spawn command %s; pid %d", serv->path, static_cast<int>(pid));
    // The record starts as busy and is then passed to master_avail_more() as a newly available
    // process. Its use_count stays 0 until a status notice raises it, which is how
    // master_reap_one() recognizes a failed start.
    auto *proc = static_cast<MASTER_PROC *>(mymalloc(sizeof(MASTER_PROC)));
    *proc = {
        .pid = pid, .gen = generation, .avail = MASTER_STATUS_BUSY, .serv = serv, .use_count = 0};
    binhash_enter(master_child_table, &proc->pid, sizeof(proc->pid), proc);
    serv->total_proc++;
    master_avail_more(serv, proc);
    // The wake-up timer was held back until the first process started. The flag is cleared first
    // because master_wakeup_init() returns at once while it is set.
    if (serv->flags & MASTER_SERV_COND_WAKEUP) {
        serv->flags &= ~MASTER_SERV_COND_WAKEUP;
        if (msg_verbose)
            msg_info("start conditional timer for %s", serv->name);
        master_wakeup_init(serv);
    }
}

void master_reap_child(void) {
    // One SIGCHLD can stand for several exits, so this reaps until no exited child is left.
    while (master_reap_next(false) > 0)
        continue;
}

void master_delete_children(MASTER_SERV *serv) {
    // Throttled, the service neither restarts processes nor is throttled
    // again by the exits it causes.
    master_throttle(serv);
    master_signal_service(serv, SIGTERM);

    // A process that ignores SIGTERM must not hold up every other service.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(master_term_wait_sec);
    bool killed = false;
    // total_proc falls as master_reap_one() handles each exit. The loop therefore ends with this
    // service's last process, whatever other children are reaped in between.
    while (serv->total_proc > 0) {
        // Before the SIGKILL this is a poll that may return 0; afterwards it blocks, because the
        // killed processes are certain to exit.
        pid_t pid = master_reap_next(killed);
        if (pid < 0)
            msg_panic("%s: %s: %d processes, but waitpid: %m", "master_delete_children", serv->name,
                      serv->total_proc);
        if (pid > 0)
            continue;
        if (std::chrono::steady_clock::now() < deadline) {
            doze(master_reap_poll_usec);
        } else {
            master_signal_service(serv, SIGKILL);
            killed = true;
        }
    }
    // This also lifts a throttle that was in force before the call, together with its timer.
    master_unthrottle(serv);
}

// Does nothing when already throttled, so repeated failures do not push the release further away.
void master_throttle(MASTER_SERV *serv) {
    if (serv->flags & MASTER_SERV_THROTTLED)
        return;
    serv->flags |= MASTER_SERV_THROTTLED;
    event_request_timer(master_unthrottle_event, serv, serv->throttle_delay);
    if (msg_verbose)
        msg_info("throttling command %s", serv->path);
    master_avail_listen(serv);
}

// Reached from the timer and also directly, hence the cancellation: a timer left behind could cut
// a later throttle short.
void master_unthrottle(MASTER_SERV *serv) {
    if ((serv->flags & MASTER_SERV_THROTTLED) == 0)
        return;
    serv->flags &= ~MASTER_SERV_THROTTLED;
    event_cancel_timer(master_unthrottle_event, serv);
    if (msg_verbose)
        msg_info("throttle released for command %s", serv->path);
    // The flag changes before this call, so the decision about listening is made on the new state.
    master_avail_listen(serv);
}

// timed_wait.cpp - wait for a child process within a time limit.
#include "timed_wait.h"

#include "msg.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char myname[] = "timed_waitpid";

volatile sig_atomic_t timed_wait_expired;

void timed_wait_alarm(int) {
    timed_wait_expired = 1;
}

long long monotonic_nsec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

} // namespace

int timed_waitpid(pid_t pid, int *statusp, int options, int time_limit) {
    struct sigaction action = {};
    struct sigaction old_action;

    if (time_limit <= 0)
        msg_panic("%s: bad time limit: %d", myname, time_limit);

    // No SA_RESTART: the alarm must interrupt the wait.
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = timed_wait_alarm;
    if (sigaction(SIGALRM, &action, &old_action) < 0)
        msg_fatal("%s: sigaction(SIGALRM): %m", myname);
    timed_wait_expired = 0;
    long long started = monotonic_nsec();
    unsigned earlier_left = alarm((unsigned)time_limit);

    int wpid = waitpid(pid, statusp, options);
    if (wpid < 0 && timed_wait_expired)
        errno = ETIMEDOUT;
    int saved_errno = errno;

    alarm(0);
    if (sigaction(SIGALRM, &old_action, nullptr) < 0)
        msg_fatal("%s: sigaction(SIGALRM): %m", myname);
    // Give an earlier alarm back what it had left, less the time spent
    // here, so the caller's watchdog is not postponed by the wait.
    if (earlier_left > 0) {
        long long elapsed_sec = (monotonic_nsec() - started + 500000000LL) / 1000000000LL;
        long long left = (long long)earlier_left - elapsed_sec;
        alarm(left > 0 ? (unsigned)left : 1);
    }
    errno = saved_errno;
    return wpid;
}

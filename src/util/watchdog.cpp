// watchdog.cpp - end a process that stops returning to its main loop.
//
// The alarm period is a third of the timeout, so that an idle process is
// woken (through the pipe) twice before the watchdog trips; a main loop
// that pats the watchdog on every pass therefore never trips while idle.
//
// Main loops stop and start their watchdog on every pass, often many
// times a second. Stopping only marks the instance stopped (an alarm that
// arrives then is ignored), and a start soon after the last arming (a
// hundredth of the period, at most a second) leaves the pending alarm as
// it is: the alarm counts whole seconds anyway, and a loop pass then costs
// no system call.
#include "watchdog.h"

#include "events.h"
#include "fd_mode.h"
#include "killme_after.h"
#include "msg.h"
#include "mymalloc.h"

#include <cerrno>
#include <signal.h>
#include <time.h>
#include <unistd.h>

struct WATCHDOG {
    unsigned timeout;               // alarm period: a third of the request
    WATCHDOG_FN action;             // null: terminate the process
    void *context;                  // passed to action
    volatile sig_atomic_t trip_run; // alarms since the last start or pat
    WATCHDOG *saved_watchdog;       // the instance below this one
    struct sigaction saved_action;  // alarm disposition that this one replaced
    unsigned saved_time;            // seconds left on a pending alarm (0: none)
    volatile sig_atomic_t running;  // started and not stopped since
};

namespace {

constexpr int WATCHDOG_STEPS = 3;

WATCHDOG *watchdog_curr;
int watchdog_pipe[2] = {-1, -1};

// A start this soon after the last arming keeps the pending alarm: a
// hundredth of the period, at most a second.
constexpr long long watchdog_rearm_max_ms = 1000;

long long watchdog_rearm_ms(const WATCHDOG *wp) {
    long long ms = wp->timeout * 10LL;
    return ms < watchdog_rearm_max_ms ? ms : watchdog_rearm_max_ms;
}

// Whether an alarm of the current instance is pending, and when it was
// armed (monotonic milliseconds); both are written by the handler too.
volatile sig_atomic_t watchdog_pending;
volatile long long watchdog_armed_ms;

long long watchdog_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Safe in the signal handler: alarm() and clock_gettime() both are.
void watchdog_arm(unsigned seconds) {
    watchdog_armed_ms = watchdog_now_ms();
    watchdog_pending = 1;
    alarm(seconds);
}

unsigned watchdog_disarm() {
    watchdog_pending = 0;
    return alarm(0);
}

void watchdog_event(int) {
    const char *myname = "watchdog_event";
    int saved_errno = errno;
    WATCHDOG *wp = watchdog_curr;

    if (wp == nullptr)
        msg_panic("%s: no instance", myname);
    watchdog_pending = 0;
    // Stopped: the alarm that was left pending is not counted.
    if (!wp->running) {
        errno = saved_errno;
        return;
    }
    if (msg_verbose > 1)
        msg_info("%s: %p %d", myname, static_cast<void *>(wp), static_cast<int>(wp->trip_run));
    wp->trip_run = wp->trip_run + 1;
    if (wp->trip_run < WATCHDOG_STEPS) {
        if (write(watchdog_pipe[1], "", 1) != 1)
            msg_warn("%s: write watchdog_pipe: %m", myname);
        watchdog_arm(wp->timeout);
    } else if (wp->action != nullptr) {
        wp->action(wp, wp->context);
    } else {
        killme_after(5);
        msg_fatal("watchdog timeout");
    }
    errno = saved_errno;
}

// Wake-up bytes only interrupt the wait; discard them.
void watchdog_read(int, void *) {
    char ch;

    while (read(watchdog_pipe[0], &ch, 1) > 0)
        ;
}

void watchdog_check_current(const char *myname, WATCHDOG *wp) {
    if (wp != watchdog_curr)
        msg_panic("%s: wrong watchdog instance", myname);
}

} // namespace

WATCHDOG *watchdog_create(unsigned timeout, WATCHDOG_FN action, void *context) {
    const char *myname = "watchdog_create";
    struct sigaction sig_action;

    auto *wp = static_cast<WATCHDOG *>(mymalloc(sizeof(WATCHDOG)));
    if ((wp->timeout = timeout / WATCHDOG_STEPS) == 0)
        msg_panic("%s: timeout %d is too small", myname, static_cast<int>(timeout));
    wp->action = action;
    wp->context = context;
    wp->trip_run = 0;
    wp->running = 0;
    wp->saved_watchdog = watchdog_curr;
    wp->saved_time = watchdog_disarm();
    sigemptyset(&sig_action.sa_mask);
    sig_action.sa_flags = SA_RESTART;
    sig_action.sa_handler = watchdog_event;
    if (sigaction(SIGALRM, &sig_action, &wp->saved_action) < 0)
        msg_fatal("%s: sigaction(SIGALRM): %m", myname);
    if (msg_verbose > 1)
        msg_info("%s: %p %d", myname, static_cast<void *>(wp), static_cast<int>(timeout));
    if (watchdog_curr == nullptr) {
        if (pipe(watchdog_pipe) < 0)
            msg_fatal("%s: pipe: %m", myname);
        non_blocking(watchdog_pipe[0], NON_BLOCKING);
        non_blocking(watchdog_pipe[1], NON_BLOCKING);
        close_on_exec(watchdog_pipe[0], CLOSE_ON_EXEC);
        close_on_exec(watchdog_pipe[1], CLOSE_ON_EXEC);
        event_enable_read(watchdog_pipe[0], watchdog_read, nullptr);
    }
    return watchdog_curr = wp;
}

void watchdog_destroy(WATCHDOG *wp) {
    const char *myname = "watchdog_destroy";

    watchdog_stop(wp);
    (void)watchdog_disarm();
    watchdog_curr = wp->saved_watchdog;
    if (sigaction(SIGALRM, &wp->saved_action, nullptr) < 0)
        msg_fatal("%s: sigaction(SIGALRM): %m", myname);
    // What is restored is no alarm of this module's arming: the next start
    // arms afresh.
    if (wp->saved_time)
        alarm(wp->saved_time);
    myfree(wp);
    if (watchdog_curr == nullptr) {
        event_disable_readwrite(watchdog_pipe[0]);
        close(watchdog_pipe[0]);
        close(watchdog_pipe[1]);
        watchdog_pipe[0] = watchdog_pipe[1] = -1;
    }
    if (msg_verbose > 1)
        msg_info("%s: %p", myname, static_cast<void *>(wp));
}

void watchdog_start(WATCHDOG *wp) {
    const char *myname = "watchdog_start";

    watchdog_check_current(myname, wp);
    wp->trip_run = 0;
    wp->running = 1;
    if (!watchdog_pending || watchdog_now_ms() - watchdog_armed_ms >= watchdog_rearm_ms(wp))
        watchdog_arm(wp->timeout);
    if (msg_verbose > 1)
        msg_info("%s: %p", myname, static_cast<void *>(wp));
}

void watchdog_stop(WATCHDOG *wp) {
    const char *myname = "watchdog_stop";

    watchdog_check_current(myname, wp);
    wp->running = 0;
    if (msg_verbose > 1)
        msg_info("%s: %p", myname, static_cast<void *>(wp));
}

void watchdog_pat(void) {
    const char *myname = "watchdog_pat";

    if (watchdog_curr != nullptr)
        watchdog_curr->trip_run = 0;
    if (msg_verbose > 1)
        msg_info("%s: %p", myname, static_cast<void *>(watchdog_curr));
}

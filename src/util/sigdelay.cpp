// sigdelay.cpp - hold off all signals around a critical section.
#include "sigdelay.h"

#include "msg.h"

#include <signal.h>

namespace {

sigset_t saved_sigmask;
sigset_t block_sigmask;
bool suspending;
bool block_sigmask_ready;

} // namespace

void sigdelay(void) {
    if (!block_sigmask_ready) {
        sigemptyset(&block_sigmask);
        for (int sig = 1; sig < NSIG; sig++)
            sigaddset(&block_sigmask, sig); // refuses the C library's own signals
        block_sigmask_ready = true;
    }
    if (!suspending) {
        suspending = true;
        if (sigprocmask(SIG_BLOCK, &block_sigmask, &saved_sigmask) < 0)
            msg_fatal("sigdelay: sigprocmask: %m");
    }
}

void sigresume(void) {
    if (suspending) {
        suspending = false;
        if (sigprocmask(SIG_SETMASK, &saved_sigmask, nullptr) < 0)
            msg_fatal("sigresume: sigprocmask: %m");
    }
}

// killme_after.cpp - the last-resort termination behind exits that might hang.
#include "killme_after.h"

#include <signal.h>
#include <unistd.h>

void killme_after(unsigned seconds) {
    struct sigaction sig_action;
    sigset_t alarm_only;

    // Called from signal handlers and the fatal path: no logging, no checks.
    alarm(0);
    sigemptyset(&sig_action.sa_mask);
    sig_action.sa_flags = 0;
    sig_action.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &sig_action, nullptr);
    alarm(seconds);
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
}

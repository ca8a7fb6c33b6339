// bounce_cleanup.cpp - removing the log of a failed "clean" request, also
// when the process ends by a fatal error or by SIGTERM.
#include "bounce_service.h"
#include "mail_queue.h"
#include "msg.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// The path is prepared at registration, so the signal handler only calls
// unlink() and _exit(), both async-signal-safe.
char cleanup_path[PATH_MAX];
volatile sig_atomic_t cleanup_armed;
MSG_CLEANUP_FN saved_cleanup;
struct sigaction saved_sigterm;

void bounce_cleanup_callback(void) {
    if (cleanup_armed)
        (void)unlink(cleanup_path);
    if (saved_cleanup != nullptr)
        saved_cleanup();
}

extern "C" void bounce_cleanup_sig(int sig) {
    if (cleanup_armed)
        (void)unlink(cleanup_path);
    _exit(sig);
}

} // namespace

bool bounce_cleanup_registered(void) {
    return cleanup_armed != 0;
}

void bounce_cleanup_register(const char *service, const char *id) {
    static const char myname[] = "bounce_cleanup_register";

    if (cleanup_armed)
        msg_panic("%s: nested call", myname);
    const char *path = mail_queue_path(nullptr, service, id);
    if (strlen(path) >= sizeof(cleanup_path))
        msg_panic("%s: path too long: %s", myname, path);
    strcpy(cleanup_path, path);
    cleanup_armed = 1;
    saved_cleanup = msg_cleanup(bounce_cleanup_callback);
    struct sigaction action = {};
    action.sa_handler = bounce_cleanup_sig;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, &saved_sigterm);
}

void bounce_cleanup_log(void) {
    if (!cleanup_armed)
        msg_panic("bounce_cleanup_log: no cleanup context");
    if (unlink(cleanup_path) < 0 && errno != ENOENT)
        msg_warn("remove %s: %m", cleanup_path);
}

void bounce_cleanup_unregister(void) {
    if (!cleanup_armed)
        msg_panic("bounce_cleanup_unregister: no cleanup context");
    sigaction(SIGTERM, &saved_sigterm, nullptr);
    msg_cleanup(saved_cleanup);
    saved_cleanup = nullptr;
    cleanup_armed = 0;
    cleanup_path[0] = 0;
}

// mail_run.cpp - run a program of the daemon directory.
#include "mail_run.h"

#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Forks, and in the child becomes the program; in the parent returns the
// child's process id, or -1 after fork_attempts failures.
pid_t fork_program(const char *dir, char **argv) {
    char *path = concatenate(dir, "/", argv[0], (char *)nullptr);
    pid_t pid = -1;

    for (int count = 0; count < var_fork_tries; count++) {
        if ((pid = fork()) == 0) {
            msg_cleanup(nullptr);
            execv(path, argv);
            msg_fatal("execv %s: %m", path);
        }
        if (pid > 0)
            break;
        msg_warn("fork %s: %m", path);
        sleep(var_fork_delay);
    }
    myfree(path);
    return pid;
}

} // namespace

int mail_run_foreground(const char *dir, char **argv) {
    int status;

    pid_t pid = fork_program(dir, argv);
    if (pid < 0)
        return -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

pid_t mail_run_background(const char *dir, char **argv) {
    return fork_program(dir, argv);
}

void mail_run_replace(const char *dir, char **argv) {
    char *path = concatenate(dir, "/", argv[0], (char *)nullptr);

    execv(path, argv);
    msg_fatal("execv %s: %m", path);
}

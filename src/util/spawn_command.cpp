// spawn_command.cpp - run a command as a child within a time limit.
#include "spawn_command.h"

#include "exec_command.h"
#include "msg.h"
#include "set_ugid.h"
#include "timed_wait.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Filled in by the parent and read by the child after fork(). A descriptor or id of -1 means that
// none was requested. The pointers still refer to the caller's data; nothing is copied.
struct spawn_args {
    char **argv;
    const char *command;
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
    uid_t uid;
    gid_t gid;
    char **env;
    char **export_list;
    const char *shell;
    int time_limit;
};

// Reads a key and its value in turn until SPAWN_CMD_END. The key alone decides which type va_arg()
// takes next, so a caller that passes another type causes undefined behaviour. When a key is
// repeated, the last value wins. The caller does va_start() and va_end().
void get_spawn_args(spawn_args *args, int init_key, va_list ap) {
    static const char myname[] = "get_spawn_args";

    *args = {.argv = nullptr,
             .command = nullptr,
             .stdin_fd = -1,
             .stdout_fd = -1,
             .stderr_fd = -1,
             .uid = (uid_t)-1,
             .gid = (gid_t)-1,
             .env = nullptr,
             .export_list = nullptr,
             .shell = nullptr,
             .time_limit = 0};
    for (int key = init_key; key != SPAWN_CMD_END; key = va_arg(ap, int)) {
        switch (key) {
        case SPAWN_CMD_ARGV:
            // Tested under both keys, so that the conflict is found in whichever order they come.
            if (args->command != nullptr)
                msg_panic("%s: specify SPAWN_CMD_ARGV or SPAWN_CMD_COMMAND", myname);
            args->argv = va_arg(ap, char **);
            break;
        case SPAWN_CMD_COMMAND:
            if (args->argv != nullptr)
                msg_panic("%s: specify SPAWN_CMD_ARGV or SPAWN_CMD_COMMAND", myname);
            args->command = va_arg(ap, const char *);
            break;
        case SPAWN_CMD_STDIN:
            args->stdin_fd = va_arg(ap, int);
            break;
        case SPAWN_CMD_STDOUT:
            args->stdout_fd = va_arg(ap, int);
            break;
        case SPAWN_CMD_STDERR:
            args->stderr_fd = va_arg(ap, int);
            break;
        case SPAWN_CMD_UID:
            args->uid = va_arg(ap, uid_t);
            // -1 is the mark for "not requested", so an explicit -1 could not be told apart from a
            // missing key.
            if (args->uid == (uid_t)-1)
                msg_panic("spawn_command: request with reserved user ID: -1");
            break;
        case SPAWN_CMD_GID:
            args->gid = va_arg(ap, gid_t);
            if (args->gid == (gid_t)-1)
                msg_panic("spawn_command: request with reserved group ID: -1");
            break;
        case SPAWN_CMD_TIME_LIMIT:
            args->time_limit = va_arg(ap, int);
            break;
        case SPAWN_CMD_ENV:
            args->env = va_arg(ap, char **);
            break;
        case SPAWN_CMD_SHELL:
            args->shell = va_arg(ap, const char *);
            break;
        case SPAWN_CMD_EXPORT:
            args->export_list = va_arg(ap, char **);
            break;
        default:
            msg_panic("%s: unknown key: %d", myname, key);
        }
    }
    if (args->command == nullptr && args->argv == nullptr)
        msg_panic("%s: missing SPAWN_CMD_ARGV or SPAWN_CMD_COMMAND", myname);
    if (args->argv != nullptr && args->shell != nullptr)
        msg_panic("%s: SPAWN_CMD_ARGV cannot be used with SPAWN_CMD_SHELL", myname);
    // Checked here, not only by the wait: a child forked before that panic
    // would run on without a parent to limit or reap it.
    if (args->time_limit < 1)
        msg_panic("%s: SPAWN_CMD_TIME_LIMIT missing or below 1: %d", myname, args->time_limit);
}

// A negative fd leaves the target as it was inherited. After a copy, fd itself stays open too.
void dup_onto(const char *who, int fd, int target) {
    if (fd >= 0 && fd != target && dup2(fd, target) < 0)
        msg_fatal("%s: dup2: %m", who);
}

// Runs in the child and must not return, or the child would go on in spawn_command() as a second
// parent. A fatal error here ends only the child, and the parent sees it as the exit status.
[[noreturn]] void spawn_child(const spawn_args *args) {
    static const char who[] = "spawn_comand";

    if (args->uid != (uid_t)-1 || args->gid != (gid_t)-1)
        set_ugid(args->uid, args->gid);
    // A session and process group of its own, so that the parent can kill
    // the command together with everything it started.
    if (setsid() < 0)
        msg_fatal("%s: setsid: %m", who);
    dup_onto(who, args->stdin_fd, STDIN_FILENO);
    dup_onto(who, args->stdout_fd, STDOUT_FILENO);
    dup_onto(who, args->stderr_fd, STDERR_FILENO);
    // Done after the fork, so the parent's own environment stays unchanged.
    exec_command_environ(who, args->export_list, args->env);
    closelog();
    exec_command_run(who, args->argv, args->command, args->shell);
}

// Meant for a child that was already sent SIGKILL, so the wait needs no limit. A signal caught
// meanwhile only restarts it.
int wait_without_limit(pid_t pid, int *status) {
    int wpid;
    while ((wpid = waitpid(pid, status, 0)) < 0 && errno == EINTR)
        ;
    return wpid;
}

} // namespace

// Returns the raw wait status, to be taken apart with WIFEXITED() and the like: "exit 3" arrives
// as 768 on Linux, not as 3. Argument errors panic before the fork.
int spawn_command(int key, ...) {
    spawn_args args;
    va_list ap;

    va_start(ap, key);
    get_spawn_args(&args, key, ap);
    va_end(ap);
    // get_spawn_args() has made sure that one of the two is set.
    const char *cmd_name = args.command ? args.command : args.argv[0];

    pid_t pid = fork();
    if (pid < 0)
        msg_fatal("fork: %m");
    if (pid == 0)
        spawn_child(&args);

    int status = 0;
    int wpid = timed_waitpid(pid, &status, 0, args.time_limit);
    // Only a timeout leads to the kill; any other failed wait is fatal below.
    if (wpid < 0 && errno == ETIMEDOUT) {
        msg_warn("%s: process id %lu: command time limit exceeded", cmd_name, (unsigned long)pid);
        // The child may not have made its process group yet; kill it by
        // its own id as well, or nothing would end it.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        // Reaps the child and replaces the status. If the command ended just before the kill, this
        // is its own exit status rather than SIGKILL.
        wpid = wait_without_limit(pid, &status);
    }
    if (wpid < 0)
        msg_fatal("wait: %m");
    return status;
}

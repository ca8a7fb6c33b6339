// vstream_popen.cpp - a command connected to a stream, for two-way talk.
#include "vstream_popen.h"

#include "exec_command.h"
#include "fd_mode.h"
#include "msg.h"
#include "sane_socketpair.h"
#include "set_ugid.h"

#include <cerrno>
#include <cstdarg>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Filled once by vstream_parse_args() in the parent before the fork, so that a bad list panics
// before any socket or process exists. The child reads its own copy of it after the fork, and the
// parent passes only waitpid_fn on, to the stream, for vstream_pclose() to use.
struct VSTREAM_POPEN_ARGS {
    char **argv;
    const char *command;
    uid_t uid;
    gid_t gid;
    int privileged;
    char **env;
    char **export_list;
    const char *shell;
    VSTREAM_WAITPID_FN waitpid_fn;
};

void vstream_parse_args(VSTREAM_POPEN_ARGS *args, va_list ap) {
    static const char myname[] = "vstream_parse_args";

    *args = {.argv = nullptr,
             .command = nullptr,
             .uid = 0,
             .gid = 0,
             .privileged = 0,
             .env = nullptr,
             .export_list = nullptr,
             .shell = nullptr,
             .waitpid_fn = nullptr};
    // The list is key, value, key, value, ended by a zero key. The type named in each va_arg()
    // must match what the caller passed, since a mismatch is undefined behaviour and can spoil
    // every later read. A key given twice keeps its last value.
    while (int key = va_arg(ap, int)) {
        switch (key) {
        case VSTREAM_POPEN_COMMAND:
            args->command = va_arg(ap, const char *);
            break;
        case VSTREAM_POPEN_ARGV:
            args->argv = va_arg(ap, char **);
            break;
        case VSTREAM_POPEN_UID:
            args->privileged = 1;
            args->uid = va_arg(ap, uid_t);
            break;
        case VSTREAM_POPEN_GID:
            args->privileged = 1;
            args->gid = va_arg(ap, gid_t);
            break;
        case VSTREAM_POPEN_ENV:
            args->env = va_arg(ap, char **);
            break;
        case VSTREAM_POPEN_SHELL:
            args->shell = va_arg(ap, const char *);
            break;
        case VSTREAM_POPEN_WAITPID_FN:
            args->waitpid_fn = va_arg(ap, VSTREAM_WAITPID_FN);
            break;
        case VSTREAM_POPEN_EXPORT:
            args->export_list = va_arg(ap, char **);
            break;
        default:
            msg_panic("%s: unknown key: %d", myname, key);
        }
    }
    if (args->command != nullptr && args->argv != nullptr)
        msg_panic("%s: got VSTREAM_POPEN_ARGV and VSTREAM_POPEN_COMMAND", myname);
    if (args->command == nullptr && args->argv == nullptr)
        msg_panic("%s: missing VSTREAM_POPEN_ARGV or VSTREAM_POPEN_COMMAND", myname);
    // Either id sets privileged while an id not given stays 0, so these two checks also refuse a
    // uid without a gid and the reverse. With neither given, the child keeps the ids it has.
    if (args->privileged && args->uid == 0)
        msg_panic("%s: privileged uid", myname);
    if (args->privileged && args->gid == 0)
        msg_panic("%s: privileged gid", myname);
}

[[noreturn]] void popen_child(const VSTREAM_POPEN_ARGS *args, const int sockfd[2]) {
    static const char who[] = "vstream_popen";

    // The parent's clean-up belongs to the parent.
    msg_cleanup(nullptr);
    if (close(sockfd[0]) < 0)
        msg_warn("close: %m");
    if (dup2(sockfd[1], STDIN_FILENO) < 0 || dup2(sockfd[1], STDOUT_FILENO) < 0)
        msg_fatal("dup2: %m");
    // If the socket already is descriptor 0 or 1, dup2() onto itself changes nothing, and closing
    // it here would take away the command's own input or output.
    if (sockfd[1] > STDOUT_FILENO && close(sockfd[1]) < 0)
        msg_warn("close: %m");
    if (args->privileged)
        set_ugid(args->uid, args->gid);
    exec_command_environ(who, args->export_list, args->env);
    closelog();
    exec_command_run(who, args->argv, args->command, args->shell);
}

} // namespace

VSTREAM *vstream_popen(int flags, ...) {
    VSTREAM_POPEN_ARGS args;
    va_list ap;
    int sockfd[2];

    va_start(ap, flags);
    vstream_parse_args(&args, ap);
    va_end(ap);

    if (sane_socketpair(AF_UNIX, SOCK_STREAM, 0, sockfd) < 0)
        return nullptr;
    // Commands started later must not hold this end: the child would then
    // not see the end of its input when the stream is closed.
    close_on_exec(sockfd[0], CLOSE_ON_EXEC);
    pid_t pid = fork();
    if (pid < 0) {
        // close() may change errno, and the caller needs the reason fork() failed.
        int saved_errno = errno;
        close(sockfd[0]);
        close(sockfd[1]);
        errno = saved_errno;
        return nullptr;
    }
    if (pid == 0)
        popen_child(&args, sockfd);

    // As long as the parent holds the child's end too, reading the stream would not reach end of
    // input after the command exits.
    if (close(sockfd[1]) < 0)
        msg_warn("close: %m");
    VSTREAM *stream = vstream_fdopen(sockfd[0], flags);
    stream->pid = pid;
    stream->waitpid_fn = args.waitpid_fn;
    return stream;
}

int vstream_pclose(VSTREAM *stream) {
    pid_t pid = stream->pid;
    VSTREAM_WAITPID_FN wait_fn = stream->waitpid_fn ? stream->waitpid_fn : waitpid;
    int wait_status;
    pid_t wpid;

    if (pid == 0)
        msg_panic("vstream_pclose: stream has no process");
    // The pid is cleared first because vstream_fclose() panics on a stream that still has a
    // process. The close comes before the wait because a command such as cat exits only at the end
    // of its input; waiting first could block forever.
    stream->pid = 0;
    vstream_fclose(stream);
    while ((wpid = wait_fn(pid, &wait_status, 0)) < 0 && errno == EINTR)
        ;
    if (wpid < 0)
        return -1;
    // Exit status 3 gives 3 and death by SIGTERM gives 15, the same value as exit status 15. A
    // failed wait gives -1.
    return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

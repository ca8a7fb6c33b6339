// pipe_command.cpp - deliver a message to a command.
#include "pipe_command.h"

#include "chroot_uid.h"
#include "dsn_util.h"
#include "exec_command.h"
#include "fd_mode.h"
#include "iostuff.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "scoped.h"
#include "set_eugid.h"
#include "set_ugid.h"
#include "stringops.h"
#include "sys_exits.h"
#include "timed_wait.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Bounds the memory used for the output and the length of the reason text built from it.
constexpr ssize_t OUTPUT_LIMIT = 4096;

// Holds the options of one call. The pointers refer to the caller's strings and arrays, and the
// initial values stand for keys that the caller leaves out.
struct pipe_args {
    int flags = 0;
    const char *sender = nullptr;
    const char *orig_rcpt = nullptr;
    const char *delivered = nullptr;
    const char *eol = "\n";
    char **argv = nullptr;
    const char *command = nullptr;
    uid_t uid = var_default_uid;
    gid_t gid = var_default_gid;
    char **env = nullptr;
    char **export_list = nullptr;
    const char *shell = nullptr;
    const char *cwd = nullptr;
    const char *chroot = nullptr;
};

// The command in progress: its time limit, and whether it was exceeded.
int pipe_command_maxtime = -1;
bool pipe_command_timeout;

// Reads key and value pairs up to PIPE_CMD_END. Each value must have exactly the type fetched for
// its key, or the rest of the list is misread. A repeated key replaces the earlier value, except
// that flags add up.
void get_pipe_args(pipe_args &args, va_list ap) {
    static const char myname[] = "get_pipe_args";
    int key;

    // Clears the limit of an earlier call, so that a call without PIPE_CMD_TIME_LIMIT is caught
    // below and does not inherit the old one.
    pipe_command_maxtime = -1;
    while ((key = va_arg(ap, int)) != PIPE_CMD_END) {
        switch (key) {
        case PIPE_CMD_COMMAND:
            if (args.argv != nullptr)
                msg_panic("%s: got PIPE_CMD_ARGV and PIPE_CMD_COMMAND", myname);
            args.command = va_arg(ap, const char *);
            break;
        case PIPE_CMD_ARGV:
            if (args.command != nullptr)
                msg_panic("%s: got PIPE_CMD_ARGV and PIPE_CMD_COMMAND", myname);
            args.argv = va_arg(ap, char **);
            break;
        case PIPE_CMD_FLAGS:
            args.flags |= va_arg(ap, int);
            break;
        case PIPE_CMD_SENDER:
            args.sender = va_arg(ap, const char *);
            break;
        case PIPE_CMD_DELIVERED:
            args.delivered = va_arg(ap, const char *);
            break;
        case PIPE_CMD_ORIG_RCPT:
            args.orig_rcpt = va_arg(ap, const char *);
            break;
        case PIPE_CMD_EOL:
            args.eol = va_arg(ap, const char *);
            break;
        case PIPE_CMD_UID:
            args.uid = va_arg(ap, uid_t);
            break;
        case PIPE_CMD_GID:
            args.gid = va_arg(ap, gid_t);
            break;
        case PIPE_CMD_TIME_LIMIT:
            pipe_command_maxtime = va_arg(ap, int);
            break;
        case PIPE_CMD_ENV:
            args.env = va_arg(ap, char **);
            break;
        case PIPE_CMD_EXPORT:
            args.export_list = va_arg(ap, char **);
            break;
        case PIPE_CMD_SHELL:
            args.shell = va_arg(ap, const char *);
            break;
        case PIPE_CMD_CWD:
            args.cwd = va_arg(ap, const char *);
            break;
        case PIPE_CMD_CHROOT:
            args.chroot = va_arg(ap, const char *);
            break;
        default:
            msg_panic("%s: unknown key: %d", myname, key);
        }
    }
    if (args.command == nullptr && args.argv == nullptr)
        msg_panic("%s: missing PIPE_CMD_ARGV or PIPE_CMD_COMMAND", myname);
    // Tested after the loop so that it covers the default ids as well as those passed in.
    if (args.uid == 0)
        msg_panic("%s: privileged uid", myname);
    if (args.gid == 0)
        msg_panic("%s: privileged gid", myname);
    if (pipe_command_maxtime < 0)
        msg_panic("%s: missing or invalid PIPE_CMD_TIME_LIMIT", myname);
}

// Time-limited I/O on the pipes: the first wait that runs out marks the
// command as over its limit, and from then on nothing waits.
bool wait_or_give_up(int ready, const char *myname, const char *what) {
    if (ready == 0)
        return true;
    if (!pipe_command_timeout) {
        msg_warn("%s: %s time limit exceeded", myname, what);
        pipe_command_timeout = true;
    }
    // Set last, because logging the warning may change errno.
    errno = ETIMEDOUT;
    return false;
}

ssize_t pipe_command_write(int fd, void *buf, size_t len, int, void *) {
    static const char myname[] = "pipe_command_write";

    // The descriptor is non-blocking: a command that stops reading must
    // not hold this process beyond the time limit.
    for (;;) {
        // The limit applies to each wait, not to the whole delivery: a command that keeps reading
        // slowly can take longer in total. Once the limit has been exceeded, the wait is 0.
        int maxtime = pipe_command_timeout ? 0 : pipe_command_maxtime;
        if (!wait_or_give_up(write_wait(fd, maxtime), myname, "write"))
            return -1;
        ssize_t count = write(fd, buf, len);
        // A pipe can be ready and still lack room for the whole block, which gives EAGAIN; the
        // loop then waits again. A short count is returned as it is.
        if (count >= 0 || (errno != EAGAIN && errno != EINTR))
            return count;
    }
}

ssize_t pipe_command_read(int fd, void *buf, size_t len, int, void *) {
    static const char myname[] = "pipe_command_read";
    int maxtime = pipe_command_timeout ? 0 : pipe_command_maxtime;

    if (!wait_or_give_up(read_wait(fd, maxtime), myname, "read"))
        return -1;
    // One read is enough: after the wait there is data or end of file, so the call does not block.
    return read(fd, buf, len);
}

// Kills the command and everything in its process group, with the
// command's own rights so that no other process can be hit.
void kill_command(pid_t pid, int sig, uid_t kill_uid, gid_t kill_gid) {
    // Effective ids are saved and put back because the switch affects the whole process, which
    // goes on working after the kill.
    uid_t saved_euid = geteuid();
    gid_t saved_egid = getegid();

    set_eugid(kill_uid, kill_gid);
    // A negative pid addresses the process group. If the child has not reached setsid() yet, that
    // group does not exist, and the second call hits the child alone.
    if (kill(-pid, sig) < 0 && kill(pid, sig) < 0)
        msg_warn("cannot kill process (group) %lu: %m", (unsigned long)pid);
    set_eugid(saved_euid, saved_egid);
}

int wait_without_limit(pid_t pid, int *status) {
    int wpid;
    while ((wpid = waitpid(pid, status, 0)) < 0 && errno == EINTR)
        ;
    return wpid;
}

// Collects the exit status within the time limit, and kills the command if it does not exit in
// time.
int pipe_command_wait_or_kill(pid_t pid, int *status, uid_t kill_uid, gid_t kill_gid) {
    static const char myname[] = "pipe_command_wait_or_kill";
    // When the limit is 0 or already used up, the wait is still 1, which gives a command that is
    // about to exit a moment to do so.
    int maxtime = (pipe_command_timeout || pipe_command_maxtime == 0) ? 1 : pipe_command_maxtime;

    int wpid = timed_waitpid(pid, status, 0, maxtime);
    if (wpid < 0 && errno == ETIMEDOUT) {
        if (!pipe_command_timeout) {
            msg_warn("%s: child wait time limit exceeded", myname);
            pipe_command_timeout = true;
        }
        kill_command(pid, SIGKILL, kill_uid, kill_gid);
        // SIGKILL cannot be caught or ignored, so the child will end, and this wait collects it so
        // that no zombie remains.
        wpid = wait_without_limit(pid, status);
    }
    return wpid;
}

// Diagnostics of the child after the fork: fatal errors are temporary
// failures of the delivery.
void exit_tempfail() {
    // _exit() skips the exit handlers and the stdio buffers copied from the parent by fork(),
    // which would otherwise run or be flushed twice.
    _exit(EX_TEMPFAIL);
}

// Child side: drops to the command's ids, connects the pipes to the standard streams and runs the
// command. The order of the steps matters throughout.
[[noreturn]] void run_child(const pipe_args &args, int in_fd, int out_fd) {
    static const char who[] = "pipe_command";

    // Comes first so that a fatal error in any later step ends with a status the parent can
    // interpret.
    msg_cleanup(exit_tempfail);
    if (args.chroot != nullptr) {
        // chroot() needs root rights, so they are taken back here and given up in set_ugid()
        // below.
        set_eugid(0, 0);
        chroot_uid(args.chroot, nullptr);
    }
    set_ugid(args.uid, args.gid);
    // One process group for the command and its children, killed as one.
    if (setsid() < 0)
        msg_warn("setsid failed: %m");
    // Standard output and standard error share one pipe, so the parent gets both in one text.
    if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(out_fd, STDERR_FILENO) < 0)
        msg_fatal("%s: dup2: %m", who);
    // Descriptors 0 to 2 are the standard streams themselves, and closing one of those would cut
    // off the command.
    if (in_fd > STDERR_FILENO)
        close(in_fd);
    if (out_fd > STDERR_FILENO)
        close(out_fd);
    // Done after the chroot and the change of ids, so the path is looked up inside the new root
    // and with the command's own rights.
    if (args.cwd != nullptr && chdir(args.cwd) < 0)
        msg_fatal("cannot change directory to \"%s\" for uid=%lu gid=%lu: %m", args.cwd,
                  (unsigned long)args.uid, (unsigned long)args.gid);
    exec_command_environ(who, args.export_list, args.env);
    // Further diagnostics go into the captured output.
    closelog();
    // Standard error already leads to the parent's pipe here, so a failed exec shows up in the
    // output text.
    msg_vstream_init(who, VSTREAM_ERR);
    exec_command_run(who, args.argv, args.command, args.shell);
}

// The command's output, at most OUTPUT_LIMIT bytes, as one printable line
// without trailing blanks.
void read_output(VSTREAM *fp, VSTRING *out) {
    int ch;

    VSTRING_RESET(out);
    // The length is tested first, so no byte is taken from the stream and then lost at the limit.
    // A read that times out ends the loop too, and what came before it is kept.
    while (VSTRING_LEN(out) < OUTPUT_LIMIT && (ch = VSTREAM_GETC(fp)) != VSTREAM_EOF)
        VSTRING_ADDCH(out, ch);
    VSTRING_TERMINATE(out);
    // Tabs and newlines become spaces before printable() runs, which would turn them into
    // underscores. Output of "ok\n" becomes "ok " here and "ok" after the trim.
    translit(vstring_str(out), "\t\n", "  ");
    printable(vstring_str(out), '_');
    // The final newline of the output would be a trailing blank.
    vstring_truncate(out, trimblanks(vstring_str(out), VSTRING_LEN(out)) - vstring_str(out));
    VSTRING_TERMINATE(out);
}

// What the parent knows once the command has ended. copy_errno matters only if copy_status reports
// a write failure.
struct command_outcome {
    int wait_status;
    int copy_status;
    int copy_errno;
};

// Maps the outcome to a result and fills in why for failures. The first matching test wins: time
// limit, signal, exit status, then the copy of the message.
int decide(const command_outcome &run, const char *cmd_text, const char *output, DSN_BUF *why) {
    const char *suffix = *output ? ". Command output: " : "";

    // Has to precede the signal test, because a command killed for its time limit also counts as
    // ended by a signal and would be deferred, not bounced.
    if (pipe_command_timeout) {
        dsb_unix(why, "5.3.0", *output ? output : sys_exits_strerror(EX_SOFTWARE),
                 "Command time limit exceeded: \"%s\"%s%s", cmd_text, suffix, output);
        return PIPE_RESULT_BOUNCE;
    }
    if (WIFSIGNALED(run.wait_status)) {
        dsb_unix(why, "4.3.0", *output ? output : sys_exits_strerror(EX_SOFTWARE),
                 "Command died with signal %d: \"%s\"%s%s", WTERMSIG(run.wait_status), cmd_text,
                 suffix, output);
        return PIPE_RESULT_DEFER;
    }
    int code = WEXITSTATUS(run.wait_status);
    if (code != 0) {
        DSN_SPLIT split;
        // Output that starts with a status code and has text after it overrides the exit status.
        // With exit status 1, "4.2.2 Mailbox full" gives status 4.2.2 and a deferral. A code
        // without text falls through to the tests below.
        if (dsn_valid(output) > 0 && *dsn_split(&split, "5.3.0", output)->text != 0) {
            dsb_unix(why, split.dsn.data, split.text, "%s", split.text);
            return DSN_CLASS(split.dsn.data) == '4' ? PIPE_RESULT_DEFER : PIPE_RESULT_BOUNCE;
        }
        // For exit codes in the known range the table supplies status and text, and the class of
        // that status decides between a retry and a bounce.
        if (code >= SYS_EXITS_FIRST && code <= SYS_EXITS_LAST) {
            const SYS_EXITS_DETAIL *dp = sys_exits_detail(code);
            dsb_unix(why, dp->dsn, *output ? output : dp->text, "%s%s%s", dp->text, suffix, output);
            return DSN_CLASS(dp->dsn) == '4' ? PIPE_RESULT_DEFER : PIPE_RESULT_BOUNCE;
        }
        const SYS_EXITS_DETAIL *dp = sys_exits_detail(code);
        dsb_unix(why, dp->dsn, *output ? output : dp->text,
                 "Command died with status %d: \"%s\"%s%s", code, cmd_text, suffix, output);
        // An exit code outside the known range bounces whatever the class of the table's status
        // is.
        return PIPE_RESULT_BOUNCE;
    }
    if (run.copy_status & MAIL_COPY_FAIL_CORRUPT)
        return PIPE_RESULT_CORRUPT;
    // EPIPE with exit status 0 means the command stopped reading early and still reported success,
    // which counts as delivered.
    if (run.copy_status == 0 ||
        (run.copy_status == MAIL_COPY_FAIL_WRITE && run.copy_errno == EPIPE))
        return PIPE_RESULT_DELIVERED;
    // The command took the message but mail_copy() failed: a temporary
    // failure (a queue-file read error, a full disk) is worth a retry.
    std::string reason = vstring_str(why->reason);
    // reason is a copy because this call overwrites the buffer that the old text is in.
    vstring_sprintf(why->reason, "Command failed: %s: \"%s\"", reason.c_str(), cmd_text);
    return DSN_CLASS(vstring_str(why->status)) == '4' ? PIPE_RESULT_DEFER : PIPE_RESULT_BOUNCE;
}

// A stream over one end of a pipe with the time-limited I/O above.
VSTREAM *pipe_stream(int fd, int flags) {
    VSTREAM *fp = vstream_fdopen(fd, flags);
    vstream_control(fp, CA_VSTREAM_CTL_READ_FN(pipe_command_read),
                    CA_VSTREAM_CTL_WRITE_FN(pipe_command_write), CA_VSTREAM_CTL_END);
    return fp;
}

} // namespace

// Runs one delivery from start to end: reads the options, forks the command, sends it the message,
// reads its output, collects its status and maps all of this to a result. The time limit state is
// global to the process, so two calls must not overlap.
int pipe_command(VSTREAM *src, DSN_BUF *why, ...) {
    static const char myname[] = "pipe_command";
    pipe_args args;
    va_list ap;

    va_start(ap, why);
    get_pipe_args(args, ap);
    va_end(ap);
    pipe_command_timeout = false;
    const char *cmd_text = args.command != nullptr ? args.command : args.argv[0];

    // Checked before any pipe or process exists, so a refused envelope needs no cleanup.
    if (mail_copy_check_envelope(args.sender, args.orig_rcpt, args.delivered, args.flags, why) < 0)
        return PIPE_RESULT_BOUNCE;

    int cmd_in[2], cmd_out[2];
    if (pipe(cmd_in) < 0 || pipe(cmd_out) < 0)
        msg_fatal("%s: pipe: %m", myname);
    // A command that writes more than is read gets write errors, not a
    // hang.
    non_blocking(cmd_out[1], NON_BLOCKING);

    pid_t pid = fork();
    if (pid < 0) {
        msg_warn("fork: %m");
        // close() may change errno, and the %m in the reason text below still needs the error from
        // fork().
        int saved_errno = errno;
        for (int fd : {cmd_in[0], cmd_in[1], cmd_out[0], cmd_out[1]})
            close(fd);
        errno = saved_errno;
        dsb_unix(why, "4.3.0", sys_exits_strerror(EX_OSERR), "Delivery failed: %m");
        return PIPE_RESULT_DEFER;
    }
    if (pid == 0) {
        // If the child kept the write end of its own input, the command would not see end of file
        // on it.
        close(cmd_in[1]);
        close(cmd_out[0]);
        run_child(args, cmd_in[0], cmd_out[1]);
    }

    close(cmd_in[0]);
    // The parent's copy must go, or read_output() would wait for an end of file that cannot come
    // while a writer is open here.
    close(cmd_out[1]);
    // pipe_command_write() depends on this: on a blocking pipe, a write larger than the free space
    // would wait inside write(), beyond the limit.
    non_blocking(cmd_in[1], NON_BLOCKING);
    close_on_exec(cmd_in[1], CLOSE_ON_EXEC);
    close_on_exec(cmd_out[0], CLOSE_ON_EXEC);
    VSTREAM *cmd_in_fp = pipe_stream(cmd_in[1], O_WRONLY);
    VSTREAM *cmd_out_fp = pipe_stream(cmd_out[0], O_RDONLY);

    command_outcome run;
    // The whole message is sent before any output is read. Output that does not fit in the pipe
    // meanwhile fails in the command, as its write end is non-blocking.
    run.copy_status = mail_copy(args.sender, args.orig_rcpt, args.delivered, src, cmd_in_fp,
                                args.flags, args.eol, why);
    // Saved at once, because reading the output may change errno.
    run.copy_errno = errno;

    vstring_ptr output(vstring_alloc(100));
    read_output(cmd_out_fp, output.get());
    (void)vstream_fclose(cmd_out_fp);

    // A command that ran out of time during the copy or the read is killed before the wait, which
    // then collects it.
    if (pipe_command_timeout)
        kill_command(pid, SIGKILL, args.uid, args.gid);
    if (pipe_command_wait_or_kill(pid, &run.wait_status, args.uid, args.gid) < 0)
        msg_fatal("wait: %m");
    return decide(run, cmd_text, vstring_str(output.get()), why);
}

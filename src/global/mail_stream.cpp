// mail_stream.cpp - hand a new message to the system: a queue file of our
// own, the cleanup service, or a command.
#include "mail_stream.h"

#include "argv.h"
#include "attr.h"
#include "cleanup_user.h"
#include "fsync_dir.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "mail_stream_private.h"
#include "msg.h"
#include "mymalloc.h"
#include "vstream.h"
#include "vstream_popen.h"
#include "vstring.h"
#include "warn_stat.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

constexpr unsigned fork_retry_sec = 10;
constexpr time_t clock_behind_warn_sec = 100;

MAIL_STREAM_FSYNC_FN sync_fn = fsync;

int status_of(int err) {
    return err == EFBIG ? CLEANUP_STAT_SIZE : CLEANUP_STAT_WRITE;
}

MAIL_STREAM *mail_stream_alloc(void) {
    MAIL_STREAM *info = (MAIL_STREAM *)mymalloc(sizeof(*info));
    *info = MAIL_STREAM{};
    return info;
}

// Releases info, closing its stream unless a finish did.
void mail_stream_free(MAIL_STREAM *info) {
    if (info->stream != nullptr)
        (void)info->close(info->stream);
    for (char *text : {info->queue, info->id, info->service_class, info->service})
        if (text != nullptr)
            myfree(text);
    myfree(info);
}

char *copy_or_null(const char *text) {
    return text ? mystrdup(text) : nullptr;
}

void replace_text(char **target, const char *value) {
    if (*target != nullptr)
        myfree(*target);
    *target = copy_or_null(value);
}

// The file system clock check of the incoming queue: a file server whose
// clock runs ahead makes new files look as if they came from the future,
// which the queue manager would hold back; their times are then reset.
bool file_time_is_ahead(const struct stat &st, time_t now) {
    static bool checked;
    static bool warned;

    if (checked)
        return false;
    if (st.st_mtime > now) {
        if (!warned) {
            msg_warn("file system clock is %d seconds ahead of local clock",
                     (int)(st.st_mtime - now));
            msg_warn("resetting file time stamps - this hurts performance");
            warned = true;
        }
        return true;
    }
    if (st.st_mtime < now - clock_behind_warn_sec)
        msg_warn("file system clock is %d seconds behind local clock", (int)(now - st.st_mtime));
    checked = true;
    return false;
}

// Takes the "complete" mark off again after a failed commit, so that no
// queue scan takes a file that may not be on disk.
void clear_mark(int fd, const MAIL_STREAM *info) {
    if (fchmod(fd, ((mode_t)info->mode | S_IRUSR | S_IWUSR) & ~S_IXUSR) < 0)
        msg_warn("%s: clear complete mark: %m", info->id);
}

// Makes the file's name durable. The set-group-id poster may write the
// maildrop directory but not read it, so it cannot open the directory to
// sync it; there the file's own sync has to carry the name, as it does on
// journalling file systems, which commit the entry with the new inode.
int sync_queue_dir(const char *path) {
    if (fsync_parent_dir(path) == 0)
        return 0;
    return errno == EACCES ? 0 : -1;
}

// Commits a queue file. Flush, mark and sync, in this order, make data
// and mark durable in one sync; the directory sync then keeps the name.
int finish_file(MAIL_STREAM *info, VSTRING *) {
    VSTREAM *stream = info->stream;
    int fd = vstream_fileno(stream);
    bool incoming = strcmp(info->queue, MAIL_QUEUE_INCOMING) == 0;
    struct stat st;

    if (vstream_fflush(stream) < 0 || fchmod(fd, (mode_t)info->mode | MAIL_QUEUE_STAT_READY) < 0) {
        int status = status_of(errno);
        mail_stream_free(info);
        return status;
    }
    if (sync_fn(fd) < 0 || sync_queue_dir(VSTREAM_PATH(stream)) < 0 ||
        (incoming && warn_fstat(fd, &st) < 0)) {
        int status = status_of(errno);
        clear_mark(fd, info);
        mail_stream_free(info);
        return status;
    }
    // The precise clock: the coarse one that time() may read lags behind
    // the file time stamps by up to a tick.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t now = tv.tv_sec;
    bool reset_times = incoming && file_time_is_ahead(st, now);

    // A close can still report a write-back failure: keep a way to take
    // the mark off.
    int spare_fd = dup(fd);
    int closed = info->close(stream);
    info->stream = nullptr;
    if (closed != 0) {
        int status = status_of(errno);
        if (spare_fd >= 0)
            clear_mark(spare_fd, info);
        else
            msg_warn("%s: cannot clear complete mark after close error", info->id);
        if (spare_fd >= 0)
            (void)close(spare_fd);
        mail_stream_free(info);
        return status;
    }
    if (spare_fd >= 0)
        (void)close(spare_fd);
    if (reset_times) {
        struct utimbuf times = {.actime = now, .modtime = now};
        const char *path = mail_queue_path(nullptr, info->queue, info->id);
        if (utime(path, &times) < 0 && errno != ENOENT)
            msg_fatal("%s: update file time stamps: %m", info->id);
    }
    if (info->service_class != nullptr && info->service != nullptr)
        (void)mail_trigger(info->service_class, info->service, MAIL_TRIGGER_WAKEUP,
                           strlen(MAIL_TRIGGER_WAKEUP));
    mail_stream_free(info);
    return CLEANUP_STAT_OK;
}

// The end of the cleanup-stream exchange: the status, and the reason when
// the caller wants it.
int finish_ipc(MAIL_STREAM *info, VSTRING *why) {
    unsigned status = CLEANUP_STAT_WRITE;
    int got;

    if (why != nullptr)
        got = attr_scan0(info->stream, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                         RECV_ATTR_STR(MAIL_ATTR_WHY, why), ATTR_TYPE_END);
    else
        got = attr_scan0(info->stream, ATTR_FLAG_MISSING, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                         ATTR_TYPE_END);
    if (got != (why != nullptr ? 2 : 1))
        status = CLEANUP_STAT_WRITE;
    mail_stream_free(info);
    return (int)status;
}

// The queue id that a server or command announces first; null when it
// does not.
char *read_queue_id(VSTREAM *stream) {
    VSTRING *id = vstring_alloc(20);
    char *result = nullptr;

    if (attr_scan0(stream, ATTR_FLAG_MISSING, RECV_ATTR_STR(MAIL_ATTR_QUEUEID, id),
                   ATTR_TYPE_END) == 1)
        result = mystrdup(vstring_str(id));
    vstring_free(id);
    return result;
}

MAIL_STREAM *ipc_stream(VSTREAM *stream, char *id, MAIL_STREAM_CLOSE_FN close_fn) {
    MAIL_STREAM *info = mail_stream_alloc();
    info->stream = stream;
    info->id = id;
    info->finish = finish_ipc;
    info->close = close_fn;
    return info;
}

} // namespace

MAIL_STREAM_FSYNC_FN mail_stream_fsync_fn(MAIL_STREAM_FSYNC_FN fn) {
    MAIL_STREAM_FSYNC_FN previous = sync_fn;
    sync_fn = fn;
    return previous;
}

MAIL_STREAM *mail_stream_file(const char *queue, const char *service_class, const char *service,
                              int mode) {
    struct timeval tv;

    VSTREAM *stream = mail_queue_enter(queue, (mode_t)mode | S_IRUSR | S_IWUSR, &tv);
    if (msg_verbose)
        msg_info("open %s", VSTREAM_PATH(stream));
    MAIL_STREAM *info = mail_stream_alloc();
    info->stream = stream;
    info->queue = mystrdup(queue);
    info->id = mystrdup(strrchr(VSTREAM_PATH(stream), '/') + 1);
    info->finish = finish_file;
    info->close = vstream_fclose;
    info->service_class = copy_or_null(service_class);
    info->service = copy_or_null(service);
    info->mode = mode;
    info->ctime = tv;
    return info;
}

MAIL_STREAM *mail_stream_service(const char *service_class, const char *name) {
    VSTREAM *stream = mail_connect_wait(service_class, name);
    char *id = read_queue_id(stream);

    if (id == nullptr) {
        (void)vstream_fclose(stream);
        return nullptr;
    }
    return ipc_stream(stream, id, vstream_fclose);
}

MAIL_STREAM *mail_stream_service_once(const char *service_class, const char *name,
                                      int timeout_sec) {
    VSTREAM *stream = mail_connect_once(service_class, name, timeout_sec);

    if (stream == nullptr)
        return nullptr;
    // A stopped or wedged server leaves the connection in its backlog:
    // the queue id must come within the same bound.
    vstream_control(stream, CA_VSTREAM_CTL_TIMEOUT(timeout_sec), CA_VSTREAM_CTL_END);
    char *id = read_queue_id(stream);
    if (id == nullptr) {
        int saved_errno = vstream_ftimeout(stream) ? ETIMEDOUT : errno;
        (void)vstream_fclose(stream);
        errno = saved_errno;
        return nullptr;
    }
    timed_ipc_setup(stream);
    return ipc_stream(stream, id, vstream_fclose);
}

MAIL_STREAM *mail_stream_command(const char *command) {
    ARGV *export_env = argv_split(var_export_environ, ", \t\r\n");
    VSTREAM *stream;

    while ((stream = vstream_popen(O_RDWR, CA_VSTREAM_POPEN_COMMAND(command),
                                   CA_VSTREAM_POPEN_EXPORT(export_env->argv),
                                   CA_VSTREAM_POPEN_END)) == nullptr) {
        msg_warn("fork: %m");
        sleep(fork_retry_sec);
    }
    argv_free(export_env);
    vstream_control(stream, CA_VSTREAM_CTL_PATH(command), CA_VSTREAM_CTL_END);
    char *id = read_queue_id(stream);
    if (id == nullptr) {
        int status = vstream_pclose(stream);
        if (status != 0)
            msg_warn("command \"%s\" exited with status %d", command, status);
        return nullptr;
    }
    return ipc_stream(stream, id, vstream_pclose);
}

void mail_stream_ctl(MAIL_STREAM *info, int op, ...) {
    static const char myname[] = "mail_stream_ctl";
    va_list ap;

    if (info->finish != finish_file)
        msg_panic("%s: attempt to update non-file stream %s", myname, info->id);
    va_start(ap, op);
    for (; op != MAIL_STREAM_CTL_END; op = va_arg(ap, int)) {
        switch (op) {
        case MAIL_STREAM_CTL_QUEUE: {
            const char *queue = va_arg(ap, const char *);
            if (queue == nullptr)
                msg_panic("%s: NULL queue", myname);
            if (strcmp(queue, info->queue) == 0)
                break;
            char *old_queue = info->queue;
            info->queue = mystrdup(queue);
            vstream_control(info->stream,
                            CA_VSTREAM_CTL_PATH(mail_queue_path(nullptr, info->queue, info->id)),
                            CA_VSTREAM_CTL_END);
            if (mail_queue_rename(info->id, old_queue, info->queue) < 0)
                msg_fatal("%s: move to %s queue failed: %m", info->id, info->queue);
            myfree(old_queue);
            if (msg_verbose)
                msg_info("%s: placed in %s queue", info->id, info->queue);
            break;
        }
        case MAIL_STREAM_CTL_CLASS:
            replace_text(&info->service_class, va_arg(ap, const char *));
            break;
        case MAIL_STREAM_CTL_SERVICE:
            replace_text(&info->service, va_arg(ap, const char *));
            break;
        case MAIL_STREAM_CTL_MODE:
            info->mode = va_arg(ap, int);
            break;
        default:
            msg_panic("%s: bad op code %d", myname, op);
        }
    }
    va_end(ap);
}

int mail_stream_finish(MAIL_STREAM *info, VSTRING *why) {
    return info->finish(info, why);
}

void mail_stream_cleanup(MAIL_STREAM *info) {
    mail_stream_free(info);
}

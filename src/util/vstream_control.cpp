// vstream_control.cpp - stream settings and network tuning.
#include "msg.h"
#include "mymalloc.h"
#include "vstream.h"
#include "vstream_private.h"

#include <climits>
#include <cstdarg>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace {

// Changes how an open stream does its I/O, from a list of names and arguments that vstream_control
// applies from left to right. The helpers mostly set fields that the stream code consults at its
// next transfer, so a larger buffer or a new limit takes effect there. On a double-buffered
// stream, a change of descriptors also has to keep the active one in step with the current
// direction. The socket functions go through the same call to fit the buffer size to the TCP
// segment size.
const char myname[] = "vstream_control";

// A single-buffered stream works with fd alone, so separate descriptors would have no effect on
// it.
void require_double(const VSTREAM *stream, const char *what) {
    if ((stream->buf.flags & VSTREAM_FLAG_DOUBLE) == 0)
        msg_panic("%s requires double buffering", what);
}

// Hands the present buffer to the slot of its direction and gives the other direction an empty
// one, which is allocated on first use. A second call changes nothing, which protects slots
// already in use.
void make_double(VSTREAM *stream) {
    if (stream->buf.flags & VSTREAM_FLAG_DOUBLE)
        return;
    stream->buf.flags |= VSTREAM_FLAG_DOUBLE;
    if (stream->buf.flags & VSTREAM_FLAG_READ) {
        stream->read_buf = stream->buf;
        stream->write_buf = vstream_empty_buf();
    } else {
        stream->write_buf = stream->buf;
        stream->read_buf = vstream_empty_buf();
        // A stream in no direction (after a seek) holds no output, but its
        // active count is 0: the saved buffer must show its free room, or
        // the next write would wait forever for room a flush never makes.
        if ((stream->buf.flags & VSTREAM_FLAG_WRITE) == 0) {
            stream->write_buf.ptr = stream->write_buf.data;
            stream->write_buf.cnt = stream->write_buf.len;
        }
    }
    stream->read_fd = stream->write_fd = stream->fd;
}

// The descriptor that follows the direction of a double-buffered stream.
int direction_fd(const VSTREAM *stream) {
    // With no direction active this gives read_fd; loading a slot later sets the right descriptor
    // anyway.
    return (stream->buf.flags & VSTREAM_FLAG_WRITE) ? stream->write_fd : stream->read_fd;
}

// F_DUPFD picks the lowest free number that is not below the limit: with a limit of 10, descriptor
// 3 becomes 10 or higher. Negative descriptors and those already high enough stay as they are.
void move_fd_up(int *fd, int lowest) {
    if (*fd < 0 || *fd >= lowest)
        return;
    int moved = fcntl(*fd, F_DUPFD, lowest);
    if (moved < 0)
        msg_fatal("fcntl F_DUPFD %d: %m", lowest);
    close(*fd);
    *fd = moved;
}

void dup_fds_up(VSTREAM *stream, int lowest) {
    if ((stream->buf.flags & VSTREAM_FLAG_DOUBLE) == 0) {
        move_fd_up(&stream->fd, lowest);
        return;
    }
    // Has to be noted before the first move, which closes the old number. Moving a shared
    // descriptor a second time would then try to duplicate a closed one.
    bool shared = stream->read_fd == stream->write_fd;
    move_fd_up(&stream->read_fd, lowest);
    if (shared)
        stream->write_fd = stream->read_fd;
    else
        move_fd_up(&stream->write_fd, lowest);
    stream->fd = direction_fd(stream);
}

// The cached position belongs to the descriptor, so it moves with it.
void swap_fds(VSTREAM *stream, VSTREAM *other) {
    constexpr int seek_flags = VSTREAM_FLAG_SEEK | VSTREAM_FLAG_NSEEK;

    if ((stream->buf.flags & VSTREAM_FLAG_DOUBLE) != (other->buf.flags & VSTREAM_FLAG_DOUBLE))
        msg_panic("VSTREAM_CTL_SWAP_FD can't swap descriptors between single-buffered and "
                  "double-buffered streams");
    if (stream->buf.flags & VSTREAM_FLAG_DOUBLE) {
        std::swap(stream->read_fd, other->read_fd);
        std::swap(stream->write_fd, other->write_fd);
        // Recomputed instead of swapped, because the two streams may be active in different
        // directions.
        stream->fd = direction_fd(stream);
        other->fd = direction_fd(other);
    } else {
        std::swap(stream->fd, other->fd);
    }
    // Buffers stay where they are, so output still pending in a stream goes to the descriptor it
    // has just received.
    std::swap(stream->offset, other->offset);
    int mine = stream->buf.flags & seek_flags;
    stream->buf.flags = (stream->buf.flags & ~seek_flags) | (other->buf.flags & seek_flags);
    other->buf.flags = (other->buf.flags & ~seek_flags) | mine;
}

void set_timeout(VSTREAM *stream, int timeout) {
    if (timeout < 0)
        msg_panic("%s: bad timeout %d", myname, timeout);
    // Turning time-outs on starts the record of the last I/O at the present moment, since no timed
    // call has set it yet.
    if (stream->timeout == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        stream->iotime = {.tv_sec = ts.tv_sec, .tv_usec = ts.tv_nsec / 1000};
    }
    stream->timeout = timeout;
}

// The size can only be raised: after the default of 4096, a request for 1024 is ignored and one
// for 8192 is kept. Nothing is allocated here; the ready functions grow the buffer when they next
// run. Standard error is skipped because its buffer is fixed.
void set_bufsize(VSTREAM *stream, ssize_t size) {
    if (size < 0)
        msg_panic("VSTREAM_CTL_BUFSIZE with negative size: %ld", static_cast<long>(size));
    if (stream == VSTREAM_ERR)
        return;
    if (size > stream->req_bufsize)
        stream->req_bufsize = size;
}

// The budget is the current time-out, so that must be set first, if need be earlier in the same
// vstream_control call. Calling this again refills the budget: with a time-out of 3 it is back at
// 3 s.
void start_deadline(VSTREAM *stream) {
    if (stream->timeout < 1)
        msg_panic("%s: bad timeout %d", myname, stream->timeout);
    stream->time_limit = {.tv_sec = stream->timeout, .tv_usec = 0};
    stream->buf.flags |= VSTREAM_FLAG_DEADLINE;
}

// An existing buffer is kept along with its state. The stream owns it, and close_stream frees it.
void give_exception_buffer(VSTREAM *stream) {
    if (stream->jbuf)
        return;
    stream->jbuf = static_cast<VSTREAM_JMP_BUF *>(mymalloc(sizeof(VSTREAM_JMP_BUF)));
    sigemptyset(&stream->jbuf->sigmask);
    stream->jbuf->depth = 0;
}

} // namespace

// The list must end with VSTREAM_CTL_END, and each argument must have exactly the type that its
// case takes out, since a variadic call converts nothing to fit. An unknown name is fatal because
// the size of its argument, and so the place of the next name, cannot be known.
void vstream_control(VSTREAM *stream, int name, ...) {
    va_list ap;

    va_start(ap, name);
    for (; name != VSTREAM_CTL_END; name = va_arg(ap, int)) {
        switch (name) {
        case VSTREAM_CTL_READ_FN:
            stream->read_fn = va_arg(ap, VSTREAM_FN);
            break;
        case VSTREAM_CTL_WRITE_FN:
            stream->write_fn = va_arg(ap, VSTREAM_FN);
            break;
        case VSTREAM_CTL_PATH: {
            const char *path = va_arg(ap, const char *);
            if (stream->path)
                myfree(stream->path);
            stream->path = mystrdup(path);
            break;
        }
        case VSTREAM_CTL_DOUBLE:
            make_double(stream);
            break;
        case VSTREAM_CTL_READ_FD:
            require_double(stream, "VSTREAM_CTL_READ_FD");
            stream->read_fd = va_arg(ap, int);
            // Two separate descriptors have no common position, so the stream is marked as not
            // seekable and drop_input leaves the descriptor alone.
            stream->buf.flags |= VSTREAM_FLAG_NSEEK;
            // The active descriptor changes only if this direction is in use; otherwise the new
            // one is picked up when the slot is loaded.
            if (stream->buf.flags & VSTREAM_FLAG_READ)
                stream->fd = stream->read_fd;
            break;
        case VSTREAM_CTL_WRITE_FD:
            require_double(stream, "VSTREAM_CTL_WRITE_FD");
            stream->write_fd = va_arg(ap, int);
            stream->buf.flags |= VSTREAM_FLAG_NSEEK;
            if (stream->buf.flags & VSTREAM_FLAG_WRITE)
                stream->fd = stream->write_fd;
            break;
        case VSTREAM_CTL_TIMEOUT:
            set_timeout(stream, va_arg(ap, int));
            break;
        case VSTREAM_CTL_EXCEPT:
            give_exception_buffer(stream);
            break;
        case VSTREAM_CTL_CONTEXT:
            stream->context = va_arg(ap, void *);
            break;
        case VSTREAM_CTL_DUPFD:
            dup_fds_up(stream, va_arg(ap, int));
            break;
        case VSTREAM_CTL_BUFSIZE:
            set_bufsize(stream, va_arg(ap, ssize_t));
            break;
        case VSTREAM_CTL_SWAP_FD:
            swap_fds(stream, va_arg(ap, VSTREAM *));
            break;
        case VSTREAM_CTL_START_DEADLINE:
            start_deadline(stream);
            break;
        case VSTREAM_CTL_STOP_DEADLINE:
            // The rest of the budget is left in place but no longer consulted, and calls use the
            // per-call time-out again.
            stream->buf.flags &= ~VSTREAM_FLAG_DEADLINE;
            break;
        default:
            msg_panic("%s: bad name %d", myname, name);
        }
    }
    va_end(ap);
}

// Sockets of other families, such as local ones, are left unchanged and give 0. A failed
// getsockname gives -1.
int vstream_tweak_sock(VSTREAM *stream) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);

    int err = getsockname(vstream_fileno(stream), reinterpret_cast<struct sockaddr *>(&ss), &len);
    if (err == 0 && (ss.ss_family == AF_INET || ss.ss_family == AF_INET6))
        err = vstream_tweak_tcp(stream);
    return err;
}

int vstream_tweak_tcp(VSTREAM *stream) {
    static const char fn[] = "vstream_tweak_tcp";
    int mss = 0;
    socklen_t len = sizeof(mss);

    int err = getsockopt(vstream_fileno(stream), IPPROTO_TCP, TCP_MAXSEG, &mss, &len);
    if (err < 0) {
        // A connection that was already reset is an ordinary event, so it is returned as an error
        // without a warning.
        if (errno != ECONNRESET)
            msg_warn("%s: getsockopt TCP_MAXSEG: %m", fn);
        return err;
    }
    if (msg_verbose)
        msg_info("%s: TCP_MAXSEG %d", fn, mss);
    // One buffer holds two segments, short of overflowing an int.
    if (mss > 0) {
        // A segment size of 1460 asks for 2920, which set_bufsize ignores as it is below the
        // default of 4096, while 9000 raises the size to 18000. The variable has to be ssize_t,
        // the type that vstream_control takes from the list.
        ssize_t size = mss < INT_MAX / 2 ? 2 * mss : mss;
        vstream_control(stream, CA_VSTREAM_CTL_BUFSIZE(size), CA_VSTREAM_CTL_END);
    }
    return err;
}

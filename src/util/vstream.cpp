// vstream.cpp - buffered streams: buffer management, directions, I/O.
#include "vstream.h"

#include "iostuff.h"
#include "msg.h"
#include "mymalloc.h"
#include "vbuf_print.h"
#include "vstream_private.h"

#include <climits>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

// Moves bytes between a program and its file descriptors through one active buffer per stream,
// which serves either reading or writing at a time. The sign of the count tells the two apart:
// negative is unread input, positive is free room for output. Once the count is used up, the ready
// functions switch direction, grow the buffer, refill it or flush it. A double-buffered stream
// parks the inactive direction in a saved slot, while a single-buffered one flushes its output or
// drops its input before it turns round. Time-outs and the deadline budget apply to each read and
// write call, and errors stay in the flags.
constexpr ssize_t default_bufsize = 4096;

unsigned char stderr_buffer[default_bufsize];

// The count starts equal to the length, which for a write buffer means that all of it is free.
// With length 0 the count is 0 too, so the first transfer goes through a ready function, which
// allocates the memory.
constexpr VBUF make_buf(int flags, unsigned char *data, ssize_t len) {
    return VBUF{
        .flags = flags,
        .data = data,
        .len = len,
        .cnt = len,
        .ptr = data,
        .get_ready = vstream_buf_get_ready,
        .put_ready = vstream_buf_put_ready,
        .space = vstream_buf_space,
    };
}

// Streams start without a time-out, and both saved slots stay empty with descriptor -1 until
// double buffering is turned on.
constexpr VSTREAM make_stream(int fd, VBUF buf) {
    return VSTREAM{
        .buf = buf,
        .fd = fd,
        .read_fn = timed_read,
        .write_fn = timed_write,
        .req_bufsize = default_bufsize,
        .context = nullptr,
        .offset = 0,
        .path = nullptr,
        .read_fd = -1,
        .write_fd = -1,
        .read_buf = make_buf(0, nullptr, 0),
        .write_buf = make_buf(0, nullptr, 0),
        .pid = 0,
        .waitpid_fn = nullptr,
        .timeout = 0,
        .jbuf = nullptr,
        .iotime = {0, 0},
        .time_limit = {0, 0},
        .seek_serial = 0,
    };
}

// The standard streams as they start, also restored when one is closed.
VSTREAM standard_stream(int fd) {
    if (fd == 2)
        return make_stream(
            2, make_buf(VBUF_FLAG_FIXED | VSTREAM_FLAG_WRITE, stderr_buffer, default_bufsize));
    return make_stream(fd, make_buf(0, nullptr, 0));
}

// These streams live in a static array, so close_stream resets them where it frees others.
bool is_standard(const VSTREAM *stream) {
    return stream >= vstream_fstd && stream < vstream_fstd + 3;
}

// ---- time accounting for time-outs and the deadline budget ----

long long now_usec() {
    // The monotonic clock keeps budgets right when the wall clock is set. Nanoseconds are cut to
    // microseconds: 2 s and 1500 ns give 2000001.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Expects a value that is not negative, since a negative remainder would give a negative tv_usec;
// account_io clamps before it calls this. For example, 1200000 becomes 1 s and 200000 us.
struct timeval usec_to_timeval(long long usec) {
    return {.tv_sec = static_cast<time_t>(usec / 1000000),
            .tv_usec = static_cast<suseconds_t>(usec % 1000000)};
}

long long timeval_to_usec(const struct timeval &tv) {
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

// The remaining deadline budget, rounded up to whole seconds.
int budget_seconds(const VSTREAM *stream) {
    // Rounding down would turn the last 0.4 s into 0, which next_timeout takes for a used-up
    // budget. So 1.2 s gives 2, and an empty budget gives 0.
    long long sec = stream->time_limit.tv_sec + (stream->time_limit.tv_usec > 0 ? 1 : 0);
    return sec > INT_MAX ? INT_MAX : static_cast<int>(sec);
}

// After a successful call made with a time-out: charge the time since
// mark_usec against the budget, and remember when the I/O completed.
void account_io(VSTREAM *stream, long long mark_usec) {
    long long now = now_usec();
    if (stream->buf.flags & VSTREAM_FLAG_DEADLINE) {
        // An overrun is clamped: with 0.3 s left and 0.5 s spent, the budget becomes 0 and the
        // next call fails without waiting.
        long long left = timeval_to_usec(stream->time_limit) - (now - mark_usec);
        stream->time_limit = usec_to_timeval(left > 0 ? left : 0);
    }
    stream->iotime = usec_to_timeval(now);
}

// Zeroing the budget along with the flag makes later calls under a deadline fail at once, even
// after the error flags are cleared, until a new budget is started.
void set_timeout_flags(VSTREAM *stream, int timeout_flag) {
    stream->buf.flags |= timeout_flag;
    stream->time_limit = {0, 0};
}

// The time-out for the next system call; -1 (with flags and errno set)
// when the deadline budget is used up.
int next_timeout(VSTREAM *stream, int err_flags) {
    // Without a deadline each call gets the full per-call limit. A limit of 0 makes the callers
    // skip the time accounting.
    if ((stream->buf.flags & VSTREAM_FLAG_DEADLINE) == 0)
        return stream->timeout;
    int timeout = budget_seconds(stream);
    if (timeout <= 0) {
        stream->buf.flags |= err_flags;
        errno = ETIMEDOUT;
        return -1;
    }
    return timeout;
}

// ---- buffers ----

VSTREAM *stream_of(VBUF *bp) {
    // Works because buf is the first member of VSTREAM: the VBUF callbacks receive the address of
    // that member, which is also the address of the stream.
    return reinterpret_cast<VSTREAM *>(bp);
}

// Grows the active buffer to len bytes; pending bytes and the position survive.
void buf_alloc(VSTREAM *stream, ssize_t len) {
    static const char myname[] = "vstream_buf_alloc";
    VBUF *bp = &stream->buf;

    if (len < bp->len)
        msg_panic("%s: attempt to shrink buffer", myname);
    if (bp->flags & VBUF_FLAG_FIXED)
        msg_panic("%s: unable to extend fixed-size buffer", myname);
    // The position is kept as an offset because myrealloc may move the block.
    ssize_t used = bp->data ? bp->ptr - bp->data : 0;
    bp->data = static_cast<unsigned char *>(bp->data ? myrealloc(bp->data, len) : mymalloc(len));
    bp->ptr = bp->data + used;
    // In the read direction the count is minus the unread bytes, which added room must not change.
    // Otherwise it is free room and grows along: 100 bytes used of 4096 leave 3996, and growth to
    // 8192 leaves 8092.
    if ((bp->flags & VSTREAM_FLAG_READ) == 0)
        bp->cnt += len - bp->len;
    bp->len = len;
}

// A count of 0 says that no input is left, so the next read needs a refill.
void buf_reset_read(VBUF *bp) {
    bp->ptr = bp->data;
    bp->cnt = 0;
}

void buf_reset_write(VBUF *bp) {
    bp->ptr = bp->data;
    bp->cnt = bp->len;
}

// Loads a saved slot into the active buffer, keeping the shared flags.
// Whether the buffer is fixed belongs to the slot: standard error made
// double-buffered writes from its static buffer and reads into one of
// its own.
void load_slot(VSTREAM *stream, const VBUF &slot, int fd) {
    // The flags are taken aside first, since the copy overwrites them with the older ones in the
    // slot. The direction flag is carried over as well, so callers set the new direction after
    // this call.
    int flags = stream->buf.flags & ~VBUF_FLAG_FIXED;
    stream->buf = slot;
    stream->buf.flags = flags | (slot.flags & VBUF_FLAG_FIXED);
    stream->fd = fd;
}

// Discards unread input of a single-buffered stream. On a descriptor that
// can seek, the descriptor moves back over the unread bytes, so that the
// next write lands at the logical position instead of past the buffered
// input. -1 (errno set) when that move fails for another reason than the
// descriptor not being seekable.
int drop_input(VSTREAM *stream) {
    VBUF *bp = &stream->buf;
    // Has to be taken before the reset below clears the count.
    ssize_t unread = vstream_buf_unread(bp);

    buf_reset_read(bp);
    if (unread == 0 || (bp->flags & VSTREAM_FLAG_NSEEK))
        return 0;
    // The descriptor stands behind everything that was read: after a read of 4096 bytes of which
    // 100 were consumed, it moves back 3996.
    off_t pos = lseek(stream->fd, -static_cast<off_t>(unread), SEEK_CUR);
    if (pos < 0) {
        if (errno != ESPIPE)
            return -1;
        // A pipe or socket has no position to restore, so the unread input is gone. The flag
        // spares later calls the attempt.
        bp->flags |= VSTREAM_FLAG_NSEEK;
        return 0;
    }
    stream->offset = pos;
    bp->flags |= VSTREAM_FLAG_SEEK;
    return 0;
}

// Used when the read or write function is null, which marks a direction that the stream does not
// offer.
int fail_access(VBUF *bp, int err_flag) {
    bp->flags |= err_flag;
    errno = EBADF;
    return -1;
}

// Makes the write direction active; -1 when unread input cannot be
// dropped without losing the position.
int enter_write(VSTREAM *stream) {
    VBUF *bp = &stream->buf;

    switch (bp->flags & VSTREAM_FLAG_RD_WR) {
    case VSTREAM_FLAG_WRITE:
        return 0;
    case VSTREAM_FLAG_READ:
        if (bp->flags & VSTREAM_FLAG_DOUBLE) {
            vstream_leave_direction(stream);
        } else {
            if (drop_input(stream) < 0) {
                bp->flags |= VBUF_FLAG_WR_ERR;
                return -1;
            }
            bp->flags &= ~VSTREAM_FLAG_READ;
        }
        break;
    case 0:
        break;
    default:
        msg_panic("%s: read/write stream", VSTREAM_PATH(stream));
    }
    // A loaded slot may still hold pending output from before. A single buffer starts out empty,
    // as its input was dropped above or it had no direction.
    if (bp->flags & VSTREAM_FLAG_DOUBLE)
        load_slot(stream, stream->write_buf, stream->write_fd);
    else
        buf_reset_write(bp);
    bp->flags |= VSTREAM_FLAG_WRITE;
    return 0;
}

// Makes the read direction active; 1 when a restored read buffer still
// holds input, 0 when a refill is needed, -1 when pending output could
// not be written.
int enter_read(VSTREAM *stream) {
    VBUF *bp = &stream->buf;

    switch (bp->flags & VSTREAM_FLAG_RD_WR) {
    case VSTREAM_FLAG_READ:
        return 0;
    case VSTREAM_FLAG_WRITE:
        // A double-buffered stream holds its output back while pipelined
        // input remains, so that replies go out in one write.
        if ((bp->flags & VSTREAM_FLAG_DOUBLE) == 0 || stream->read_buf.cnt >= 0)
            if (vstream_fflush_some(stream, vstream_buf_pending(bp)) < 0)
                return -1;
        // Has to follow the flush, because it clears the direction flag and the count that the
        // flush relies on.
        vstream_leave_direction(stream);
        break;
    case 0:
        break;
    default:
        msg_panic("%s: read/write stream", VSTREAM_PATH(stream));
    }
    if (bp->flags & VSTREAM_FLAG_DOUBLE)
        load_slot(stream, stream->read_buf, stream->read_fd);
    else
        buf_reset_read(bp);
    bp->flags |= VSTREAM_FLAG_READ;
    // A result of 1 comes from a restored slot, as buf_reset_read leaves the count at 0.
    return bp->cnt < 0 ? 1 : 0;
}

// Reads once into the start of the active buffer. On failure or end of file the pointer and count
// stay as they were, and the flags tell which of the two happened.
int fill_buffer(VSTREAM *stream) {
    static const char myname[] = "vstream_buf_get_ready";
    VBUF *bp = &stream->buf;

    int timeout = next_timeout(stream, VBUF_FLAG_RD_ERR | VBUF_FLAG_RD_TIMEOUT);
    if (timeout < 0)
        return -1;
    long long mark = timeout ? now_usec() : 0;
    ssize_t n = stream->read_fn(stream->fd, bp->data, static_cast<size_t>(bp->len), timeout,
                                stream->context);
    if (n < 0) {
        bp->flags |= VBUF_FLAG_RD_ERR;
        if (errno == ETIMEDOUT)
            set_timeout_flags(stream, VBUF_FLAG_RD_TIMEOUT);
        return -1;
    }
    if (n == 0) {
        // End of file is remembered: vstream_buf_get_ready does not read again while this flag is
        // set.
        bp->flags |= VBUF_FLAG_EOF;
        return -1;
    }
    if (timeout)
        account_io(stream, mark);
    if (msg_verbose > 2 && stream != VSTREAM_ERR)
        msg_info("%s: fd %d got %ld", myname, stream->fd, static_cast<long>(n));
    // The cached offset follows the descriptor, which is ahead of the consumer by the unread
    // bytes.
    if (bp->flags & VSTREAM_FLAG_SEEK)
        stream->offset += n;
    bp->ptr = bp->data;
    // Negative marks input: 100 bytes read give -100.
    bp->cnt = -n;
    return 0;
}

// Lets a flush with nothing to write still report an earlier error.
int error_state(const VBUF *bp) {
    return (bp->flags & VBUF_FLAG_ERR) ? -1 : 0;
}

// Writes the first to_flush bytes of the active write buffer.
int write_out(VSTREAM *stream, ssize_t to_flush) {
    static const char myname[] = "vstream_fflush_some";
    VBUF *bp = &stream->buf;
    unsigned char *data = bp->data;
    ssize_t todo = to_flush;
    bool timed = stream->timeout > 0 || (bp->flags & VSTREAM_FLAG_DEADLINE);
    long long mark = timed ? now_usec() : 0;

    if (stream->write_fn == nullptr)
        return fail_access(bp, VBUF_FLAG_WR_ERR);
    if (msg_verbose > 2 && stream != VSTREAM_ERR)
        msg_info("%s: fd %d flush %ld", myname, stream->fd, static_cast<long>(to_flush));
    while (todo > 0) {
        // Asked anew for each partial write, so under a deadline a receiver that takes a few bytes
        // at a time cannot stretch the total.
        int timeout = next_timeout(stream, VBUF_FLAG_WR_ERR | VBUF_FLAG_WR_TIMEOUT);
        if (timeout < 0)
            return -1;
        ssize_t n =
            stream->write_fn(stream->fd, data, static_cast<size_t>(todo), timeout, stream->context);
        // Zero counts as a failure too, since the loop would otherwise repeat without progress.
        if (n <= 0) {
            bp->flags |= VBUF_FLAG_WR_ERR;
            if (errno == ETIMEDOUT)
                set_timeout_flags(stream, VBUF_FLAG_WR_TIMEOUT);
            return -1;
        }
        if (timeout) {
            account_io(stream, mark);
            // The next write is charged from this moment; with the old mark, the time of the first
            // write would be charged twice.
            mark = timeval_to_usec(stream->iotime);
        }
        if (msg_verbose > 2 && stream != VSTREAM_ERR)
            msg_info("%s: %d flushed %ld/%ld", myname, stream->fd, static_cast<long>(n),
                     static_cast<long>(todo));
        // Only local values advance here. vstream_fflush_some updates the buffer itself once all
        // bytes are written.
        data += n;
        todo -= n;
    }
    return 0;
}

// Flushes part of a write buffer whose growth is needed: whole multiples
// of the requested size, which keeps file writes block-aligned.
constexpr ssize_t truncate_to(ssize_t count, ssize_t base) {
    // With a base of 4096, a count of 10000 gives 8192 and a count of 4000 gives 0.
    return count / base * base;
}

} // namespace

// Standard input and output get a buffer on first use. Standard error starts in the write
// direction with its static buffer, so it can take output without an allocation.
VSTREAM vstream_fstd[3] = {
    make_stream(0, make_buf(0, nullptr, 0)),
    make_stream(1, make_buf(0, nullptr, 0)),
    make_stream(2, make_buf(VBUF_FLAG_FIXED | VSTREAM_FLAG_WRITE, stderr_buffer, default_bufsize)),
};

VBUF vstream_empty_buf() {
    return make_buf(0, nullptr, 0);
}

// The active buffer is a working copy that gets ahead of its slot, so this has to run before
// another slot is loaded or the slots are freed. With no direction active there is nothing to
// copy.
void vstream_save_active(VSTREAM *stream) {
    if ((stream->buf.flags & VSTREAM_FLAG_DOUBLE) == 0)
        return;
    if (stream->buf.flags & VSTREAM_FLAG_READ) {
        stream->read_buf = stream->buf;
        stream->read_fd = stream->fd;
    } else if (stream->buf.flags & VSTREAM_FLAG_WRITE) {
        stream->write_buf = stream->buf;
        stream->write_fd = stream->fd;
    }
}

// Nothing is saved for a single-buffered stream, so its output must be flushed beforehand. The
// zero count leaves neither input nor room, so the next transfer has to choose a direction through
// a ready function.
void vstream_leave_direction(VSTREAM *stream) {
    vstream_save_active(stream);
    stream->buf.flags &= ~VSTREAM_FLAG_RD_WR;
    stream->buf.cnt = 0;
}

// Returns 0 with input in the buffer, or -1 on error or end of file. A requested size that was
// raised since the last refill takes effect here.
int vstream_buf_get_ready(VBUF *bp) {
    VSTREAM *stream = stream_of(bp);

    if (stream->read_fn == nullptr)
        return fail_access(bp, VBUF_FLAG_RD_ERR);
    int entered = enter_read(stream);
    if (entered != 0)
        return entered > 0 ? 0 : -1;
    if (bp->len < stream->req_bufsize && (bp->flags & VBUF_FLAG_FIXED) == 0)
        buf_alloc(stream, stream->req_bufsize);
    // Output held back while input remained has to go out before a read that may block, since the
    // other side may be waiting for it. As this precedes the end-of-file test, the output is sent
    // in that case too.
    if ((bp->flags & VSTREAM_FLAG_DOUBLE) && vstream_buf_pending(&stream->write_buf) > 0)
        if (vstream_fflush_delayed(stream) < 0)
            return -1;
    if (bp->flags & VBUF_FLAG_EOF)
        return -1;
    return fill_buffer(stream);
}

// Provides room by growing a buffer below the requested size, or else by flushing a full one. A
// restored write slot that still has room needs neither.
int vstream_buf_put_ready(VBUF *bp) {
    VSTREAM *stream = stream_of(bp);

    if (stream->write_fn == nullptr)
        return fail_access(bp, VBUF_FLAG_WR_ERR);
    if (enter_write(stream) < 0)
        return -1;
    if (bp->len < stream->req_bufsize && (bp->flags & VBUF_FLAG_FIXED) == 0) {
        buf_alloc(stream, stream->req_bufsize);
        return 0;
    }
    if (bp->cnt <= 0)
        return vstream_fflush_some(stream, vstream_buf_pending(bp));
    return 0;
}

// Makes want bytes free in one piece, by flushing whole blocks and then growing. With a requested
// size of 4096, 100 bytes used of 4096 and want 5000, the shortage is 1004; it rounds up to 4096
// and the buffer grows to 8192.
int vstream_buf_space(VBUF *bp, ssize_t want) {
    static const char myname[] = "vstream_buf_space";
    VSTREAM *stream = stream_of(bp);

    if (want < 0)
        msg_panic("%s: bad length %ld", myname, static_cast<long>(want));
    if (stream->write_fn == nullptr)
        return fail_access(bp, VBUF_FLAG_WR_ERR);
    if (enter_write(stream) < 0)
        return -1;
    if (want > bp->cnt) {
        ssize_t used = vstream_buf_pending(bp);
        // At least one block is written and less than one stays, which satisfies the left_over
        // check in vstream_fflush_some: 5000 used bytes split into 4096 and 904.
        if (used > stream->req_bufsize)
            if (vstream_fflush_some(stream, truncate_to(used, stream->req_bufsize)) < 0)
                return -1;
        ssize_t shortage = want - bp->cnt;
        if (shortage > 0 && (bp->flags & VBUF_FLAG_FIXED) && vstream_buf_pending(bp) > 0) {
            // A fixed buffer cannot grow: make all of it available first.
            if (vstream_fflush_some(stream, vstream_buf_pending(bp)) < 0)
                return -1;
            shortage = want - bp->cnt;
        }
        if (shortage > 0) {
            // Written as a subtraction so that the test itself cannot overflow. The increment is
            // less than shortage plus req_bufsize, so the new length fits as well.
            if ((bp->flags & VBUF_FLAG_FIXED) ||
                shortage > SSIZE_MAX - bp->len - stream->req_bufsize) {
                bp->flags |= VBUF_FLAG_WR_ERR;
            } else {
                ssize_t incr = truncate_to(shortage + stream->req_bufsize - 1, stream->req_bufsize);
                buf_alloc(stream, bp->len + incr);
            }
        }
    }
    // An error from an earlier call fails the request even when there is enough room.
    return vstream_ferror(stream) ? -1 : 0;
}

int vstream_fflush_some(VSTREAM *stream, ssize_t to_flush) {
    static const char myname[] = "vstream_fflush_some";
    VBUF *bp = &stream->buf;

    switch (bp->flags & VSTREAM_FLAG_RD_WR) {
    case VSTREAM_FLAG_WRITE:
        break;
    case VSTREAM_FLAG_READ:
        // A double-buffered stream keeps its input apart from its output:
        // flushing must not lose pipelined input.
        if ((bp->flags & VSTREAM_FLAG_DOUBLE) == 0 && drop_input(stream) < 0)
            bp->flags |= VBUF_FLAG_WR_ERR;
        return error_state(bp);
    case 0:
        return error_state(bp);
    default:
        msg_panic("%s: read/write stream", VSTREAM_PATH(stream));
    }
    ssize_t pending = vstream_buf_pending(bp);
    ssize_t left_over = pending - to_flush;
    if (to_flush < 0 || left_over < 0)
        msg_panic("%s: bad to_flush %ld", myname, static_cast<long>(to_flush));
    // At least as much must be written as stays behind, so the kept bytes do not overlap the place
    // they move to.
    if (to_flush < left_over)
        msg_panic("%s: to_flush < left_over", myname);
    // After an error nothing more is written while the flag is set, and the pending bytes stay in
    // the buffer.
    if (to_flush == 0 || (bp->flags & VBUF_FLAG_ERR))
        return error_state(bp);
    if (write_out(stream, to_flush) < 0)
        return -1;
    if (bp->flags & VSTREAM_FLAG_SEEK)
        stream->offset += to_flush;
    if (left_over > 0)
        memmove(bp->data, bp->data + to_flush, static_cast<size_t>(left_over));
    // With 5000 bytes pending in a buffer of 8192 and 4096 flushed, the pointer ends at 904 and
    // the count at 7288.
    bp->ptr = bp->data + left_over;
    bp->cnt = bp->len - left_over;
    return 0;
}

// Flushes the write slot from within the read direction by making it the active buffer for a
// moment. The flags are shared, so a write error remains visible after the return to reading.
int vstream_fflush_delayed(VSTREAM *stream) {
    VBUF *bp = &stream->buf;

    if ((bp->flags & (VSTREAM_FLAG_READ | VSTREAM_FLAG_DOUBLE)) !=
        (VSTREAM_FLAG_READ | VSTREAM_FLAG_DOUBLE))
        msg_panic("vstream_fflush_delayed: bad flags");
    vstream_save_active(stream);
    load_slot(stream, stream->write_buf, stream->write_fd);
    bp->flags = (bp->flags & ~VSTREAM_FLAG_READ) | VSTREAM_FLAG_WRITE;
    int status = vstream_fflush_some(stream, vstream_buf_pending(bp));
    // Done even when the flush failed. The flags must still say write here, as vstream_save_active
    // picks the slot by them.
    vstream_save_active(stream);
    load_slot(stream, stream->read_buf, stream->read_fd);
    bp->flags = (bp->flags & ~VSTREAM_FLAG_WRITE) | VSTREAM_FLAG_READ;
    return status;
}

int vstream_fflush(VSTREAM *stream) {
    if ((stream->buf.flags & (VSTREAM_FLAG_READ | VSTREAM_FLAG_DOUBLE)) ==
        (VSTREAM_FLAG_READ | VSTREAM_FLAG_DOUBLE)) {
        if (vstream_buf_pending(&stream->write_buf) > 0)
            return vstream_fflush_delayed(stream);
        return error_state(&stream->buf);
    }
    // Outside the write direction 0 is passed; a single-buffered stream that is reading then drops
    // its unread input instead of writing.
    return vstream_fflush_some(
        stream, (stream->buf.flags & VSTREAM_FLAG_WRITE) ? vstream_buf_pending(&stream->buf) : 0);
}

// ---- opening and closing ----

VSTREAM *vstream_fdopen(int fd, int flags) {
    if (fd < 0)
        msg_panic("vstream_fdopen: bad file %d", fd);
    auto *stream = static_cast<VSTREAM *>(mymalloc(sizeof(VSTREAM)));
    *stream = make_stream(fd, make_buf(0, nullptr, 0));
    // Access modes are values and not separate bits, so they are masked and compared. O_APPEND
    // rules out reading even together with O_RDWR.
    int access = flags & O_ACCMODE;
    if ((flags & O_APPEND) || access == O_WRONLY)
        stream->read_fn = nullptr;
    else if (access == O_RDONLY)
        stream->write_fn = nullptr;
    return stream;
}

// Returns null when open fails, with errno from that call. The stream owns its copy of the path,
// which close_stream frees.
VSTREAM *vstream_fopen(const char *path, int flags, mode_t mode) {
    int fd = open(path, flags, mode);
    if (fd < 0)
        return nullptr;
    VSTREAM *stream = vstream_fdopen(fd, flags);
    stream->path = mystrdup(path);
    return stream;
}

namespace {

// A fixed buffer is static memory and must not reach myfree.
void free_buf(VBUF *bp, int flags) {
    if (bp->data && (flags & VBUF_FLAG_FIXED) == 0)
        myfree(bp->data);
    bp->data = bp->ptr = nullptr;
}

int close_stream(VSTREAM *stream, bool close_fds) {
    if (stream->pid != 0)
        msg_panic("vstream_fclose: stream has process");
    int flags = stream->buf.flags;
    // Without a descriptor the flush is skipped and pending output is discarded.
    bool has_fd = (flags & VSTREAM_FLAG_DOUBLE) ? (stream->read_fd >= 0 || stream->write_fd >= 0)
                                                : stream->fd >= 0;
    // Double buffering is tested as well, because a stream that is reading can have output waiting
    // in its write slot.
    if ((flags & (VSTREAM_FLAG_WRITE | VSTREAM_FLAG_DOUBLE)) && has_fd)
        vstream_fflush(stream);
    // Taken after the flush, so it covers earlier errors as well as a failure to write the last
    // bytes.
    int err = vstream_ferror(stream) ? -1 : 0;
    flags = stream->buf.flags;
    if (close_fds) {
        if (flags & VSTREAM_FLAG_DOUBLE) {
            if (stream->read_fd >= 0 && close(stream->read_fd) < 0)
                err = -1;
            // Both directions can share one descriptor, which must be closed only once.
            if (stream->write_fd >= 0 && stream->write_fd != stream->read_fd &&
                close(stream->write_fd) < 0)
                err = -1;
        } else if (stream->fd >= 0 && close(stream->fd) < 0) {
            err = -1;
        }
    }
    if (flags & VSTREAM_FLAG_DOUBLE) {
        // The active buffer may have been allocated or moved since its slot was saved; without
        // this the slot would free an outdated pointer.
        vstream_save_active(stream);
        free_buf(&stream->read_buf, stream->read_buf.flags);
        free_buf(&stream->write_buf, stream->write_buf.flags);
    } else {
        free_buf(&stream->buf, flags);
    }
    if (stream->path)
        myfree(stream->path);
    if (stream->jbuf)
        myfree(stream->jbuf);
    if (is_standard(stream))
        *stream = standard_stream(static_cast<int>(stream - vstream_fstd));
    else
        myfree(stream);
    return err;
}

} // namespace

int vstream_fclose(VSTREAM *stream) {
    return close_stream(stream, true);
}

// Flushes and frees like vstream_fclose, but leaves the descriptors open for the caller.
int vstream_fdclose(VSTREAM *stream) {
    return close_stream(stream, false);
}

// ---- formatted output ----

int vstream_fputs(const char *str, VSTREAM *stream) {
    // Anything short of the full length gives VSTREAM_EOF, without telling how much was taken.
    ssize_t len = static_cast<ssize_t>(strlen(str));
    return vbuf_write(&stream->buf, str, len) == len ? 0 : VSTREAM_EOF;
}

// The stream is returned even after an error, which the caller has to look up in the flags. The
// caller also runs va_end, as vstream_fprintf does.
VSTREAM *vstream_vfprintf(VSTREAM *stream, const char *fmt, va_list ap) {
    vbuf_print(&stream->buf, fmt, ap);
    return stream;
}

VSTREAM *vstream_fprintf(VSTREAM *stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vstream_vfprintf(stream, fmt, ap);
    va_end(ap);
    return stream;
}

VSTREAM *vstream_vprintf(const char *fmt, va_list ap) {
    return vstream_vfprintf(VSTREAM_OUT, fmt, ap);
}

VSTREAM *vstream_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vstream_vfprintf(VSTREAM_OUT, fmt, ap);
    va_end(ap);
    return VSTREAM_OUT;
}

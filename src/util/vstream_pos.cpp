// vstream_pos.cpp - stream positions, purging and buffer queries.
#include "msg.h"
#include "vstream.h"
#include "vstream_private.h"

#include <errno.h>
#include <unistd.h>

namespace {

// The last seek serial handed out.
unsigned long seek_serials;

} // namespace

// Empties the buffer in the way the current direction needs, then moves the descriptor. With the
// descriptor at 100 and 30 bytes unread, the logical position is 70; a seek of 10 from there
// becomes 10 - 30 = -20 and ends at 80. A failed flush returns -1 before anything is moved.
off_t vstream_fseek(VSTREAM *stream, off_t offset, int whence) {
    VBUF *bp = &stream->buf;

    // A reader can tell whether someone moved the stream since it last did.
    stream->seek_serial = ++seek_serials;

    switch (bp->flags & VSTREAM_FLAG_RD_WR) {
    case VSTREAM_FLAG_WRITE:
        // After the flush the descriptor is at the logical position, so a
        // relative offset needs no correction.
        if (vstream_buf_pending(bp) > 0) {
            if (whence == SEEK_END)
                bp->flags &= ~VSTREAM_FLAG_SEEK;
            if (vstream_fflush_some(stream, vstream_buf_pending(bp)) < 0)
                return -1;
        }
        break;
    case VSTREAM_FLAG_READ:
        // The descriptor is ahead of the logical position by the unread input.
        if (whence == SEEK_CUR)
            offset -= vstream_buf_unread(bp);
        else if (whence == SEEK_END)
            bp->flags &= ~VSTREAM_FLAG_SEEK;
        bp->ptr = bp->data;
        bp->cnt = 0;
        break;
    case 0:
        break;
    default:
        msg_panic("%s: read/write stream", VSTREAM_PATH(stream));
    }
    vstream_leave_direction(stream);

    // Pending output has been flushed and unread input dropped by now, even though the seek itself
    // is refused. The end-of-file flag stays as it was on this path.
    if (bp->flags & VSTREAM_FLAG_NSEEK) {
        errno = ESPIPE;
        return -1;
    }
    off_t pos = lseek(stream->fd, offset, whence);
    // Only ESPIPE marks the stream as not seekable for good; after another error a later seek
    // tries again.
    if (pos < 0) {
        if (errno == ESPIPE)
            bp->flags |= VSTREAM_FLAG_NSEEK;
    } else {
        stream->offset = pos;
        bp->flags |= VSTREAM_FLAG_SEEK;
    }
    bp->flags &= ~VBUF_FLAG_EOF;
    return pos;
}

// The stored offset is that of the descriptor and counts only while VSTREAM_FLAG_SEEK is set;
// otherwise lseek() supplies it. The logical position lies behind it by the unread input or ahead
// of it by the pending output: offset 10 with 2 bytes pending gives 12.
off_t vstream_ftell(VSTREAM *stream) {
    VBUF *bp = &stream->buf;

    if (bp->flags & VSTREAM_FLAG_NSEEK) {
        errno = ESPIPE;
        return -1;
    }
    if ((bp->flags & VSTREAM_FLAG_SEEK) == 0) {
        off_t pos = lseek(stream->fd, 0, SEEK_CUR);
        if (pos < 0) {
            bp->flags |= VSTREAM_FLAG_NSEEK;
            return -1;
        }
        stream->offset = pos;
        bp->flags |= VSTREAM_FLAG_SEEK;
    }
    if (bp->flags & VSTREAM_FLAG_READ)
        return stream->offset - vstream_buf_unread(bp);
    if (bp->flags & VSTREAM_FLAG_WRITE)
        return stream->offset + vstream_buf_pending(bp);
    return stream->offset;
}

// Drops buffered bytes without any I/O. The direction is kept, so an emptied read buffer has cnt 0
// and an emptied write buffer has all of len free.
int vstream_fpurge(VSTREAM *stream, int direction) {
    VBUF *bp = &stream->buf;
    int flags = bp->flags;

    if ((flags & VSTREAM_FLAG_RD_WR) == VSTREAM_FLAG_RD_WR)
        msg_panic("%s: read/write stream", VSTREAM_PATH(stream));
    if (direction & VSTREAM_PURGE_READ) {
        if (flags & VSTREAM_FLAG_READ) {
            bp->ptr = bp->data;
            bp->cnt = 0;
        }
        // The saved slot is emptied too, because the side that is not active keeps its bytes
        // there, such as replies held back while reading.
        if (flags & VSTREAM_FLAG_DOUBLE) {
            stream->read_buf.ptr = stream->read_buf.data;
            stream->read_buf.cnt = 0;
        }
    }
    if (direction & VSTREAM_PURGE_WRITE) {
        if (flags & VSTREAM_FLAG_WRITE) {
            bp->ptr = bp->data;
            bp->cnt = bp->len;
        }
        if (flags & VSTREAM_FLAG_DOUBLE) {
            stream->write_buf.ptr = stream->write_buf.data;
            stream->write_buf.cnt = stream->write_buf.len;
        }
    }
    // The dropped bytes make the stored offset useless, so the next vstream_ftell() asks the
    // descriptor.
    stream->offset = 0;
    bp->flags &= ~VSTREAM_FLAG_SEEK;
    return 0;
}

namespace {

// The buffer that holds unread input: the active one while reading, the
// saved one of a double-buffered stream otherwise.
const VBUF *input_buf(const VSTREAM *stream) {
    if (stream->buf.flags & VSTREAM_FLAG_READ)
        return &stream->buf;
    if (stream->buf.flags & VSTREAM_FLAG_DOUBLE)
        return &stream->read_buf;
    return nullptr;
}

// The counterpart for unwritten output. Null means that the stream is single-buffered and not
// writing, which callers count as 0 bytes.
const VBUF *output_buf(const VSTREAM *stream) {
    if (stream->buf.flags & VSTREAM_FLAG_WRITE)
        return &stream->buf;
    if (stream->buf.flags & VSTREAM_FLAG_DOUBLE)
        return &stream->write_buf;
    return nullptr;
}

} // namespace

ssize_t vstream_peek(VSTREAM *stream) {
    const VBUF *bp = input_buf(stream);
    return bp ? vstream_buf_unread(bp) : 0;
}

// Points into the stream's own buffer without consuming anything, so use it before the next
// operation on the stream. Take the length from vstream_peek(); the bytes have no terminator.
const char *vstream_peek_data(VSTREAM *stream) {
    const VBUF *bp = input_buf(stream);
    return bp && vstream_buf_unread(bp) > 0 ? reinterpret_cast<const char *>(bp->ptr) : nullptr;
}

ssize_t vstream_bufstat(VSTREAM *stream, int command) {
    const VBUF *bp;

    switch (command) {
    case VSTREAM_BST_IN_PEND:
        bp = input_buf(stream);
        return bp ? vstream_buf_unread(bp) : 0;
    case VSTREAM_BST_OUT_PEND:
        bp = output_buf(stream);
        return bp ? vstream_buf_pending(bp) : 0;
    default:
        msg_panic("vstream_bufstat: unknown command: %d", command);
    }
}

// vstream_private.h - stream internals shared by the vstream_*.cpp files.
//
// Direction states: READ, WRITE, or none. Whenever a stream is in no
// direction its active buffer has cnt == 0, so that the next byte read or
// written takes the slow path and picks a direction. A double-buffered
// stream in no direction has both buffers saved in their slots; in a
// direction, the active buffer and fd are the live copy of that slot.
#pragma once

#include "vstream.h"

#define VSTREAM_FLAG_RD_WR (VSTREAM_FLAG_READ | VSTREAM_FLAG_WRITE)

// The buffer operations installed on every stream.
int vstream_buf_get_ready(VBUF *bp);
int vstream_buf_put_ready(VBUF *bp);
int vstream_buf_space(VBUF *bp, ssize_t want);

// An unallocated buffer with the stream operations.
VBUF vstream_empty_buf();

// Writes to_flush bytes from the start of the write buffer; 0 or -1.
int vstream_fflush_some(VSTREAM *stream, ssize_t to_flush);

// Writes output held back while a double-buffered stream is reading.
int vstream_fflush_delayed(VSTREAM *stream);

// Double-buffered: copy the active buffer into the slot of the current
// direction (nothing in no direction).
void vstream_save_active(VSTREAM *stream);

// Leaves the current direction (after flushing or discarding by the
// caller); afterwards cnt == 0.
void vstream_leave_direction(VSTREAM *stream);

// Unread input and unwritten output of a buffer in read or write use.
inline ssize_t vstream_buf_unread(const VBUF *bp) {
    return bp->cnt < 0 ? -bp->cnt : 0;
}

inline ssize_t vstream_buf_pending(const VBUF *bp) {
    return bp->data ? bp->ptr - bp->data : 0;
}

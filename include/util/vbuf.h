// vbuf.h - the buffer core under growable strings and buffered streams.
//
// The byte fast paths touch only ptr and cnt; when cnt runs out they call
// the buffer's get_ready (refill), put_ready (make room) or space
// (reserve) operation, so that a string grows in memory while a stream
// refills from or flushes to its descriptor.
#pragma once

#include <sys/types.h>

struct VBUF;

// Each returns 0 on success, non-zero on end of input or error.
typedef int (*VBUF_GET_READY_FN)(VBUF *bp);
typedef int (*VBUF_PUT_READY_FN)(VBUF *bp);
typedef int (*VBUF_SPACE_FN)(VBUF *bp, ssize_t len);

struct VBUF {
    int flags;                   // VBUF_FLAG_* and, from 0x100 up, stream flags
    unsigned char *data;         // start of the byte area
    ssize_t len;                 // capacity of the byte area
    ssize_t cnt;                 // -unread input while reading, free room while writing
    unsigned char *ptr;          // next byte to read, or next free byte
    VBUF_GET_READY_FN get_ready; // refill an exhausted read buffer
    VBUF_PUT_READY_FN put_ready; // make room in a full write buffer
    VBUF_SPACE_FN space;         // guarantee room for more bytes
};

#define VBUF_FLAG_RD_ERR (1 << 0)     // a read failed, or an impossible push-back
#define VBUF_FLAG_WR_ERR (1 << 1)     // a write failed, or no room in a fixed buffer
#define VBUF_FLAG_EOF (1 << 2)        // end of input was seen
#define VBUF_FLAG_RD_TIMEOUT (1 << 3) // a read timed out
#define VBUF_FLAG_WR_TIMEOUT (1 << 4) // a write timed out
#define VBUF_FLAG_FIXED (1 << 5)      // data is not owned: never reallocate or free

#define VBUF_FLAG_ERR (VBUF_FLAG_RD_ERR | VBUF_FLAG_WR_ERR)
#define VBUF_FLAG_TIMEOUT (VBUF_FLAG_RD_TIMEOUT | VBUF_FLAG_WR_TIMEOUT)
#define VBUF_FLAG_BAD (VBUF_FLAG_ERR | VBUF_FLAG_EOF | VBUF_FLAG_TIMEOUT)

// Inline fast paths: no call out while input or room remains.
#define VBUF_GET(bp) ((bp)->cnt < 0 ? ++(bp)->cnt, (int)*(bp)->ptr++ : vbuf_get(bp))
#define VBUF_PUT(bp, ch)                                                                           \
    ((bp)->cnt > 0 ? --(bp)->cnt, (int)(*(bp)->ptr++ = (unsigned char)(ch)) : vbuf_put((bp), (ch)))
#define VBUF_SPACE(bp, n) ((bp)->space((bp), (n)))

// The next byte (0..255), or -1 when get_ready fails.
int vbuf_get(VBUF *bp);
// Stores one byte; returns it, or -1 when put_ready fails.
int vbuf_put(VBUF *bp, int ch);
// Pushes one byte back; -1 (and VBUF_FLAG_RD_ERR) when ch is not a byte or
// there is no room before the read position. Clears VBUF_FLAG_EOF.
int vbuf_unget(VBUF *bp, int ch);
// Copies up to len bytes out; returns the count copied.
ssize_t vbuf_read(VBUF *bp, void *buf, ssize_t len);
// Copies up to len bytes in; returns the count accepted.
ssize_t vbuf_write(VBUF *bp, const void *buf, ssize_t len);

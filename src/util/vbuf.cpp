// vbuf.cpp - the buffer core: the slow paths behind the inline byte
// operations, and block copies in and out.
#include "vbuf.h"

#include <algorithm>
#include <cstring>

int vbuf_get(VBUF *bp) {
    while (bp->cnt >= 0)
        if (bp->get_ready(bp) != 0)
            return -1;
    return VBUF_GET(bp);
}

int vbuf_put(VBUF *bp, int ch) {
    while (bp->cnt <= 0)
        if (bp->put_ready(bp) != 0)
            return -1;
    return VBUF_PUT(bp, ch);
}

int vbuf_unget(VBUF *bp, int ch) {
    // A refill may leave unused room at the end of the area; the unread
    // count alone does not prove that there is room before ptr.
    if ((ch & 0xff) != ch || bp->ptr <= bp->data || -bp->cnt >= bp->len) {
        bp->flags |= VBUF_FLAG_RD_ERR;
        return -1;
    }
    bp->cnt--;
    bp->flags &= ~VBUF_FLAG_EOF;
    *--bp->ptr = static_cast<unsigned char>(ch);
    return ch;
}

ssize_t vbuf_read(VBUF *bp, void *buf, ssize_t len) {
    auto *cp = static_cast<unsigned char *>(buf);
    ssize_t count = len;

    while (count > 0) {
        if (bp->cnt >= 0 && bp->get_ready(bp) != 0)
            break;
        ssize_t n = std::min(count, -bp->cnt);
        memcpy(cp, bp->ptr, static_cast<size_t>(n));
        bp->ptr += n;
        bp->cnt += n;
        cp += n;
        count -= n;
    }
    return len > 0 ? len - count : 0;
}

ssize_t vbuf_write(VBUF *bp, const void *buf, ssize_t len) {
    const auto *cp = static_cast<const unsigned char *>(buf);
    ssize_t count = len;

    while (count > 0) {
        if (bp->cnt <= 0 && bp->put_ready(bp) != 0)
            break;
        ssize_t n = std::min(count, bp->cnt);
        memcpy(bp->ptr, cp, static_cast<size_t>(n));
        bp->ptr += n;
        bp->cnt -= n;
        cp += n;
        count -= n;
    }
    return len > 0 ? len - count : 0;
}

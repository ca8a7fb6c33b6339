// vstring.cpp - growable byte strings on the buffer core.
//
// A string is a write-only VBUF whose put_ready and space operations grow
// the byte area instead of flushing it. Growth at least doubles the
// capacity, so appending one byte at a time costs amortised constant time.
#include "vstring.h"

#include "msg.h"
#include "mymalloc.h"
#include "vbuf_print.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Grows the area by the larger of incr and the current capacity, keeping
// the content and its length.
void vstring_extend(VBUF *bp, ssize_t incr) {
    ssize_t used = bp->ptr - bp->data;
    ssize_t grow = std::max(incr, bp->len);
    if (grow > SSIZE_MAX - bp->len)
        msg_fatal("vstring_extend: length overflow");
    ssize_t new_len = bp->len + grow;
    bp->data = static_cast<unsigned char *>(myrealloc(bp->data, new_len));
    bp->len = new_len;
    bp->ptr = bp->data + used;
    bp->cnt = new_len - used;
}

int vstring_buf_get_ready(VBUF *) {
    msg_panic("vstring_buf_get: write-only buffer");
}

int vstring_buf_put_ready(VBUF *bp) {
    vstring_extend(bp, 0);
    return 0;
}

int vstring_buf_space(VBUF *bp, ssize_t len) {
    if (len < 0)
        msg_panic("vstring_buf_space: bad length %ld", static_cast<long>(len));
    if (len > bp->cnt)
        vstring_extend(bp, len - bp->cnt);
    return 0;
}

void init_buffer_ops(VBUF *bp) {
    bp->flags = 0;
    bp->get_ready = vstring_buf_get_ready;
    bp->put_ready = vstring_buf_put_ready;
    bp->space = vstring_buf_space;
}

bool points_into(const VSTRING *vp, const char *src) {
    auto at = reinterpret_cast<uintptr_t>(src);
    auto start = reinterpret_cast<uintptr_t>(vp->vbuf.data);
    return at >= start && at - start < static_cast<uintptr_t>(vp->vbuf.len);
}

// Appends exactly len bytes; a negative len is refused by the space check.
// The source may lie inside the string itself: growth may move the area,
// and a copy over the content may overlap it.
// With extra, room for that many more bytes is reserved beyond the copy.
void append_bytes(VSTRING *vp, const char *src, ssize_t len, ssize_t extra = 0) {
    if (len < 0)
        msg_panic("vstring_buf_space: bad length %ld", static_cast<long>(len));
    ssize_t offset =
        points_into(vp, src) ? reinterpret_cast<const unsigned char *>(src) - vp->vbuf.data : -1;
    VSTRING_SPACE(vp, len + extra);
    if (offset >= 0)
        src = vstring_str(vp) + offset;
    memmove(vp->vbuf.ptr, src, static_cast<size_t>(len));
    vp->vbuf.ptr += len;
    vp->vbuf.cnt -= len;
}

// Appends len bytes and a terminator, growing at most once for both.
void append_text(VSTRING *vp, const char *src, ssize_t len) {
    append_bytes(vp, src, len, 1);
    *vp->vbuf.ptr = 0;
}

ssize_t bounded_strlen(const char *src, ssize_t limit) {
    return limit > 0 ? static_cast<ssize_t>(strnlen(src, static_cast<size_t>(limit))) : 0;
}

// Opens a gap of len bytes at start (content length grows by len).
void open_gap(VSTRING *vp, ssize_t start, ssize_t len) {
    ssize_t old_len = VSTRING_LEN(vp);
    VSTRING_SPACE(vp, len);
    unsigned char *at = vp->vbuf.data + start;
    memmove(at + len, at, static_cast<size_t>(old_len - start));
    VSTRING_AT_OFFSET(vp, old_len + len);
}

} // namespace

VSTRING *vstring_alloc(ssize_t len) {
    if (len < 1)
        msg_panic("vstring_alloc: bad length %ld", static_cast<long>(len));
    auto *vp = static_cast<VSTRING *>(mymalloc(sizeof(VSTRING)));
    init_buffer_ops(&vp->vbuf);
    vp->vbuf.data = static_cast<unsigned char *>(mymalloc(len));
    vp->vbuf.len = len;
    VSTRING_RESET(vp);
    vp->vbuf.data[0] = 0;
    vp->maxlen = 0;
    return vp;
}

VSTRING *vstring_free(VSTRING *vp) {
    if (vp->vbuf.data)
        myfree(vp->vbuf.data);
    myfree(vp);
    return nullptr;
}

void vstring_ctl(VSTRING *vp, ...) {
    va_list ap;
    int code;

    va_start(ap, vp);
    while ((code = va_arg(ap, int)) != VSTRING_CTL_END) {
        switch (code) {
        case VSTRING_CTL_MAXLEN:
            vp->maxlen = va_arg(ap, ssize_t);
            if (vp->maxlen < 0)
                msg_panic("vstring_ctl: bad max length %ld", static_cast<long>(vp->maxlen));
            break;
        default:
            msg_panic("vstring_ctl: unknown code: %d", code);
        }
    }
    va_end(ap);
}

VSTRING *vstring_truncate(VSTRING *vp, ssize_t len) {
    ssize_t cur = VSTRING_LEN(vp);
    if (len < 0) {
        // Keep the last -len bytes; written so that -len never overflows.
        if (len > -cur) {
            ssize_t keep = -len;
            memmove(vp->vbuf.data, vp->vbuf.data + cur - keep, static_cast<size_t>(keep));
            VSTRING_AT_OFFSET(vp, keep);
        }
    } else if (len < cur) {
        VSTRING_AT_OFFSET(vp, len);
    }
    return vp;
}

VSTRING *vstring_strcpy(VSTRING *vp, const char *src) {
    VSTRING_RESET(vp);
    return vstring_strcat(vp, src);
}

VSTRING *vstring_strncpy(VSTRING *vp, const char *src, ssize_t len) {
    VSTRING_RESET(vp);
    return vstring_strncat(vp, src, len);
}

VSTRING *vstring_strcat(VSTRING *vp, const char *src) {
    append_text(vp, src, static_cast<ssize_t>(strlen(src)));
    return vp;
}

VSTRING *vstring_strncat(VSTRING *vp, const char *src, ssize_t len) {
    append_text(vp, src, bounded_strlen(src, len));
    return vp;
}

VSTRING *vstring_memcpy(VSTRING *vp, const char *src, ssize_t len) {
    VSTRING_RESET(vp);
    append_bytes(vp, src, len);
    return vp;
}

VSTRING *vstring_memcat(VSTRING *vp, const char *src, ssize_t len) {
    append_bytes(vp, src, len);
    return vp;
}

char *vstring_memchr(VSTRING *vp, int ch) {
    return static_cast<char *>(memchr(vp->vbuf.data, ch, static_cast<size_t>(VSTRING_LEN(vp))));
}

VSTRING *vstring_insert(VSTRING *vp, ssize_t start, const char *buf, ssize_t len) {
    if (start < 0 || start >= VSTRING_LEN(vp))
        msg_panic("vstring_insert: bad start %ld", static_cast<long>(start));
    if (len < 0)
        msg_panic("vstring_insert: bad length %ld", static_cast<long>(len));
    open_gap(vp, start, len);
    memcpy(vp->vbuf.data + start, buf, static_cast<size_t>(len));
    VSTRING_TERMINATE(vp);
    return vp;
}

VSTRING *vstring_prepend(VSTRING *vp, const char *buf, ssize_t len) {
    if (len < 0)
        msg_panic("vstring_prepend: bad length %ld", static_cast<long>(len));
    open_gap(vp, 0, len);
    memcpy(vp->vbuf.data, buf, static_cast<size_t>(len));
    VSTRING_TERMINATE(vp);
    return vp;
}

char *vstring_export(VSTRING *vp) {
    char *str = vstring_str(vp);
    myfree(vp);
    return str;
}

VSTRING *vstring_import(char *str) {
    auto *vp = static_cast<VSTRING *>(mymalloc(sizeof(VSTRING)));
    ssize_t len = static_cast<ssize_t>(strlen(str));
    init_buffer_ops(&vp->vbuf);
    vp->vbuf.data = reinterpret_cast<unsigned char *>(str);
    vp->vbuf.len = len + 1;
    VSTRING_AT_OFFSET(vp, len);
    vp->maxlen = 0;
    return vp;
}

VSTRING *vstring_sprintf(VSTRING *vp, const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    vstring_vsprintf(vp, fmt, ap);
    va_end(ap);
    return vp;
}

VSTRING *vstring_vsprintf(VSTRING *vp, const char *fmt, va_list ap) {
    VSTRING_RESET(vp);
    vbuf_print(&vp->vbuf, fmt, ap);
    VSTRING_TERMINATE(vp);
    return vp;
}

VSTRING *vstring_sprintf_append(VSTRING *vp, const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    vstring_vsprintf_append(vp, fmt, ap);
    va_end(ap);
    return vp;
}

VSTRING *vstring_vsprintf_append(VSTRING *vp, const char *fmt, va_list ap) {
    vbuf_print(&vp->vbuf, fmt, ap);
    VSTRING_TERMINATE(vp);
    return vp;
}

VSTRING *vstring_sprintf_prepend(VSTRING *vp, const char *fmt, ...) {
    va_list ap;
    ssize_t old_len = VSTRING_LEN(vp);

    // Format after the old content, append a copy of the old content, then
    // slide the result down over the original.
    va_start(ap, fmt);
    vbuf_print(&vp->vbuf, fmt, ap);
    va_end(ap);
    ssize_t result_len = VSTRING_LEN(vp);
    append_bytes(vp, vstring_str(vp), old_len);
    memmove(vp->vbuf.data, vp->vbuf.data + old_len, static_cast<size_t>(result_len));
    VSTRING_AT_OFFSET(vp, result_len);
    VSTRING_TERMINATE(vp);
    return vp;
}

// vstring_get.cpp - record readers.
#include "vstring_get.h"

#include "msg.h"
#include "vstring_get_private.h"

#include <climits>
#include <cstring>

namespace {

// The last byte stored as 0..255, or -1 for an empty record.
int last_byte(VSTRING *vp) {
    // The cast keeps a stored 0xff byte at 255; read as a signed char it would be -1, the result
    // for an empty record.
    return VSTRING_LEN(vp) > 0 ? static_cast<unsigned char>(vstring_end(vp)[-1]) : -1;
}

int get_keep_term(VSTRING *vp, VSTREAM *fp, int term, ssize_t bound) {
    VSTRING_RESET(vp);
    vstring_get_append(vp, fp, term, bound, true);
    VSTRING_TERMINATE(vp);
    return last_byte(vp);
}

int get_drop_term(VSTRING *vp, VSTREAM *fp, int term, ssize_t bound) {
    VSTRING_RESET(vp);
    // A dropped terminator leaves no trace in the string, so only the scan result tells that one
    // was consumed. VSTRING_GET_BOUND is 256, outside the byte range, so a full record is not
    // mistaken for a terminated one.
    int end = vstring_get_append(vp, fp, term, bound, false);
    VSTRING_TERMINATE(vp);
    return end == term ? term : last_byte(vp);
}

constexpr ssize_t unbounded = SSIZE_MAX;

// A zero bound would skip the scan and leave an empty record, whose result of -1 looks like end of
// input.
void check_bound(const char *myname, ssize_t bound) {
    if (bound <= 0)
        msg_panic("%s: invalid bound %ld", myname, static_cast<long>(bound));
}

} // namespace

// Whole runs are copied straight out of the stream's buffered input; only
// a refill goes through the byte-at-a-time path.
int vstring_get_append(VSTRING *vp, VSTREAM *fp, int term, ssize_t bound, bool keep_term) {
    VBUF *bp = &fp->buf;

    while (bound > 0) {
        if (bp->cnt >= 0) { // nothing buffered: refill with one byte
            int ch = VSTREAM_GETC(fp);
            if (ch == VSTREAM_EOF)
                return VSTREAM_EOF;
            if (ch == term && !keep_term)
                return term;
            VSTRING_ADDCH(vp, ch);
            bound--;
            if (ch == term)
                return term;
            continue;
        }
        // The search stops at the bound. With bound 4 and "abcd\n" buffered, "abcd" is taken and
        // the newline stays unread for the next call.
        ssize_t avail = -bp->cnt < bound ? -bp->cnt : bound;
        const unsigned char *hit = static_cast<const unsigned char *>(memchr(bp->ptr, term, avail));
        ssize_t take = hit ? hit - bp->ptr + (keep_term ? 1 : 0) : avail;
        vstring_memcat(vp, reinterpret_cast<const char *>(bp->ptr), take);
        // Done before take grows to cover a dropped terminator, which therefore costs none of the
        // bound.
        bound -= take;
        if (hit && !keep_term)
            take++; // consume the terminator too
        bp->ptr += take;
        // cnt is negative while input is buffered, so consuming 3 of 5 bytes moves it from -5 to
        // -2.
        bp->cnt += take;
        if (hit)
            return term;
    }
    return VSTRING_GET_BOUND;
}

int vstring_get(VSTRING *vp, VSTREAM *fp) {
    return get_keep_term(vp, fp, '\n', unbounded);
}

int vstring_get_nonl(VSTRING *vp, VSTREAM *fp) {
    return get_drop_term(vp, fp, '\n', unbounded);
}

int vstring_get_null(VSTRING *vp, VSTREAM *fp) {
    return get_drop_term(vp, fp, 0, unbounded);
}

int vstring_get_bound(VSTRING *vp, VSTREAM *fp, ssize_t bound) {
    check_bound("vstring_get_bound", bound);
    return get_keep_term(vp, fp, '\n', bound);
}

int vstring_get_nonl_bound(VSTRING *vp, VSTREAM *fp, ssize_t bound) {
    check_bound("vstring_get_nonl_bound", bound);
    return get_drop_term(vp, fp, '\n', bound);
}

int vstring_get_null_bound(VSTRING *vp, VSTREAM *fp, ssize_t bound) {
    check_bound("vstring_get_null_bound", bound);
    return get_drop_term(vp, fp, 0, bound);
}

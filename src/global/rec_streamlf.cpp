// rec_streamlf.cpp - text records over a plain stream of lines.
#include "rec_streamlf.h"

#include "vstream.h"
#include "vstring.h"

// A line longer than maxlen comes out in pieces: with maxlen 4, "abcdef" gives "abcd" as
// REC_TYPE_CONT, then "ef" as REC_TYPE_NORM. A line of exactly 4 gives its text, then an empty
// REC_TYPE_NORM.
int rec_streamlf_get(VSTREAM *stream, VSTRING *buf, int maxlen) {
    VSTRING_RESET(buf);
    for (int stored = 0; stored < maxlen; stored++) {
        int ch = VSTREAM_GETC(stream);
        if (ch == VSTREAM_EOF) {
            VSTRING_TERMINATE(buf);
            return stored > 0 ? REC_TYPE_CONT : REC_TYPE_EOF;
        }
        if (ch == '\n') {
            VSTRING_TERMINATE(buf);
            return REC_TYPE_NORM;
        }
        VSTRING_ADDCH(buf, ch);
    }
    VSTRING_TERMINATE(buf);
    return REC_TYPE_CONT;
}

int rec_streamlf_put(VSTREAM *stream, int type, const char *data, ssize_t len) {
    if (len > 0)
        (void)vstream_fwrite(stream, data, len);
    if (type == REC_TYPE_NORM)
        (void)VSTREAM_PUTC('\n', stream);
    // One look at the stream's error state covers both writes above, whose results are dropped.
    return vstream_ferror(stream) ? REC_TYPE_ERROR : type;
}

// ingressd_text.h - the message text of DATA, copied from the client into
// the queue file's record stream up to the end marker.
//
// Only "." CR LF on a line of its own, after a line that ended in CR LF
// (or first, right after the 354 reply), ends the text. A "." line ended
// in any other way (a bare LF, CR CR LF, a lone CR) is message text: a
// receiver that took such a line as the end would run what follows as
// commands, while the sending server saw it as text.
#pragma once

#include "vstream.h"
#include "vstring.h"

#include <sys/types.h>

// What one message's text copy needs, and the counters it updates as it
// goes (the session's own, so that a time-out in the middle logs them).
struct INGRESSD_TEXT {
    ssize_t line_limit;   // pieces longer than this become continuation records
    off_t size_limit;     // message_size_limit, 0 for none
    const char *queue_id; // for the size warning, or null
    off_t *act_size;      // IN/OUT: text bytes taken so far, two per line end
    int *err;             // IN/OUT: cleanup status bits (CLEANUP_STAT_SIZE, _WRITE)
    // An SMTP peer instead of out (a before-queue filter): put() takes each
    // record with its dot-stuffing kept, returns the type or a negative
    // value; a failure sets write_error in *err.
    int (*put)(void *context, int type, const char *data, ssize_t len) = nullptr;
    void *context = nullptr;
    int write_error = 0x2; // CLEANUP_STAT_WRITE
};

// For an SMTP peer, a "." line that did not end the text goes on as "..":
// sent as is it would end the peer's text early.
//
// Reads the text from client (an SMTP stream) into buf, line by line, and
// writes it to out as text records, dot-unstuffed, with "From " lines at
// the top as X-Mailbox-Line headers. Lines past the size limit set
// CLEANUP_STAT_SIZE, a failed write CLEANUP_STAT_WRITE; with err set the
// rest is read and dropped. Returns once the end marker was read; end of
// input or a time-out leaves through the client stream's exception.
void ingressd_text_copy(INGRESSD_TEXT *text, VSTREAM *client, VSTRING *buf, VSTREAM *out);

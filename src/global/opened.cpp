// opened.cpp - the log line of a message that enters the queue.
#include "opened.h"

#include "msg.h"
#include "vstring.h"

void opened(const char *queue_id, const char *sender, long size, int nrcpt, const char *format,
            ...) {
    va_list ap;

    va_start(ap, format);
    vopened(queue_id, sender, size, nrcpt, format, ap);
    va_end(ap);
}

// Uses up the caller's ap, which the caller still has to end with va_end, as opened() does.
void vopened(const char *queue_id, const char *sender, long size, int nrcpt, const char *format,
             va_list ap) {
    VSTRING *text = vstring_alloc(100);

    // Formatted ahead of the log line because its length decides whether parentheses appear; an
    // empty result adds nothing after the nrcpt value.
    vstring_vsprintf(text, format, ap);
    bool extra = VSTRING_LEN(text) > 0;
    msg_info("%s: from=<%s>, size=%ld, nrcpt=%d%s%s%s", queue_id, sender, size, nrcpt,
             extra ? " (" : "", vstring_str(text), extra ? ")" : "");
    vstring_free(text);
}

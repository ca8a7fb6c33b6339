// msg_vstream.cpp - the stream log channel.
#include "msg_vstream.h"

#include "msg.h"

namespace {

// Kept as a pointer, not copied: the name given to msg_vstream_init() must outlive later messages.
const char *msg_tag;
VSTREAM *msg_stream;

constexpr const char *level_labels[] = {"info", "warning", "error", "fatal", "panic"};

void msg_vstream_print(int level, const char *text) {
    if (level < MSG_INFO || level > MSG_PANIC)
        msg_panic("invalid severity level: %d", level);
    if (level == MSG_INFO)
        vstream_fprintf(msg_stream, "%s: %s\n", msg_tag, text);
    else
        vstream_fprintf(msg_stream, "%s: %s: %s\n", msg_tag, level_labels[level], text);
    vstream_fflush(msg_stream);
}

} // namespace

void msg_vstream_init(const char *name, VSTREAM *stream) {
    static bool registered;

    msg_tag = name;
    msg_stream = stream;
    // A later call only swaps tag and stream. The callback reads both at each message, so handing
    // it to msg_output() once is enough.
    if (!registered) {
        msg_output(msg_vstream_print);
        registered = true;
    }
}

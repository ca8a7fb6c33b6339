// mail_flow.cpp - message-flow tokens.
//
// Each token is one byte, so the many processes that share the pipe can
// read and write up to a chunk at a time without ever splitting one.
#include "mail_flow.h"

#include "fd_mode.h"
#include "msg.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr ssize_t mail_flow_chunk = 1024;

// Zero bytes to write; read tokens land here too.
char mail_flow_buf[mail_flow_chunk];

void check_count(const char *myname, ssize_t count) {
    if (count <= 0)
        msg_panic("%s: bad length %ld", myname, static_cast<long>(count));
}

// Moves count tokens a chunk at a time with io(chunk length), which
// returns what one read or write moved: count, or -1 when one fails.
template <typename Io> ssize_t mail_flow_move(const char *myname, ssize_t count, Io io) {
    for (ssize_t left = count; left > 0;) {
        ssize_t moved = io(std::min(left, mail_flow_chunk));
        if (moved <= 0)
            return -1;
        left -= moved;
    }
    if (msg_verbose)
        msg_info("%s: %ld %ld", myname, static_cast<long>(count), static_cast<long>(count));
    return count;
}

} // namespace

ssize_t mail_flow_get(ssize_t count) {
    const char *myname = "mail_flow_get";
    struct stat st;

    check_count(myname, count);
    // A closed write end would make an empty pipe look like end of input.
    if (fstat(MAIL_FLOW_WRITE_FD, &st) < 0)
        msg_fatal("fstat flow pipe write descriptor: %m");
    return mail_flow_move(myname, count, [](ssize_t len) {
        return read(MAIL_FLOW_READ_FD, mail_flow_buf, static_cast<size_t>(len));
    });
}

ssize_t mail_flow_put(ssize_t count) {
    const char *myname = "mail_flow_put";

    check_count(myname, count);
    memset(mail_flow_buf, 0, sizeof(mail_flow_buf));
    return mail_flow_move(myname, count, [](ssize_t len) {
        return write(MAIL_FLOW_WRITE_FD, mail_flow_buf, static_cast<size_t>(len));
    });
}

ssize_t mail_flow_count(void) {
    int count = peekfd(MAIL_FLOW_READ_FD);

    if (count < 0)
        msg_warn("%s: %m", "mail_flow_count");
    return count;
}

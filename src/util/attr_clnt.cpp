// attr_clnt.cpp - attribute list request/reply with one retry.

#include "attr_clnt.h"

#include "attr.h"
#include "attr_clnt_private.h"
#include "auto_clnt.h"
#include "iostuff.h"
#include "msg.h"
#include "mymalloc.h"
#include "vstream.h"

#include <cerrno>
#include <unistd.h>

namespace {

unsigned retry_pause_sec = 1;

// Moves ap past a request list up to and including its ATTR_TYPE_END.
void skip_request(va_list *ap) {
    int type;

    while ((type = va_arg(*ap, int)) != ATTR_TYPE_END) {
        switch (type) {
        case ATTR_TYPE_INT:
            (void)va_arg(*ap, const char *);
            (void)va_arg(*ap, unsigned);
            break;
        case ATTR_TYPE_STR:
            (void)va_arg(*ap, const char *);
            (void)va_arg(*ap, const char *);
            break;
        case ATTR_TYPE_HASH:
            (void)va_arg(*ap, HTABLE *);
            break;
        case ATTR_TYPE_LONG:
            (void)va_arg(*ap, const char *);
            (void)va_arg(*ap, unsigned long);
            break;
        case ATTR_TYPE_DATA:
            (void)va_arg(*ap, const char *);
            (void)va_arg(*ap, ssize_t);
            (void)va_arg(*ap, const void *);
            break;
        default:
            msg_panic("%s: unexpected attribute type %d", "attr_clnt_request", type);
        }
    }
}

// Input waiting before anything was sent (in the stream buffer or on the
// connection) is end of input, something unsolicited, or what is left of
// an earlier reply: none of it may pass as the answer to this request.
bool has_pending_input(VSTREAM *stream) {
    return vstream_peek(stream) > 0 || readable(vstream_fileno(stream));
}

// The ordinary signs of a server that went away between requests.
bool is_quiet_failure(int err) {
    return err == 0 || err == ENOENT || err == EPIPE || err == ECONNRESET;
}

// One attempt: the reader's count, or 0 or -1 on failure.
int try_request(ATTR_CLNT *client, int send_flags, va_list send_ap, int recv_flags,
                va_list recv_ap) {
    VSTREAM *stream = auto_clnt_access(client->auto_clnt);

    if (stream == nullptr || has_pending_input(stream))
        return -1;

    va_list ap;
    va_copy(ap, send_ap);
    int print_status = client->print(stream, send_flags, ap);
    va_end(ap);
    if (print_status != 0 || vstream_fflush(stream) != 0)
        return -1;

    va_copy(ap, recv_ap);
    int count = client->scan(stream, recv_flags, ap);
    va_end(ap);
    return count;
}

} // namespace

unsigned attr_clnt_retry_pause(unsigned seconds) {
    unsigned previous = retry_pause_sec;

    retry_pause_sec = seconds;
    return previous;
}

ATTR_CLNT *attr_clnt_create(const char *service, int timeout, int max_idle, int max_ttl) {
    auto *client = static_cast<ATTR_CLNT *>(mymalloc(sizeof(ATTR_CLNT)));

    *client = ATTR_CLNT{
        .auto_clnt = auto_clnt_create(service, timeout, max_idle, max_ttl),
        .print = attr_vprint_plain,
        .scan = attr_vscan_plain,
    };
    return client;
}

int attr_clnt_request(ATTR_CLNT *client, int send_flags, ...) {
    va_list send_ap, recv_ap;

    va_start(send_ap, send_flags);
    va_copy(recv_ap, send_ap);
    skip_request(&recv_ap);
    int recv_flags = va_arg(recv_ap, int);

    int count = -1;
    for (int attempt = 1; attempt <= 2; attempt++) {
        errno = 0;
        if ((count = try_request(client, send_flags, send_ap, recv_flags, recv_ap)) > 0)
            break;
        count = -1;
        if (attempt == 2 || msg_verbose || !is_quiet_failure(errno))
            msg_warn("problem talking to server %s: %m", auto_clnt_name(client->auto_clnt));
        // The connection is in an unknown state: never reuse it.
        auto_clnt_recover(client->auto_clnt);
        if (attempt == 1 && retry_pause_sec > 0)
            sleep(retry_pause_sec);
    }
    va_end(recv_ap);
    va_end(send_ap);
    return count;
}

void attr_clnt_control(ATTR_CLNT *client, int name, ...) {
    va_list ap;

    va_start(ap, name);
    for (; name != ATTR_CLNT_CTL_END; name = va_arg(ap, int)) {
        switch (name) {
        case ATTR_CLNT_CTL_PROTO:
            client->print = va_arg(ap, ATTR_CLNT_PRINT_FN);
            client->scan = va_arg(ap, ATTR_CLNT_SCAN_FN);
            break;
        default:
            msg_panic("%s: bad name %d", "attr_clnt_control", name);
        }
    }
    va_end(ap);
}

void attr_clnt_free(ATTR_CLNT *client) {
    auto_clnt_free(client->auto_clnt);
    myfree(client);
}

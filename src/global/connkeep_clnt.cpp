// connkeep_clnt.cpp - the connection cache as a client of the connkeep
// service.
#include "connkeep_clnt.h"

#include "attr.h"
#include "auto_clnt.h"
#include "clnt_stream_private.h"
#include "exact_reply.h"
#include "iostuff.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "stream_fd.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <unistd.h>

namespace {

// Stores and looks up open connections in a separate connkeep service, passing the descriptors
// over a local socket. Callers see only the CONNKEEP function pointers; each operation gets its
// CONNKEEP_CLNT back from that pointer and runs its request through connkeep_clnt_exchange, which
// retries once on a new connection. A second failure frees auto_clnt and leaves it null. From then
// on lookups report a miss, and saves do nothing except close a descriptor they were given.
struct CONNKEEP_CLNT {
    CONNKEEP connkeep;    // the interface
    AUTO_CLNT *auto_clnt; // null once caching is disabled
    VSTRING *dummy;       // the handshake attribute
};

// The cast holds only while connkeep is the first member of CONNKEEP_CLNT, so that both have the
// same address.
CONNKEEP_CLNT *clnt_of(CONNKEEP *cache) {
    return reinterpret_cast<CONNKEEP_CLNT *>(cache);
}

// Which failures pass without a warning: the ordinary signs of a service
// that closed an idle connection or restarted.
enum class quiet_rule {
    request,   // EPIPE or ENOENT
    save_endp, // also 0, but only on the first attempt
};

// Judges the current errno, so nothing that may change it can come between the failed exchange and
// this call. Verbose logging makes every failure loud.
bool is_quiet(quiet_rule rule, int attempt) {
    if (msg_verbose)
        return false;
    if (rule == quiet_rule::save_endp)
        return attempt == 1 && (errno == 0 || errno == EPIPE || errno == ENOENT);
    return errno == EPIPE || errno == ENOENT;
}

// Runs exchange(stream) until it succeeds, at most twice, one pause and
// a fresh connection apart. After the second failure caching is off for
// the rest of the process: false.
template <typename Exchange>
bool connkeep_clnt_exchange(CONNKEEP_CLNT *clnt, quiet_rule rule, Exchange exchange) {
    // The exchange may run twice, so it must send its request from the start each time and
    // overwrite whatever results the first attempt left behind.
    for (int attempt = 1;; attempt++) {
        VSTREAM *stream = auto_clnt_access(clnt->auto_clnt);
        // Some failures, such as a reply of the wrong shape, need not set errno. Clearing it keeps
        // them from being judged and logged by an older error.
        errno = 0;
        if (stream != nullptr) {
            if (exchange(stream))
                return true;
            if (!is_quiet(rule, attempt))
                msg_warn("problem talking to service %s: %m", VSTREAM_PATH(stream));
        }
        if (attempt == 1) {
            // This may not return: clnt_stream_retry_sleep ends the process when the master is
            // gone.
            clnt_stream_retry_sleep();
            auto_clnt_recover(clnt->auto_clnt);
            continue;
        }
        msg_warn("disabling connection caching");
        auto_clnt_free(clnt->auto_clnt);
        // The null is what every operation tests before it uses the service, and what keeps
        // connkeep_clnt_free from freeing the client again.
        clnt->auto_clnt = nullptr;
        return false;
    }
}

bool send_dummy(CONNKEEP_CLNT *, VSTREAM *stream) {
    return attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_DUMMY, ""), ATTR_TYPE_END) ==
               0 &&
           vstream_fflush(stream) == 0;
}

// The descriptor of a found connection: asked for with a dummy, waited
// for no longer than the protocol time-out, acknowledged with another
// dummy whose failure no longer matters. -1 when it does not come.
int receive_fd(CONNKEEP_CLNT *clnt, VSTREAM *stream) {
    // The wait is needed because the descriptor is received straight from the socket and not
    // through the stream, so the stream's own time-out does not cover it.
    if (!send_dummy(clnt, stream) ||
        read_wait(vstream_fileno(stream), clnt->auto_clnt->timeout) < 0)
        return -1;
    int fd = stream_recv_fd(vstream_fileno(stream));
    if (fd >= 0)
        (void)send_dummy(clnt, stream);
    return fd;
}

void close_given_fd(const char *myname, int fd) {
    if (close(fd) < 0)
        msg_warn("%s: close(%d): %m", myname, fd);
}

// Takes over fd: it is closed here on each path that returns, whether the service saved it, the
// exchange failed or caching was already off. The caller must not use or close it afterwards.
void connkeep_clnt_save_endp(CONNKEEP *cache, int ttl, const char *endp_label,
                             const char *endp_prop, int fd) {
    const char *myname = "connkeep_clnt_save_endp";
    CONNKEEP_CLNT *clnt = clnt_of(cache);

    if (clnt->auto_clnt != nullptr) {
        if (msg_verbose)
            msg_info("%s: endp=%s prop=%s fd=%d", myname, endp_label, endp_prop, fd);
        if (ttl <= 0)
            msg_panic("%s: bad endp_ttl: %d", myname, ttl);
        int status = -1;
        // The steps alternate: request out, dummy back, descriptor out, status back. The
        // descriptor is sent on the bare socket, so it has to wait until the request is flushed
        // and the service has answered. It stays open throughout, because a second attempt must
        // send it again.
        bool done = connkeep_clnt_exchange(clnt, quiet_rule::save_endp, [&](VSTREAM *stream) {
            return attr_print0(stream, ATTR_FLAG_NONE,
                               SEND_ATTR_STR(MAIL_ATTR_REQ, CONNKEEP_REQ_SAVE_ENDP),
                               SEND_ATTR_INT(MAIL_ATTR_TTL, ttl),
                               SEND_ATTR_STR(MAIL_ATTR_LABEL, endp_label),
                               SEND_ATTR_STR(MAIL_ATTR_PROP, endp_prop), ATTR_TYPE_END) == 0 &&
                   vstream_fflush(stream) == 0 &&
                   attr_scan0(stream, EXACT_REPLY_FLAGS,
                              RECV_ATTR_STR(MAIL_ATTR_DUMMY, clnt->dummy), ATTR_TYPE_END) == 1 &&
                   exact_reply_ends(stream) && stream_send_fd(vstream_fileno(stream), fd) == 0 &&
                   attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                              ATTR_TYPE_END) == 1 &&
                   exact_reply_ends(stream);
        });
        // A nonzero status is still a completed exchange: it causes no retry and leaves caching
        // on, and it is reported only in verbose mode.
        if (done && msg_verbose && status != 0)
            msg_warn("%s: descriptor save failed with status %d", myname, status);
    }
    // The service keeps its own copy, if it got one.
    close_given_fd(myname, fd);
}

// Both lookups: the same exchange, with the destination's properties
// before the endpoint's in the reply of find_dest (dest_prop not null).
// The found descriptor, or -1: not found, or caching is off.
int connkeep_clnt_find(CONNKEEP_CLNT *clnt, const char *myname, const char *request,
                       const char *label, VSTRING *dest_prop, VSTRING *endp_prop) {
    // Both are set inside the exchange and read after it. If the first attempt got a good status
    // but no descriptor, the second one replaces them.
    int status = -1;
    int fd = -1;

    if (clnt->auto_clnt == nullptr)
        return -1;
    if (!connkeep_clnt_exchange(clnt, quiet_rule::request, [&](VSTREAM *stream) {
            if (attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, request),
                            SEND_ATTR_STR(MAIL_ATTR_LABEL, label), ATTR_TYPE_END) != 0 ||
                vstream_fflush(stream) != 0)
                return false;
            // The status plus one or two property strings; any other count fails the exchange.
            int want = dest_prop != nullptr ? 3 : 2;
            // The two properties arrive under the same attribute name, so only their order tells
            // the destination's from the endpoint's.
            int got = dest_prop != nullptr
                          ? attr_scan0(stream, EXACT_REPLY_FLAGS,
                                       RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                                       RECV_ATTR_STR(MAIL_ATTR_PROP, dest_prop),
                                       RECV_ATTR_STR(MAIL_ATTR_PROP, endp_prop), ATTR_TYPE_END)
                          : attr_scan0(stream, EXACT_REPLY_FLAGS,
                                       RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                                       RECV_ATTR_STR(MAIL_ATTR_PROP, endp_prop), ATTR_TYPE_END);
            if (got != want || !exact_reply_ends(stream))
                return false;
            // Found, but no descriptor: a failed exchange, not a miss.
            return status != CONNKEEP_STAT_OK || (fd = receive_fd(clnt, stream)) >= 0;
        }))
        return -1;
    // The service answered, so this is an ordinary miss and caching stays on. The reply has still
    // overwritten the property strings, so a caller must go by the result and not by their
    // contents.
    if (status != CONNKEEP_STAT_OK) {
        if (msg_verbose)
            msg_info("%s: not found: %s", myname, label);
        return -1;
    }
    // The descriptor now belongs to the caller, who has to close it or hand it back through
    // save_endp.
    return fd;
}

int connkeep_clnt_find_endp(CONNKEEP *cache, const char *endp_label, VSTRING *endp_prop) {
    const char *myname = "connkeep_clnt_find_endp";
    // The null destination property selects the reply with two attributes.
    int fd = connkeep_clnt_find(clnt_of(cache), myname, CONNKEEP_REQ_FIND_ENDP, endp_label, nullptr,
                                endp_prop);

    if (fd >= 0 && msg_verbose)
        msg_info("%s: endp=%s prop=%s fd=%d", myname, endp_label, vstring_str(endp_prop), fd);
    return fd;
}

// Ties a destination label to an endpoint label; no descriptor is involved, so one request and one
// status make up the whole exchange. Nothing is returned: a failed save shows up only in the log.
void connkeep_clnt_save_dest(CONNKEEP *cache, int ttl, const char *dest_label,
                             const char *dest_prop, const char *endp_label) {
    const char *myname = "connkeep_clnt_save_dest";
    CONNKEEP_CLNT *clnt = clnt_of(cache);
    int status = -1;

    if (clnt->auto_clnt == nullptr)
        return;
    if (msg_verbose)
        msg_info("%s: dest_label=%s dest_prop=%s endp_label=%s", myname, dest_label, dest_prop,
                 endp_label);
    if (ttl <= 0)
        msg_panic("%s: bad dest_ttl: %d", myname, ttl);
    // Two labels go out under the same attribute name, the destination's first and the endpoint's
    // last, so their order must be kept.
    bool done = connkeep_clnt_exchange(clnt, quiet_rule::request, [&](VSTREAM *stream) {
        return attr_print0(
                   stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, CONNKEEP_REQ_SAVE_DEST),
                   SEND_ATTR_INT(MAIL_ATTR_TTL, ttl), SEND_ATTR_STR(MAIL_ATTR_LABEL, dest_label),
                   SEND_ATTR_STR(MAIL_ATTR_PROP, dest_prop),
                   SEND_ATTR_STR(MAIL_ATTR_LABEL, endp_label), ATTR_TYPE_END) == 0 &&
               vstream_fflush(stream) == 0 &&
               attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                          ATTR_TYPE_END) == 1 &&
               exact_reply_ends(stream);
    });
    if (done && msg_verbose && status != 0)
        msg_warn("%s: destination save failed with status %d", myname, status);
}

int connkeep_clnt_find_dest(CONNKEEP *cache, const char *dest_label, VSTRING *dest_prop,
                            VSTRING *endp_prop) {
    const char *myname = "connkeep_clnt_find_dest";
    // Passing dest_prop makes the shared lookup expect three attributes. Both strings are filled
    // from one reply, before the descriptor is received.
    int fd = connkeep_clnt_find(clnt_of(cache), myname, CONNKEEP_REQ_FIND_DEST, dest_label,
                                dest_prop, endp_prop);

    if (fd >= 0 && msg_verbose)
        msg_info("%s: dest=%s dest_prop=%s endp_prop=%s fd=%d", myname, dest_label,
                 vstring_str(dest_prop), vstring_str(endp_prop), fd);
    return fd;
}

// The client keeps no counts.
void connkeep_clnt_size(CONNKEEP *, CONNKEEP_SIZE *size) {
    *size = CONNKEEP_SIZE{.dest_count = 0, .endp_count = 0, .sess_count = 0};
}

void connkeep_clnt_free(CONNKEEP *cache) {
    CONNKEEP_CLNT *clnt = clnt_of(cache);

    // Already null if an earlier exchange failed twice.
    if (clnt->auto_clnt != nullptr)
        auto_clnt_free(clnt->auto_clnt);
    vstring_free(clnt->dummy);
    myfree(clnt);
}

} // namespace

// The result is released through its own free pointer, which also drops the service connection.
// The two limits and the time-out are handed on to the auto_clnt, and the time-out also bounds the
// wait in receive_fd.
CONNKEEP *connkeep_clnt_create(const char *service, int timeout, int idle_limit, int ttl_limit) {
    auto *clnt = static_cast<CONNKEEP_CLNT *>(mymalloc(sizeof(CONNKEEP_CLNT)));
    // The null pointer ends the argument list; the cast makes sure that a full pointer is passed
    // through the variable arguments.
    char *endpoint =
        concatenate("local:" MAIL_CLASS_PRIVATE "/", service, static_cast<char *>(nullptr));

    *clnt = CONNKEEP_CLNT{
        .connkeep =
            CONNKEEP{
                .save_endp = connkeep_clnt_save_endp,
                .find_endp = connkeep_clnt_find_endp,
                .save_dest = connkeep_clnt_save_dest,
                .find_dest = connkeep_clnt_find_dest,
                .size = connkeep_clnt_size,
                .free = connkeep_clnt_free,
            },
        .auto_clnt = auto_clnt_create(endpoint, timeout, idle_limit, ttl_limit),
        .dummy = vstring_alloc(1),
    };
    myfree(endpoint);
    // The address of the first member is also that of the whole object, which is what clnt_of and
    // the final myfree depend on.
    return &clnt->connkeep;
}

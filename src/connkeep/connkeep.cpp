// connkeep - the connection cache service. One process (the service is
// solitary) holds open connections that SMTP and LMTP client processes
// hand over between deliveries, under the clients' endpoint and
// destination labels, and hands them back to the next client that asks
// for such a label. Descriptors travel by descriptor passing, with a
// handshake in both directions so that a descriptor never overtakes
// attribute data.
#include "connkeep.h"

#include "attr.h"
#include "connkeep_multi.h"
#include "connkeep_params.h"
#include "connkeep_stats.h"
#include "events.h"
#include "exact_reply.h"
#include "iostuff.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "stream_fd.h"
#include "vstream.h"
#include "vstring.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Recorded for the library version check.
extern const char mail_version_stamp[];
const char mail_version_stamp[] = VAR_MAIL_VERSION "=" DEF_MAIL_VERSION;

namespace {

CONNKEEP *cache;

// Request buffers, reused from one request to the next.
struct request_buffers {
    VSTRING *name;
    VSTRING *dest_label;
    VSTRING *dest_prop;
    VSTRING *endp_label;
    VSTRING *endp_prop;
    VSTRING *dummy;
};

request_buffers bufs;

// How the rest of a request was read.
enum class request_fit {
    exact,      // the expected attributes, nothing more
    bad,        // wrong, but the stream is still in step: the next request follows
    out_of_step // the stream stopped inside the list: the client must go
};

// After the expected attributes of a request have been read with
// EXACT_REPLY_FLAGS (count of them): the list must end at once. A list
// that goes on is read to its end, so that the next request still
// starts in step. A short count means the reader met either the end
// marker or an attribute it did not expect, with its value still
// unread; both are bad, and since they cannot be told apart the client
// is dropped.
request_fit request_ends(VSTREAM *client, int count, int expected) {
    if (count != expected)
        return request_fit::out_of_step;
    int ch = VSTREAM_GETC(client);
    if (ch == 0)
        return request_fit::exact;
    if (ch == VSTREAM_EOF)
        return request_fit::out_of_step;
    VSTREAM_UNGETC(client, ch);
    HTABLE *rest = htable_create(1);
    int got = attr_scan0(client, ATTR_FLAG_NONE, RECV_ATTR_HASH(rest), ATTR_TYPE_END);
    htable_free(rest, myfree);
    return got < 0 ? request_fit::out_of_step : request_fit::bad;
}

void warn_bad_request(const char *myname) {
    msg_warn("%s: bad or missing request parameter", myname);
}

void reply_status(VSTREAM *client, int status) {
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status), ATTR_TYPE_END);
}

// The descriptor of the client's connection, after the "dummy" that
// tells the client the attributes are in; -1 when it does not come
// within the stream's time limit.
int receive_connection(VSTREAM *client) {
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_DUMMY, ""), ATTR_TYPE_END);
    if (vstream_fflush(client) != 0)
        return -1;
    if (read_wait(vstream_fileno(client), client->timeout) < 0)
        return -1;
    return stream_recv_fd(vstream_fileno(client));
}

// Hands a found descriptor over once the client asks for it with a
// "dummy", and waits for the client's "dummy" that acknowledges it. The
// local copy is closed in any case.
void send_connection(VSTREAM *client, const char *myname, int fd) {
    bool asked = vstream_fflush(client) == 0 &&
                 attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_DUMMY, bufs.dummy),
                            ATTR_TYPE_END) == 1;
    if (asked) {
        if (stream_send_fd(vstream_fileno(client), fd) < 0)
            msg_warn("%s: cannot send file descriptor: %m", myname);
        else
            (void)attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_DUMMY, bufs.dummy),
                             ATTR_TYPE_END);
    }
    if (close(fd) < 0)
        msg_warn("close(%d): %m", fd);
}

request_fit connkeep_save_endp_service(VSTREAM *client) {
    const char *myname = "connkeep_save_endp_service";
    int ttl = 0;
    int count = attr_scan0(client, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_TTL, &ttl),
                           RECV_ATTR_STR(MAIL_ATTR_LABEL, bufs.endp_label),
                           RECV_ATTR_STR(MAIL_ATTR_PROP, bufs.endp_prop), ATTR_TYPE_END);
    request_fit fit = request_ends(client, count, 3);
    if (fit != request_fit::exact || ttl <= 0) {
        warn_bad_request(myname);
        reply_status(client, CONNKEEP_STAT_BAD);
        return fit == request_fit::exact ? request_fit::bad : fit;
    }
    int fd = receive_connection(client);
    if (fd < 0) {
        msg_warn("%s: unable to receive file descriptor: %m", myname);
        reply_status(client, CONNKEEP_STAT_FAIL);
        return fit;
    }
    connkeep_save_endp(cache, std::min(ttl, var_connkeep_ttl_limit), vstring_str(bufs.endp_label),
                       vstring_str(bufs.endp_prop), fd);
    reply_status(client, CONNKEEP_STAT_OK);
    connkeep_stats_note_size(cache);
    return fit;
}

// The one attribute of a lookup request, "label".
request_fit read_label(VSTREAM *client, const char *myname, VSTRING *label) {
    int count =
        attr_scan0(client, EXACT_REPLY_FLAGS, RECV_ATTR_STR(MAIL_ATTR_LABEL, label), ATTR_TYPE_END);
    request_fit fit = request_ends(client, count, 1);
    if (fit != request_fit::exact)
        warn_bad_request(myname);
    return fit;
}

request_fit connkeep_find_endp_service(VSTREAM *client) {
    const char *myname = "connkeep_find_endp_service";
    request_fit fit = read_label(client, myname, bufs.endp_label);
    int fd = -1;
    int status = CONNKEEP_STAT_BAD;
    if (fit == request_fit::exact) {
        fd = connkeep_find_endp(cache, vstring_str(bufs.endp_label), bufs.endp_prop);
        connkeep_stats_endp_lookup(fd >= 0);
        status = fd >= 0 ? CONNKEEP_STAT_OK : CONNKEEP_STAT_FAIL;
    }
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                SEND_ATTR_STR(MAIL_ATTR_PROP, fd >= 0 ? vstring_str(bufs.endp_prop) : ""),
                ATTR_TYPE_END);
    if (fd >= 0)
        send_connection(client, myname, fd);
    return fit;
}

request_fit connkeep_save_dest_service(VSTREAM *client) {
    const char *myname = "connkeep_save_dest_service";
    int ttl = 0;
    int count = attr_scan0(client, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_TTL, &ttl),
                           RECV_ATTR_STR(MAIL_ATTR_LABEL, bufs.dest_label),
                           RECV_ATTR_STR(MAIL_ATTR_PROP, bufs.dest_prop),
                           RECV_ATTR_STR(MAIL_ATTR_LABEL, bufs.endp_label), ATTR_TYPE_END);
    request_fit fit = request_ends(client, count, 4);
    if (fit != request_fit::exact || ttl <= 0) {
        warn_bad_request(myname);
        reply_status(client, CONNKEEP_STAT_BAD);
        return fit == request_fit::exact ? request_fit::bad : fit;
    }
    connkeep_save_dest(cache, std::min(ttl, var_connkeep_ttl_limit), vstring_str(bufs.dest_label),
                       vstring_str(bufs.dest_prop), vstring_str(bufs.endp_label));
    reply_status(client, CONNKEEP_STAT_OK);
    connkeep_stats_note_size(cache);
    return fit;
}

request_fit connkeep_find_dest_service(VSTREAM *client) {
    const char *myname = "connkeep_find_dest_service";
    request_fit fit = read_label(client, myname, bufs.dest_label);
    int fd = -1;
    int status = CONNKEEP_STAT_BAD;
    if (fit == request_fit::exact) {
        fd =
            connkeep_find_dest(cache, vstring_str(bufs.dest_label), bufs.dest_prop, bufs.endp_prop);
        connkeep_stats_dest_lookup(fd >= 0);
        status = fd >= 0 ? CONNKEEP_STAT_OK : CONNKEEP_STAT_FAIL;
    }
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                SEND_ATTR_STR(MAIL_ATTR_PROP, fd >= 0 ? vstring_str(bufs.dest_prop) : ""),
                SEND_ATTR_STR(MAIL_ATTR_PROP, fd >= 0 ? vstring_str(bufs.endp_prop) : ""),
                ATTR_TYPE_END);
    if (fd >= 0)
        send_connection(client, myname, fd);
    return fit;
}

struct request_handler {
    const char *name;
    request_fit (*handle)(VSTREAM *client);
};

constexpr request_handler handlers[] = {
    {.name = CONNKEEP_REQ_SAVE_ENDP, .handle = connkeep_save_endp_service},
    {.name = CONNKEEP_REQ_FIND_ENDP, .handle = connkeep_find_endp_service},
    {.name = CONNKEEP_REQ_SAVE_DEST, .handle = connkeep_save_dest_service},
    {.name = CONNKEEP_REQ_FIND_DEST, .handle = connkeep_find_dest_service},
};

// One request: false when the client must be dropped.
bool connkeep_request(VSTREAM *client) {
    if (attr_scan0(client, ATTR_FLAG_STRICT | ATTR_FLAG_MORE,
                   RECV_ATTR_STR(MAIL_ATTR_REQ, bufs.name), ATTR_TYPE_END) != 1)
        return false;
    const char *name = vstring_str(bufs.name);
    if (msg_verbose)
        msg_info("connkeep_service: request=%s", name);
    for (const request_handler &handler : handlers)
        if (strcmp(name, handler.name) == 0)
            return handler.handle(client) != request_fit::out_of_step;
    msg_warn("unrecognized request: \"%s\", ignored", name);
    reply_status(client, CONNKEEP_STAT_BAD);
    // The request's other attributes, if any, are no use.
    return request_ends(client, 0, 0) != request_fit::out_of_step;
}

void connkeep_service(VSTREAM *client, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    // Requests that a client sent together are answered together.
    bool keep;
    do {
        keep = connkeep_request(client);
    } while (keep && vstream_peek(client) > 0);
    if (vstream_fflush(client) != 0 || !keep)
        multi_server_disconnect(client);
}

void connkeep_status_dump(char *, char **) {
    connkeep_stats_log(time(nullptr));
}

void connkeep_status_update(int, void *) {
    connkeep_stats_log(time(nullptr));
    event_request_timer(connkeep_status_update, nullptr, var_connkeep_stat_time);
}

void post_jail_init(char *, char **) {
    cache = connkeep_multi_create();
    bufs = request_buffers{
        .name = vstring_alloc(10),
        .dest_label = vstring_alloc(10),
        .dest_prop = vstring_alloc(10),
        .endp_label = vstring_alloc(10),
        .endp_prop = vstring_alloc(10),
        .dummy = vstring_alloc(1),
    };
    // The cached connections live only in this process: it must not end
    // because it served many clients.
    var_use_limit = 0;
    connkeep_stats_init(time(nullptr));
    event_request_timer(connkeep_status_update, nullptr, var_connkeep_stat_time);
}

} // namespace

int main(int argc, char **argv) {
    multi_server_main(argc, argv, connkeep_service, CA_MAIL_SERVER_TIME_TABLE(connkeep_time_table),
                      CA_MAIL_SERVER_POST_INIT(post_jail_init), CA_MAIL_SERVER_SOLITARY,
                      CA_MAIL_SERVER_EXIT(connkeep_status_dump), CA_MAIL_SERVER_END);
}

// deliver_request.cpp - the delivery agent's side of a delivery request.

#include "deliver_request.h"

#include "attr.h"
#include "dsn_buf.h"
#include "iostuff.h"
#include "mail_open_ok.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "rcpt_buf.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>

namespace {

// Reusable buffers of the reader, kept for the life of the process.
struct request_buffers {
    // read_common fills the text buffers and copy_common takes the copies, so their contents
    // matter only until the next request.
    VSTRING *queue_name = vstring_alloc(10);
    VSTRING *queue_id = vstring_alloc(10);
    VSTRING *nexthop = vstring_alloc(10);
    VSTRING *encoding = vstring_alloc(10);
    VSTRING *sender = vstring_alloc(10);
    VSTRING *dsn_envid = vstring_alloc(10);
    VSTRING *client_name = vstring_alloc(10);
    VSTRING *client_addr = vstring_alloc(10);
    VSTRING *client_port = vstring_alloc(10);
    VSTRING *client_proto = vstring_alloc(10);
    VSTRING *client_helo = vstring_alloc(10);
    VSTRING *sasl_method = vstring_alloc(10);
    VSTRING *sasl_username = vstring_alloc(10);
    VSTRING *sasl_sender = vstring_alloc(10);
    VSTRING *log_ident = vstring_alloc(10);
    VSTRING *rewrite_context = vstring_alloc(10);
    RCPT_BUF *rcpt = rcpb_create();
};

request_buffers &buffers() {
    // Allocated on first use and then shared by all requests of the process.
    static request_buffers *bufs = new request_buffers;
    return *bufs;
}

// Clearing the structure sets its pointers to null, which lets request_free work on a request that
// was rejected at any stage.
DELIVER_REQUEST *request_alloc() {
    DELIVER_REQUEST *request = static_cast<DELIVER_REQUEST *>(mymalloc(sizeof(*request)));
    *request = DELIVER_REQUEST{};
    msg_stats_init(&request->msg_stats);
    recipient_list_init(&request->rcpt_list, RCPT_LIST_VARIANT_STATUS);
    return request;
}

void free_text(char *text) {
    // The text fields are still null when a request is rejected before copy_common.
    if (text != nullptr)
        myfree(text);
}

// Accepts a partly filled request. Closing the queue file also gives up the shared lock on it.
void request_free(DELIVER_REQUEST *request) {
    if (request->fp != nullptr)
        vstream_fclose(request->fp);
    // These are the text fields that copy_common sets. A field added there must be added here as
    // well, or it leaks with every request.
    for (char *text :
         {request->queue_name, request->queue_id, request->nexthop, request->encoding,
          request->sender, request->client_name, request->client_addr, request->client_port,
          request->client_proto, request->client_helo, request->sasl_method, request->sasl_username,
          request->sasl_sender, request->log_ident, request->rewrite_context, request->dsn_envid})
        free_text(text);
    recipient_list_free(&request->rcpt_list);
    if (request->hop_status != nullptr)
        dsn_free(request->hop_status);
    myfree(request);
}

char *copy_of(VSTRING *buf) {
    return mystrdup(vstring_str(buf));
}

// Reads exactly the request attributes; the list terminator must follow
// them, so that an extra attribute rejects the request as a whole.
bool read_common(VSTREAM *stream, DELIVER_REQUEST *request, int *rcpt_count) {
    request_buffers &b = buffers();
    unsigned flags = 0;
    unsigned dsn_ret = 0;
    unsigned count = 0;
    unsigned long offset = 0;
    unsigned long size = 0;

    // Names and order must agree with deliver_request_send_common. ATTR_FLAG_MORE leaves the list
    // terminator unread, so that the check after the scan can consume it.
    int got = attr_scan0(
        stream, ATTR_FLAG_STRICT | ATTR_FLAG_MORE, RECV_ATTR_INT(MAIL_ATTR_FLAGS, &flags),
        RECV_ATTR_STR(MAIL_ATTR_QUEUE, b.queue_name), RECV_ATTR_STR(MAIL_ATTR_QUEUEID, b.queue_id),
        RECV_ATTR_LONG(MAIL_ATTR_OFFSET, &offset), RECV_ATTR_LONG(MAIL_ATTR_SIZE, &size),
        RECV_ATTR_STR(MAIL_ATTR_NEXTHOP, b.nexthop), RECV_ATTR_STR(MAIL_ATTR_ENCODING, b.encoding),
        RECV_ATTR_STR(MAIL_ATTR_SENDER, b.sender), RECV_ATTR_STR(MAIL_ATTR_DSN_ENVID, b.dsn_envid),
        RECV_ATTR_INT(MAIL_ATTR_DSN_RET, &dsn_ret),
        RECV_ATTR_FUNC(msg_stats_scan, &request->msg_stats),
        RECV_ATTR_STR(MAIL_ATTR_LOG_CLIENT_NAME, b.client_name),
        RECV_ATTR_STR(MAIL_ATTR_LOG_CLIENT_ADDR, b.client_addr),
        RECV_ATTR_STR(MAIL_ATTR_LOG_CLIENT_PORT, b.client_port),
        RECV_ATTR_STR(MAIL_ATTR_LOG_PROTO_NAME, b.client_proto),
        RECV_ATTR_STR(MAIL_ATTR_LOG_HELO_NAME, b.client_helo),
        RECV_ATTR_STR(MAIL_ATTR_SASL_METHOD, b.sasl_method),
        RECV_ATTR_STR(MAIL_ATTR_SASL_USERNAME, b.sasl_username),
        RECV_ATTR_STR(MAIL_ATTR_SASL_SENDER, b.sasl_sender),
        RECV_ATTR_STR(MAIL_ATTR_LOG_IDENT, b.log_ident),
        RECV_ATTR_STR(MAIL_ATTR_RWR_CONTEXT, b.rewrite_context),
        RECV_ATTR_INT(MAIL_ATTR_RCPT_COUNT, &count), ATTR_TYPE_END);
    // In the NUL-delimited form the list terminator is one NUL byte.
    if (got != DELIVER_REQUEST_ATTR_COUNT || VSTREAM_GETC(stream) != 0 || (int)count < 0) {
        msg_warn("%s: error receiving common attributes", "deliver_request_get");
        return false;
    }
    // The scanner stores unsigned values, and the casts bring back the sign. A count such as
    // 4294967295, which becomes -1, has already been refused above.
    request->flags = (int32_t)flags;
    request->dsn_ret = (int32_t)dsn_ret;
    request->data_offset = (int64_t)offset;
    request->data_size = (int64_t)size;
    *rcpt_count = (int)count;
    return true;
}

// Gives the request its own copies, since the buffers are overwritten by the next request.
void copy_common(DELIVER_REQUEST *request) {
    request_buffers &b = buffers();

    request->queue_name = copy_of(b.queue_name);
    request->queue_id = copy_of(b.queue_id);
    request->nexthop = copy_of(b.nexthop);
    request->encoding = copy_of(b.encoding);
    request->sender = copy_of(b.sender);
    request->client_name = copy_of(b.client_name);
    request->client_addr = copy_of(b.client_addr);
    request->client_port = copy_of(b.client_port);
    request->client_proto = copy_of(b.client_proto);
    request->client_helo = copy_of(b.client_helo);
    request->sasl_method = copy_of(b.sasl_method);
    request->sasl_username = copy_of(b.sasl_username);
    request->sasl_sender = copy_of(b.sasl_sender);
    request->log_ident = copy_of(b.log_ident);
    request->rewrite_context = copy_of(b.rewrite_context);
    request->dsn_envid = copy_of(b.dsn_envid);
}

// Reads count recipients, each sent as an attribute list of its own; one bad entry rejects the
// whole request. A count of 0 succeeds here and is caught by the empty-list check in request_get.
bool read_recipients(VSTREAM *stream, DELIVER_REQUEST *request, int count) {
    RCPT_BUF *rcpb = buffers().rcpt;

    for (int n = 0; n < count; n++) {
        // Clears what the previous recipient left in the shared buffer.
        rcpb_reset(rcpb);
        if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(rcpb_scan, rcpb), ATTR_TYPE_END) !=
            1) {
            msg_warn("%s: error receiving recipient attributes", "deliver_request_get");
            return false;
        }
        recipient_list_add(&request->rcpt_list, rcpb->offset, vstring_str(rcpb->dsn_orcpt),
                           rcpb->dsn_notify, vstring_str(rcpb->orig_addr),
                           vstring_str(rcpb->address));
    }
    return true;
}

// Opens and share-locks the queue file. A file under another process's
// exclusive lock is busy, not broken: warn and let the queue manager
// retry, rather than die and have the transport throttled.
bool open_queue_file(DELIVER_REQUEST *request) {
    // Close-on-exec from the open on: commands that the agent runs never
    // see the queue file.
    request->fp = mail_queue_open(request->queue_name, request->queue_id, O_RDWR | O_CLOEXEC, 0);
    if (request->fp == nullptr) {
        // A queue file that no longer exists costs only this request; any other open error ends
        // the process.
        if (errno != ENOENT)
            msg_fatal("open %s %s: %m", request->queue_name, request->queue_id);
        msg_warn("open %s %s: %m", request->queue_name, request->queue_id);
        return false;
    }
    if (msg_verbose)
        msg_info("%s: file %s", "deliver_request_get", VSTREAM_PATH(request->fp));
    if (myflock(vstream_fileno(request->fp), MYFLOCK_STYLE_POSIX, MYFLOCK_SHARED | MYFLOCK_NOWAIT) <
        0) {
        // These two codes mean that another process holds a conflicting lock; other errors are
        // fatal.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            msg_fatal("shared lock %s: %m", VSTREAM_PATH(request->fp));
        msg_warn("shared lock %s: %m", VSTREAM_PATH(request->fp));
        // The file stays open in the request, and request_free closes it.
        return false;
    }
    return true;
}

// Fills the request step by step. A false return leaves it partly filled, and the caller must
// still pass it to deliver_request_done.
bool request_get(VSTREAM *stream, DELIVER_REQUEST *request) {
    int rcpt_count = 0;
    struct stat st;
    const char *path;

    if (!read_common(stream, request, &rcpt_count))
        return false;
    request_buffers &b = buffers();
    // The queue name and ID came in over the stream, so they are checked before a file is opened
    // by them. The request has no copies yet, hence the buffers.
    if (mail_open_ok(vstring_str(b.queue_name), vstring_str(b.queue_id), &st, &path) !=
        MAIL_OPEN_YES)
        return false;
    // The time is set here only when the sender left it zero.
    if (request->msg_stats.agent_handoff.sec == 0)
        msg_time_now(&request->msg_stats.agent_handoff);
    copy_common(request);
    if (!read_recipients(stream, request, rcpt_count))
        return false;
    if (request->rcpt_list.len <= 0) {
        msg_warn("%s: no recipients in delivery request for destination %s", request->queue_id,
                 request->nexthop);
        return false;
    }
    // Opening comes last, so that no file is opened or locked for an incomplete request.
    return open_queue_file(request);
}

} // namespace

// Greets the client with status 0, then waits without a time limit for a request, the counterpart
// of read_initial_status and send_request. Returns null when the client goes away without sending
// anything or when the request is rejected. A rejected request has already been answered and
// freed, so the caller has only the stream left to deal with.
DELIVER_REQUEST *deliver_request_read(VSTREAM *stream) {
    if (attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, 0), ATTR_TYPE_END) !=
            0 ||
        vstream_fflush(stream) != 0) {
        if (msg_verbose)
            msg_warn("send initial status: %m");
        return nullptr;
    }
    // The queue manager may connect only to find the agent alive.
    if (read_wait(vstream_fileno(stream), -1) < 0 || peekfd(vstream_fileno(stream)) <= 0)
        return nullptr;

    DELIVER_REQUEST *request = request_alloc();
    if (!request_get(stream, request)) {
        // The client is waiting for a final status even when its request was refused, and this
        // call also frees the request.
        deliver_request_done(stream, request, -1);
        return nullptr;
    }
    return request;
}

// Sends the final reply and frees the request, even when sending fails, so the caller must not
// touch it afterwards. Returns 0 when the reply was written, else a nonzero value.
int deliver_request_done(VSTREAM *stream, DELIVER_REQUEST *request, int status) {
    DSN empty = {.status = "",
                 .action = "",
                 .reason = "",
                 .dtype = "",
                 .dtext = "",
                 .mtype = "",
                 .mname = ""};
    // The reply always carries a hop status, so empty fields are sent when the agent has set none.
    const DSN *hop_status = request->hop_status ? request->hop_status : &empty;

    if (msg_verbose)
        msg_info("deliver_request_final: send: \"%s\" %d", hop_status->reason, status);
    // The hop status goes before the integer, the order in which read_final_status scans them.
    int err = attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_FUNC(dsn_print, hop_status),
                          SEND_ATTR_INT(MAIL_ATTR_STATUS, status), ATTR_TYPE_END);
    // The attributes may still sit in the stream's buffer, so a broken connection can show up only
    // here.
    if (vstream_fflush(stream) != 0)
        err = -1;
    if (err != 0 && msg_verbose)
        msg_warn("send final status: %m");

    // Serve the next client only once this one has taken the reply.
    (void)VSTREAM_GETC(stream);
    // Frees the hop status that was printed above and closes the queue file. Coming after the
    // wait, it keeps the shared lock in place until the client has reacted to the reply.
    request_free(request);
    return err;
}

// bounce_service.cpp - reading, checking and dispatching one request of
// the notification service.
#include "bounce_service.h"

#include "attr.h"
#include "bounce.h"
#include "dsn_buf.h"
#include "mail_addr.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "msg.h"
#include "rcpt_buf.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

// Request buffers, allocated once and reused by every request.
struct request_buffers {
    VSTRING *queue_id;
    VSTRING *queue_name;
    VSTRING *encoding;
    VSTRING *sender;
    VSTRING *dsn_envid;
    // Filled by VERP requests only; other requests leave the old content here.
    VSTRING *verp_delims;
    // This buffer and dsn_buf are filled by append and one-recipient requests; for other commands
    // they still hold what an earlier request left.
    RCPT_BUF *rcpt_buf;
    DSN_BUF *dsn_buf;
};

// Shared by all functions below without locking, so only one request can be in progress at a time.
request_buffers req;
// Borrowed from the caller of bounce_service_init, so the set must outlive the service.
BOUNCE_TEMPLATES *templates;

// The per-message attributes of flush, warn, VERP, one and trace requests.
struct message_attrs {
    int flags = 0;
    // 0 when the client states no preference; the one-recipient and VERP senders then return the
    // full message.
    int dsn_ret = 0;
};

// Changes the buffer itself and returns its text, so a call made just for logging also alters what
// later readers see.
char *printable_str(VSTRING *buf) {
    return printable(vstring_str(buf), '?');
}

// Unprintable bytes of every text become "?" before the text is used.
void sanitize_recipient_and_status(void) {
    // Works in place, so it must run before the texts are used through the RECIPIENT and DSN
    // views.
    for (VSTRING *buf :
         {req.rcpt_buf->address, req.rcpt_buf->orig_addr, req.rcpt_buf->dsn_orcpt,
          req.dsn_buf->status, req.dsn_buf->action, req.dsn_buf->mtype, req.dsn_buf->mname,
          req.dsn_buf->dtype, req.dsn_buf->dtext, req.dsn_buf->reason})
        printable_str(buf);
}

// The id is tested as received and made printable only for the log message; the other way round, a
// bad byte would already have become "?" before the test.
bool queue_id_ok(void) {
    if (mail_queue_id_ok(vstring_str(req.queue_id)))
        return true;
    msg_warn("malformed queue id: %s", printable_str(req.queue_id));
    return false;
}

bool queue_name_ok(void) {
    if (mail_queue_name_ok(vstring_str(req.queue_name)))
        return true;
    msg_warn("malformed queue name: %s", printable_str(req.queue_name));
    return false;
}

// Append: "flags", "queue_id", the recipient group, the status group.
int append_request(VSTREAM *client, const char *service) {
    int flags = 0;

    // The count is 4 because each RECV_ATTR_FUNC group counts as one, however many attributes its
    // scan function reads.
    if (attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_FLAGS, &flags),
                   RECV_ATTR_STR(MAIL_ATTR_QUEUEID, req.queue_id),
                   RECV_ATTR_FUNC(rcpb_scan, req.rcpt_buf), RECV_ATTR_FUNC(dsb_scan, req.dsn_buf),
                   ATTR_TYPE_END) != 4) {
        msg_warn("malformed request");
        return -1;
    }
    // Comes before the registration and the append, as both use the id to name the log.
    if (!queue_id_ok())
        return -1;
    sanitize_recipient_and_status();
    // Registered before the append, so that a fatal exit halfway through still removes the log.
    if (flags & NOTIFY_FLAG_CLEAN)
        bounce_cleanup_register(service, vstring_str(req.queue_id));
    return bounce_append_service(flags, service, vstring_str(req.queue_id),
                                 rcpb_recipient(req.rcpt_buf), dsb_dsn(req.dsn_buf));
}

// ATTR_SCAN_SLAVE_FN: the seven attributes that every per-message
// request starts with, into the request buffers and the message_attrs at
// ptr. 1 when all seven arrived, else -1.
int message_attrs_scan(ATTR_SCAN_MASTER_FN scan_fn, VSTREAM *stream, int flags, void *ptr) {
    message_attrs *m = static_cast<message_attrs *>(ptr);

    // ATTR_FLAG_MORE says that the list may go on after these seven, as it does for VERP and
    // one-recipient requests.
    int count = scan_fn(stream, flags | ATTR_FLAG_MORE, RECV_ATTR_INT(MAIL_ATTR_FLAGS, &m->flags),
                        RECV_ATTR_STR(MAIL_ATTR_QUEUE, req.queue_name),
                        RECV_ATTR_STR(MAIL_ATTR_QUEUEID, req.queue_id),
                        RECV_ATTR_STR(MAIL_ATTR_ENCODING, req.encoding),
                        RECV_ATTR_STR(MAIL_ATTR_SENDER, req.sender),
                        RECV_ATTR_STR(MAIL_ATTR_DSN_ENVID, req.dsn_envid),
                        RECV_ATTR_INT(MAIL_ATTR_DSN_RET, &m->dsn_ret), ATTR_TYPE_END);
    return count == 7 ? 1 : -1;
}

// The per-message attributes, then the extra ones of the request's kind;
// checked as each request wants.
int message_request_read(VSTREAM *client, int command, const char *service, message_attrs *m) {
    int count;
    int expected;

    switch (command) {
    case NOTIFY_REQ_VERP:
        // Two, not eight: message_attrs_scan reports its seven attributes as 1, and the delimiters
        // add one more.
        expected = 2;
        count = attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(message_attrs_scan, m),
                           RECV_ATTR_STR(MAIL_ATTR_VERPDL, req.verp_delims), ATTR_TYPE_END);
        break;
    case NOTIFY_REQ_ONE:
        // The common group, the recipient group and the status group count as one each.
        expected = 3;
        count = attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(message_attrs_scan, m),
                           RECV_ATTR_FUNC(rcpb_scan, req.rcpt_buf),
                           RECV_ATTR_FUNC(dsb_scan, req.dsn_buf), ATTR_TYPE_END);
        break;
    // Flush, warn and trace carry nothing beyond the common group. dispatch has already refused
    // unknown commands.
    default:
        expected = 1;
        count = attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(message_attrs_scan, m),
                           ATTR_TYPE_END);
        break;
    }
    if (count != expected) {
        msg_warn("malformed request");
        return -1;
    }
    if (!queue_name_ok() || !queue_id_ok())
        return -1;
    // One delimiter character is needed for each of two places in a VERP address, so "+=" passes
    // while "+" or "+=-" is refused.
    if (command == NOTIFY_REQ_VERP && VSTRING_LEN(req.verp_delims) != 2) {
        msg_warn("malformed verp delimiter string: %s", printable_str(req.verp_delims));
        return -1;
    }
    // A one-recipient request carries its own recipient and status and uses no log, so the service
    // name serves only for this check.
    if (command == NOTIFY_REQ_ONE && strcmp(service, MAIL_QUEUE_BOUNCE) != 0) {
        msg_warn("wrong service name \"%s\" for one-recipient bouncing", service);
        return -1;
    }
    printable_str(req.encoding);
    printable_str(req.sender);
    printable_str(req.dsn_envid);
    // Only this command has just filled the two buffers.
    if (command == NOTIFY_REQ_ONE)
        sanitize_recipient_and_status();
    return 0;
}

// Flush, warn, VERP, one and trace: each sends its notices. A failure
// keeps the log (unless the request asked for clean-up), so that the
// client asks again later.
int message_request(VSTREAM *client, int command, const char *service) {
    message_attrs m;

    if (message_request_read(client, command, service, &m) < 0)
        return -1;
    // bounce_notify_verp panics on an empty or double-bounce sender. Falling back to a plain flush
    // keeps a client's mistake from ending the process.
    if (command == NOTIFY_REQ_VERP &&
        (VSTRING_LEN(req.sender) == 0 ||
         strcasecmp(vstring_str(req.sender), mail_addr_double_bounce()) == 0)) {
        msg_warn("request to send VERP-style notification of bounced mail");
        command = NOTIFY_REQ_FLUSH;
    }
    // Must precede the notices, so that a fatal exit while sending removes the log. After a normal
    // return, bounce_service settles the registration.
    if (m.flags & NOTIFY_FLAG_CLEAN)
        bounce_cleanup_register(service, vstring_str(req.queue_id));

    // These pointers lead into the shared buffers and stay good only until the next request is
    // scanned.
    const char *queue_name = vstring_str(req.queue_name);
    const char *queue_id = vstring_str(req.queue_id);
    const char *encoding = vstring_str(req.encoding);
    const char *sender = vstring_str(req.sender);
    const char *dsn_envid = vstring_str(req.dsn_envid);
    switch (command) {
    case NOTIFY_REQ_FLUSH:
        return bounce_notify_service(m.flags, service, queue_name, queue_id, encoding, sender,
                                     dsn_envid, m.dsn_ret, templates);
    case NOTIFY_REQ_WARN:
        return bounce_warn_service(m.flags, service, queue_name, queue_id, encoding, sender,
                                   dsn_envid, m.dsn_ret, templates);
    case NOTIFY_REQ_VERP:
        return bounce_notify_verp(m.flags, service, queue_name, queue_id, encoding, sender,
                                  dsn_envid, m.dsn_ret, vstring_str(req.verp_delims), templates);
    case NOTIFY_REQ_ONE:
        // Both calls are made for their effect on the views inside the buffers; bounce_one_service
        // gets the buffers themselves.
        rcpb_recipient(req.rcpt_buf);
        dsb_dsn(req.dsn_buf);
        return bounce_one_service(m.flags, queue_name, queue_id, encoding, sender, dsn_envid,
                                  m.dsn_ret, req.rcpt_buf, req.dsn_buf, templates);
    default:
        // Only trace is left here, given the commands that dispatch lets through.
        return bounce_trace_service(m.flags, service, queue_name, queue_id, encoding, sender,
                                    dsn_envid, m.dsn_ret, templates);
    }
}

// Reads just the command number and leaves the rest of the request in the stream, for the reader
// that knows the layout of that command.
int dispatch(VSTREAM *client, const char *service) {
    int command = 0;

    if (attr_scan0(client, ATTR_FLAG_MORE | ATTR_FLAG_STRICT,
                   RECV_ATTR_INT(MAIL_ATTR_NREQ, &command), ATTR_TYPE_END) != 1) {
        msg_warn("malformed request");
        return -1;
    }
    switch (command) {
    case NOTIFY_REQ_APPEND:
        return append_request(client, service);
    case NOTIFY_REQ_FLUSH:
    case NOTIFY_REQ_WARN:
    case NOTIFY_REQ_VERP:
    case NOTIFY_REQ_ONE:
    case NOTIFY_REQ_TRACE:
        return message_request(client, command, service);
    default:
        msg_warn("unknown command: %d", command);
        return -1;
    }
}

} // namespace

// Must run before the first bounce_service call, since scanning writes straight into these
// buffers.
void bounce_service_init(BOUNCE_TEMPLATES *ts) {
    templates = ts;
    req.queue_id = vstring_alloc(10);
    req.queue_name = vstring_alloc(10);
    req.encoding = vstring_alloc(10);
    req.sender = vstring_alloc(10);
    req.dsn_envid = vstring_alloc(10);
    req.verp_delims = vstring_alloc(10);
    req.rcpt_buf = rcpb_create();
    req.dsn_buf = dsb_create();
}

// Serves one request from start to end: dispatch yields a status, the client gets it even on
// failure, and only then is a registered clean-up settled.
void bounce_service(VSTREAM *client, char *service, char **argv) {
    if (argv[0] != nullptr)
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    // The service name doubles as the queue name of the log, so it has to pass the same test as a
    // queue name from a client.
    if (!mail_queue_name_ok(service))
        msg_fatal("malformed service name: %s", service);

    int status = dispatch(client, service);
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status), ATTR_TYPE_END);
    // The flush has to come before the vstream_ferror test below, since a buffered reply shows its
    // write error only once it is written out.
    vstream_fflush(client);

    // A client that never saw "status" 0 keeps or retries the recipient:
    // the record of a failed clean request must not stay behind.
    if (bounce_cleanup_registered()) {
        // A status of 0 is not enough: if the reply could not be written, the client never learned
        // of the success, so the log goes too.
        if (status != 0 || vstream_ferror(client))
            bounce_cleanup_log();
        // Needed after success as well as failure, because registering again for a later request
        // while this one stands is a panic.
        bounce_cleanup_unregister();
    }
}

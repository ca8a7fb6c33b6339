// abounce.cpp - notification requests answered through the event loop.
#include "abounce.h"

#include "abounce_private.h"
#include "bounce.h"
#include "events.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "notify_clnt_private.h"
#include "vstream.h"

namespace {

// Sends notification requests to the bounce, defer and trace services and reports each result
// through a callback. The public functions choose the service and request code, and
// abounce_request sends the message and registers a read event and a timer. Whichever fires first
// reaches abounce_event, and abounce_done then closes the stream, runs the callback and frees the
// request. The limit is read when the timer is set, so a change leaves pending requests alone.
int abounce_timeout_sec = 1000;

} // namespace

// One pending request, from the request until its completion has run.
struct ABOUNCE {
    int command;
    int flags;
    // An own copy, because the log line is written after the caller has returned.
    char *id;
    ABOUNCE_FN callback;
    // Handed back to the callback as it came; it is not freed here.
    void *context;
    VSTREAM *fp;
};

namespace {

// Goes by the request code alone, so a failed adefer_flush is logged as "bounce" too.
const char *command_word(int command) {
    switch (command) {
    case NOTIFY_REQ_FLUSH:
        return "bounce";
    case NOTIFY_REQ_WARN:
        return "delay warning";
    case NOTIFY_REQ_VERP:
        return "verp";
    case NOTIFY_REQ_TRACE:
        return "trace";
    default:
        return "whatever";
    }
}

// Frees ap, so no event or timer may still refer to it and the caller must not touch it
// afterwards. The callback runs after the stream is closed.
void abounce_done(ABOUNCE *ap, int status) {
    (void)vstream_fclose(ap->fp);
    // NOTIFY_FLAG_CLEAN silences only the log line; the callback still gets the failure status.
    if (status != 0 && (ap->flags & NOTIFY_FLAG_CLEAN) == 0)
        msg_info("%s: status=deferred (%s failed)", ap->id, command_word(ap->command));
    ap->callback(status, ap->context);
    myfree(ap->id);
    myfree(ap);
}

// The reply arrived, the peer went away, or the time is up.
void abounce_event(int event, void *context) {
    ABOUNCE *ap = static_cast<ABOUNCE *>(context);
    int status;

    // Both registrations carry ap, so both must go before abounce_done frees it. The descriptor is
    // also needed here, while the stream is still open.
    event_cancel_timer(abounce_event, context);
    event_disable_readwrite(vstream_fileno(ap->fp));
    // On a timeout the stream is not read, as there may be nothing to read. Otherwise the reply
    // must yield the one status attribute. A status the service sends, such as 3, is passed on
    // unchanged, while an unusable reply becomes -1.
    if (event == EVENT_TIMEOUT ||
        attr_scan0(ap->fp, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                   ATTR_TYPE_END) != 1)
        status = -1;
    abounce_done(ap, status);
}

// The message is used only during this call; of its strings, just the id is copied.
void abounce_request(const char *service, const notify_message &message, ABOUNCE_FN callback,
                     void *context) {
    ABOUNCE *ap = static_cast<ABOUNCE *>(mymalloc(sizeof(*ap)));
    ap->command = message.command;
    ap->flags = message.flags;
    ap->id = mystrdup(message.id);
    ap->callback = callback;
    ap->context = context;
    ap->fp = mail_connect_wait(MAIL_CLASS_PRIVATE, service);

    if (attr_print0(ap->fp, ATTR_FLAG_NONE, SEND_ATTR_FUNC(notify_message_print, &message),
                    ATTR_TYPE_END) != 0 ||
        vstream_fflush(ap->fp) != 0) {
        // No event is registered yet, so there is nothing to cancel. The callback runs here,
        // before the public function returns, so callers must be ready for that.
        abounce_done(ap, -1);
        return;
    }
    event_enable_read(vstream_fileno(ap->fp), abounce_event, ap);
    event_request_timer(abounce_event, ap, abounce_timeout_sec);
}

void request(const char *service, int command, int flags, const char *queue, const char *id,
             const char *encoding, const char *sender, const char *dsn_envid, int dsn_ret,
             const char *verp_delims, ABOUNCE_FN callback, void *context) {
    // The values are matched to the fields by position, so their order must follow notify_message.
    notify_message message = {command, flags,     queue,   id,         encoding,
                              sender,  dsn_envid, dsn_ret, verp_delims};
    abounce_request(service, message, callback, context);
}

} // namespace

int abounce_timeout(int seconds) {
    int previous = abounce_timeout_sec;
    abounce_timeout_sec = seconds;
    return previous;
}

void abounce_flush(int flags, const char *queue, const char *id, const char *encoding,
                   const char *sender, const char *dsn_envid, int dsn_ret, ABOUNCE_FN callback,
                   void *context) {
    request(var_bounce_service, NOTIFY_REQ_FLUSH, flags, queue, id, encoding, sender, dsn_envid,
            dsn_ret, nullptr, callback, context);
}

void abounce_flush_verp(int flags, const char *queue, const char *id, const char *encoding,
                        const char *sender, const char *dsn_envid, int dsn_ret,
                        const char *verp_delims, ABOUNCE_FN callback, void *context) {
    request(var_bounce_service, NOTIFY_REQ_VERP, flags, queue, id, encoding, sender, dsn_envid,
            dsn_ret, verp_delims, callback, context);
}

void adefer_flush(int flags, const char *queue, const char *id, const char *encoding,
                  const char *sender, const char *dsn_envid, int dsn_ret, ABOUNCE_FN callback,
                  void *context) {
    // The delete flag is added to the caller's flags: 0 is sent as 2, and NOTIFY_FLAG_CLEAN as 3.
    request(var_defer_service, NOTIFY_REQ_FLUSH, flags | NOTIFY_FLAG_DELETE_RCPT, queue, id,
            encoding, sender, dsn_envid, dsn_ret, nullptr, callback, context);
}

void adefer_flush_verp(int flags, const char *queue, const char *id, const char *encoding,
                       const char *sender, const char *dsn_envid, int dsn_ret,
                       const char *verp_delims, ABOUNCE_FN callback, void *context) {
    request(var_defer_service, NOTIFY_REQ_VERP, flags | NOTIFY_FLAG_DELETE_RCPT, queue, id,
            encoding, sender, dsn_envid, dsn_ret, verp_delims, callback, context);
}

void adefer_warn(int flags, const char *queue, const char *id, const char *encoding,
                 const char *sender, const char *dsn_envid, int dsn_ret, ABOUNCE_FN callback,
                 void *context) {
    // Unlike the two defer flush requests, a warning passes the flags on without the delete flag.
    request(var_defer_service, NOTIFY_REQ_WARN, flags, queue, id, encoding, sender, dsn_envid,
            dsn_ret, nullptr, callback, context);
}

void atrace_flush(int flags, const char *queue, const char *id, const char *encoding,
                  const char *sender, const char *dsn_envid, int dsn_ret, ABOUNCE_FN callback,
                  void *context) {
    request(var_trace_service, NOTIFY_REQ_TRACE, flags, queue, id, encoding, sender, dsn_envid,
            dsn_ret, nullptr, callback, context);
}

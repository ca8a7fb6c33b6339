// schedd_deliver.cpp - one delivery request per agent connection: send
// the entry's request once the agent is ready, then judge its reply.
#include "attr.h"
#include "deliver_request.h"
#include "deliver_request_send.h"
#include "dsn_buf.h"
#include "dsn_util.h"
#include "events.h"
#include "fd_mode.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "msg_stats.h"
#include "rcpt_buf.h"
#include "schedd.h"
#include "scoped.h"
#include "verp_sender.h"
#include "vstring.h"

#include <cstring>

namespace {

// Runs deliveries, one agent connection per entry. schedd_deliver reads the agent's opening
// status, picks an entry, sends its request and registers a read event and a timer with the entry
// as context. The reply wakes schedd_deliver_update, which judges it and finishes the entry or,
// when the reply is unusable, takes the transport down; the timer ends the process. A stream
// belongs to schedd_deliver until it is stored in entry->stream, and close_stream ends it from
// then on. schedd_deliver_concurrency counts the streams between those two points.
#define SCHEDD_SITE_PREFIX "delivery temporarily suspended: "

// One reply buffer, reused for every reply.
DSN_BUF *schedd_deliver_dsb;

// The reason the whole transport is taken out of service.
void transport_down(SCHEDD_TRANSPORT *transport, const char *reason) {
    DSN dsn = {"4.3.0", "", reason, "", "", "", ""};
    // Throttled before the mail is deferred: schedd_error_transport returns null for a throttled
    // transport. When the retry transport itself is down, its mail is thus deferred recipient by
    // recipient rather than moved to another queue of that transport.
    schedd_transport_throttle(transport, &dsn);
    schedd_defer_transport(transport, &dsn);
}

// Status 0 means the agent is ready. The caller compares with SCHEDD_DELIVER_DONE alone, so a
// refusal and a broken connection both take the transport down.
int initial_reply(VSTREAM *stream) {
    unsigned status = 0;
    if (peekfd(vstream_fileno(stream)) < 0) {
        msg_warn("%s: premature disconnect", VSTREAM_PATH(stream));
        return SCHEDD_DELIVER_FAIL;
    }
    if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                   ATTR_TYPE_END) != 1) {
        msg_warn("%s: malformed response", VSTREAM_PATH(stream));
        return SCHEDD_DELIVER_FAIL;
    }
    return status ? SCHEDD_DELIVER_RETRY : SCHEDD_DELIVER_DONE;
}

int final_reply(VSTREAM *stream, DSN_BUF *dsb) {
    unsigned status = 0;
    if (peekfd(vstream_fileno(stream)) < 0) {
        msg_warn("%s: premature disconnect", VSTREAM_PATH(stream));
        return SCHEDD_DELIVER_FAIL;
    }
    // The scan counts the whole DSN as one attribute and the status as the second, so anything but
    // 2 is a truncated or foreign reply.
    if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(dsb_scan, dsb),
                   RECV_ATTR_INT(MAIL_ATTR_STATUS, &status), ATTR_TYPE_END) != 2) {
        msg_warn("%s: malformed response", VSTREAM_PATH(stream));
        return SCHEDD_DELIVER_FAIL;
    }
    return status ? SCHEDD_DELIVER_RETRY : SCHEDD_DELIVER_DONE;
}

// Returns -1 when the flush fails. The writes before it go unchecked, because a stream keeps its
// error state until the flush reports it.
int schedd_deliver_send_request(SCHEDD_ENTRY *entry, VSTREAM *stream) {
    SCHEDD_MESSAGE *message = entry->message;
    SCHEDD_QUEUE *queue = entry->queue;
    RECIPIENT_LIST *list = &entry->rcpt_list;

    int flags = message->tflags | queue->dflags | DELIVER_FLAG_STANDARD;
    if (message->inspect_xport == nullptr || *message->inspect_xport == 0)
        flags |= DELIVER_FLAG_MARK_DONE;

    // sender may point into this buffer, so it has to live until the request is written.
    vstring_ptr verp(vstring_alloc(100));
    const char *sender = message->sender;
    // A VERP sender has one recipient's address worked into it, so a request for two or more
    // recipients keeps the plain sender.
    if (message->verp_delims && *message->verp_delims && list->len == 1)
        sender = vstring_str(verp_sender(verp.get(), message->verp_delims, sender, list->info));

    DELIVER_REQUEST request{};
    request.flags = flags;
    request.queue_name = message->queue_name;
    request.queue_id = message->queue_id;
    request.data_offset = message->data_offset;
    request.data_size = message->cont_length;
    request.encoding = message->encoding;
    request.sender = const_cast<char *>(sender);
    request.dsn_envid = message->dsn_envid;
    request.dsn_ret = message->dsn_ret;
    schedd_stats(message, &request.msg_stats);
    request.client_name = message->client_name;
    request.client_addr = message->client_addr;
    request.client_port = message->client_port;
    request.client_proto = message->client_proto;
    request.client_helo = message->client_helo;
    request.sasl_method = message->sasl_method;
    request.sasl_username = message->sasl_username;
    request.sasl_sender = message->sasl_sender;
    request.log_ident = message->log_ident;
    request.rewrite_context = message->rewrite_context;

    // The recipient count goes out ahead of the recipients; the loop below must send exactly that
    // many.
    deliver_request_send_common(stream, &request, queue->nexthop, list->len);
    for (int i = 0; i < list->len; i++)
        attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_FUNC(rcpt_print, list->info + i),
                    ATTR_TYPE_END);
    if (msg_verbose)
        msg_info("schedd_deliver: site `%s'", queue->name);
    if (vstream_fflush(stream) != 0) {
        msg_warn("write to process (%s): %m", queue->transport->name);
        return -1;
    }
    return 0;
}

void schedd_deliver_abort(int, void *context) {
    auto *entry = static_cast<SCHEDD_ENTRY *>(context);
    msg_fatal("%s: timeout receiving delivery status from transport: %s", entry->message->queue_id,
              entry->queue->transport->name);
}

// Ends the entry's connection.
void close_stream(SCHEDD_ENTRY *entry) {
    // Events go before the close: the descriptor number can be reused at once, and the loop would
    // then call back with this entry for another stream.
    event_disable_readwrite(vstream_fileno(entry->stream));
    (void)vstream_fclose(entry->stream);
    entry->stream = nullptr;
    schedd_deliver_concurrency--;
}

void schedd_deliver_update(int, void *context) {
    auto *entry = static_cast<SCHEDD_ENTRY *>(context);
    SCHEDD_QUEUE *queue = entry->queue;
    SCHEDD_TRANSPORT *transport = queue->transport;
    SCHEDD_MESSAGE *message = entry->message;

    // The timer must not outlive the entry that is its context. Callback and context have to be
    // the same pair as in schedd_deliver.
    event_cancel_timer(schedd_deliver_abort, entry);
    if (schedd_deliver_dsb == nullptr)
        schedd_deliver_dsb = dsb_create();
    // The buffer is shared by all replies, so the previous reply's status and reason are cleared
    // first.
    DSN_BUF *dsb = dsb_reset(schedd_deliver_dsb);
    int status = final_reply(entry->stream, dsb);

    if (status == SCHEDD_DELIVER_FAIL) {
        message->flags |= SCHEDD_MESSAGE_FLAG_DEFER;
        msg_warn("transport %s failure -- see a previous warning/fatal/panic logfile record for "
                 "the problem description",
                 transport->name);
        close_stream(entry);
        schedd_entry_unselect(entry);
        transport_down(transport, "unknown mail transport error");
        return;
    }
    bool plain = VSTRING_LEN(dsb->reason) == 0;
    if (status == SCHEDD_DELIVER_RETRY) {
        message->flags |= SCHEDD_MESSAGE_FLAG_DEFER;
        if (VSTRING_LEN(dsb->status) > 0) {
            schedd_deliver_site_dsn(dsb);
            // schedd_queue_throttle panics on a queue that is not ready, and another delivery may
            // have killed this one while the reply was pending.
            if (SCHEDD_QUEUE_READY(queue)) {
                schedd_queue_throttle(queue, dsb_dsn(dsb));
                // Throttling may just shrink the window. The waiting mail is deferred when the
                // queue died, and then queue->dsn holds its own copy of the reason.
                if (SCHEDD_QUEUE_THROTTLED(queue))
                    schedd_defer_todo(queue, queue->dsn);
            }
        }
    }
    if (plain) {
        schedd_transport_unthrottle(transport);
        schedd_queue_unthrottle(queue);
    }
    // The stream is closed while the entry still exists; nothing may touch entry or queue after
    // schedd_entry_done.
    close_stream(entry);
    schedd_entry_done(entry, SCHEDD_QUEUE_BUSY);
}

} // namespace

void schedd_deliver_site_dsn(DSN_BUF *dsb) {
    const char *status = vstring_str(dsb->status);
    if (dsn_valid(status) != static_cast<ssize_t>(strlen(status)))
        vstring_strcpy(dsb->status, "4.0.0");
    // Filled in before the prefix, which makes the reason non-empty. An empty reason ends up as
    // "delivery temporarily suspended: unknown error".
    if (VSTRING_LEN(dsb->reason) == 0)
        vstring_strcpy(dsb->reason, "unknown error");
    vstring_prepend(dsb->reason, SCHEDD_SITE_PREFIX, strlen(SCHEDD_SITE_PREFIX));
}

// A null stream means that no agent could be reached. Each early return closes the stream here, as
// no entry holds it yet.
void schedd_deliver(SCHEDD_TRANSPORT *transport, VSTREAM *stream) {
    if (stream == nullptr || initial_reply(stream) != SCHEDD_DELIVER_DONE) {
        transport_down(transport, "mail transport unavailable");
        if (stream)
            (void)vstream_fclose(stream);
        return;
    }
    // Chosen after the agent's opening status, so that no entry is tied up by an agent that is not
    // ready. Null means that nothing is left to send.
    SCHEDD_ENTRY *entry = schedd_entry_choose(transport);
    if (entry == nullptr) {
        (void)vstream_fclose(stream);
        return;
    }
    if (schedd_deliver_send_request(entry, stream) < 0) {
        schedd_entry_unselect(entry);
        transport_down(transport, "mail transport unavailable");
        (void)vstream_fclose(stream);
        return;
    }
    // Counted once the request is out; close_stream takes it back.
    schedd_deliver_concurrency++;
    entry->stream = stream;
    event_enable_read(vstream_fileno(stream), schedd_deliver_update, entry);
    event_request_timer(schedd_deliver_abort, entry, var_daemon_timeout);
}

// forward.cpp - forwarding of addresses that are not delivered here, as
// new messages through the cleanup service: one message for all
// recipients of a top-level recipient that share the Delivered-To value
// and the envelope sender.
#include "attr.h"
#include "cleanup_user.h"
#include "deliver_request.h"
#include "dsn_mask.h"
#include "local.h"
#include "mail_date.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mark_corrupt.h"
#include "msg.h"
#include "rcpt_buf.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "sent.h"
#include "stringops.h"
#include "vstream.h"

#include <memory>
#include <string>
#include <sys/time.h>
#include <unordered_map>

namespace {

// One new message being written to the cleanup service.
struct forward_message {
    VSTREAM *cleanup;
    std::string queue_id;
    struct timeval posting_time;
};

// Open messages by sender, by Delivered-To value.
using sender_table = std::unordered_map<std::string, forward_message>;
using forward_table = std::unordered_map<std::string, sender_table>;

forward_table *forward_messages;

// Writes name=value when value is not empty.
void put_attr_text(VSTREAM *cleanup, const char *name, const char *value) {
    if (value != nullptr && *value != 0)
        rec_fprintf(cleanup, REC_TYPE_ATTR, "%s=%s", name, value);
}

// The envelope of a new message up to its recipients.
void write_envelope(VSTREAM *cleanup, const forward_message &msg, const DELIVER_ATTR &attr) {
    const DELIVER_REQUEST *request = attr.request;

    rec_fprintf(cleanup, REC_TYPE_TIME, "%ld %ld", (long)msg.posting_time.tv_sec,
                (long)msg.posting_time.tv_usec);
    rec_fputs(cleanup, REC_TYPE_FROM, attr.sender);
    if (attr.dsn_ret != 0)
        rec_fprintf(cleanup, REC_TYPE_ATTR, "%s=%d", MAIL_ATTR_DSN_RET, attr.dsn_ret);
    // The envelope id comes from the branch: an owner- alias clears it.
    put_attr_text(cleanup, MAIL_ATTR_DSN_ENVID, attr.dsn_envid);
    put_attr_text(cleanup, MAIL_ATTR_LOG_CLIENT_NAME, request->client_name);
    put_attr_text(cleanup, MAIL_ATTR_LOG_CLIENT_ADDR, request->client_addr);
    put_attr_text(cleanup, MAIL_ATTR_LOG_PROTO_NAME, request->client_proto);
    put_attr_text(cleanup, MAIL_ATTR_LOG_HELO_NAME, request->client_helo);
    put_attr_text(cleanup, MAIL_ATTR_SASL_METHOD, request->sasl_method);
    put_attr_text(cleanup, MAIL_ATTR_SASL_USERNAME, request->sasl_username);
    put_attr_text(cleanup, MAIL_ATTR_SASL_SENDER, request->sasl_sender);
    put_attr_text(cleanup, MAIL_ATTR_LOG_IDENT, request->log_ident);
    put_attr_text(cleanup, MAIL_ATTR_RWR_CONTEXT, request->rewrite_context);
}

// Connects to the cleanup service and starts a new message; null when
// the service cannot be reached or does not announce a queue id.
VSTREAM *forward_open(forward_message &msg, const DELIVER_ATTR &attr) {
    VSTREAM *cleanup = mail_connect(MAIL_CLASS_PUBLIC, var_cleanup_service, BLOCKING);
    if (cleanup == nullptr)
        return nullptr;
    vstring_ptr id(vstring_alloc(100));
    if (attr_scan0(cleanup, ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_QUEUEID, id.get()),
                   ATTR_TYPE_END) != 1) {
        vstream_fclose(cleanup);
        return nullptr;
    }
    // Forwarded mail was checked when it arrived: no header and body
    // checks, mail filters or automatic BCC a second time.
    attr_print0(cleanup, ATTR_FLAG_NONE,
                SEND_ATTR_INT(MAIL_ATTR_FLAGS, CLEANUP_FLAG_BOUNCE | CLEANUP_FLAG_MAP_OK),
                ATTR_TYPE_END);
    msg.cleanup = cleanup;
    msg.queue_id = vstring_str(id.get());
    gettimeofday(&msg.posting_time, nullptr);
    write_envelope(cleanup, msg, attr);
    return cleanup;
}

// Copies the message content from the queue file; 0, or -1 when the
// content does not end where the extracted section begins (the queue
// file is then set aside) or the queue file cannot be read.
int copy_content(VSTREAM *cleanup, const DELIVER_ATTR &attr) {
    if (vstream_fseek(attr.fp, attr.offset, SEEK_SET) < 0) {
        msg_warn("%s: seek queue file %s: %m", attr.queue_id, VSTREAM_PATH(attr.fp));
        return -1;
    }
    vstring_ptr buf(vstring_alloc(100));
    int type;
    while ((type = rec_get(attr.fp, buf.get(), 0)) == REC_TYPE_NORM || type == REC_TYPE_CONT)
        if (rec_put(cleanup, type, vstring_str(buf.get()), VSTRING_LEN(buf.get())) < 0)
            return 0; // the write error shows in the stream's state
    if (type == REC_TYPE_XTRA)
        return 0;
    // A failed read is no proof of damage: the next attempt may read the
    // file fine.
    if (vstream_ferror(attr.fp)) {
        msg_warn("%s: read queue file %s: %m", attr.queue_id, VSTREAM_PATH(attr.fp));
        return -1;
    }
    msg_warn("%s: bad record type: %d in message content", attr.queue_id, type);
    return mark_corrupt(attr.fp);
}

// Ends one new message and reads the cleanup service's verdict; 0 when
// the message was queued.
int forward_send(forward_message &msg, const DELIVER_ATTR &attr) {
    VSTREAM *cleanup = msg.cleanup;

    rec_fputs(cleanup, REC_TYPE_MESG, "");
    rec_fprintf(cleanup, REC_TYPE_NORM, "Received: by %s (%s)", var_myhostname, var_mail_name);
    rec_fprintf(cleanup, REC_TYPE_NORM, "\tid %s; %s", msg.queue_id.c_str(),
                mail_date(msg.posting_time.tv_sec));
    if (local_deliver_hdr_mask & DELIVER_HDR_FWD) {
        std::string delivered(attr.delivered);
        rec_fprintf(cleanup, REC_TYPE_NORM, "Delivered-To: %s", lowercase(delivered.data()));
    }
    if (copy_content(cleanup, attr) < 0)
        return -1;
    rec_fputs(cleanup, REC_TYPE_XTRA, "");
    rec_fputs(cleanup, REC_TYPE_END, "");
    unsigned status = 0;
    if (vstream_fflush(cleanup) != 0 ||
        attr_scan0(cleanup, ATTR_FLAG_MISSING, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                   ATTR_TYPE_END) != 1)
        return -1;
    return status == CLEANUP_STAT_OK ? 0 : -1;
}

// Reports the top-level recipient as relayed through the new message. Its
// success notice is the next hop's business now.
int forward_report(DELIVER_REQUEST *request, DELIVER_ATTR attr, const forward_message &msg) {
    attr.rcpt.dsn_notify &= ~DSN_NOTIFY_SUCCESS;
    dsb_update(attr.why, "2.0.0", "relayed", nullptr, nullptr, nullptr, nullptr, "forwarded as %s",
               msg.queue_id.c_str());
    return sent(request->flags & DELIVER_TRACE_FLAGS, attr.queue_id, &attr.msg_stats, &attr.rcpt,
                attr.relay, dsb_dsn(attr.why));
}

} // namespace

int deliver_indirect(LOCAL_STATE state) {
    DELIVER_ATTR &attr = state.msg_attr;
    if (been_here(state.dup_filter, "indirect %s", attr.rcpt.address))
        return 0;
    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return local_sent(&state, "2.0.0", "forwards to %s", attr.rcpt.address);
    if (forward_append(attr) == 0)
        return 0;
    dsb_simple(attr.why, "4.3.0", "unable to forward message");
    return local_defer(&state);
}

void forward_init(void) {
    if (forward_messages != nullptr)
        msg_panic("forward_init: missing forward_finish call");
    forward_messages = new forward_table;
}

int forward_append(DELIVER_ATTR attr) {
    if (forward_messages == nullptr)
        msg_panic("forward_append: missing forward_init call");
    sender_table &senders = (*forward_messages)[attr.delivered];
    auto found = senders.find(attr.sender);
    VSTREAM *cleanup;
    if (found != senders.end()) {
        cleanup = found->second.cleanup;
    } else {
        forward_message msg{};
        if ((cleanup = forward_open(msg, attr)) == nullptr)
            return -1;
        senders.emplace(attr.sender, std::move(msg));
    }
    put_attr_text(cleanup, MAIL_ATTR_DSN_ORCPT, attr.rcpt.dsn_orcpt);
    if (attr.rcpt.dsn_notify != 0)
        rec_fprintf(cleanup, REC_TYPE_ATTR, "%s=%d", MAIL_ATTR_DSN_NOTIFY, attr.rcpt.dsn_notify);
    if (attr.rcpt.orig_addr != nullptr && *attr.rcpt.orig_addr != 0)
        rec_fputs(cleanup, REC_TYPE_ORCP, attr.rcpt.orig_addr);
    rec_fputs(cleanup, REC_TYPE_RCPT, attr.rcpt.address);
    return vstream_ferror(cleanup);
}

int forward_finish(DELIVER_REQUEST *request, DELIVER_ATTR attr, int cancel) {
    if (forward_messages == nullptr)
        msg_panic("forward_finish: missing forward_init call");
    std::unique_ptr<forward_table> table(forward_messages);
    forward_messages = nullptr;

    // A message left unfinished is abandoned at the cleanup service when
    // its stream closes.
    int status = cancel;
    for (auto &[delivered, senders] : *table) {
        for (auto &[sender, msg] : senders) {
            if (status == 0) {
                attr.delivered = delivered.c_str();
                status = forward_send(msg, attr) != 0;
                if (status == 0)
                    status = forward_report(request, attr, msg);
            }
            vstream_fclose(msg.cleanup);
        }
    }
    return status;
}

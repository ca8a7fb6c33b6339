// smtp_trouble - failure classes: a 5xx result bounces, a 4xx result from
// the final server defers, and a 4xx result from any other server keeps the
// recipient for the next one.
#include "bounce.h"
#include "defer.h"
#include "mail_error.h"
#include "msg.h"
#include "smtp.h"
#include "smtp_stream.h"

#include <cstdarg>
#include <cstring>

namespace {

// The relay named in reports.
const char *relay_name(SMTP_STATE *state) {
    return state->session ? state->session->namaddrport : "none";
}

// Fills why from a reply (real, or made up with only a status) and the
// formatted text. A server reply outside the failure classes (354 to
// MAIL, say, whose status the reply parser already made 5.5.0) is a
// protocol error.
__attribute__((format(printf, 4, 0))) void vsmtp_fill_dsn(SMTP_STATE *state, const char *mta_name,
                                                          const SMTP_RESP *resp, const char *format,
                                                          va_list ap) {
    DSN_BUF *why = state->why;
    const char *status = resp->dsn;
    const char *reply = resp->str;
    // A real reply is classed by its code, 354 / 100 being 3. A made-up one has code 0, so the
    // first digit of its status decides: "4.4.2" gives 4.
    int reply_class = resp->code ? resp->code / 100 : status[0] - '0';
    // Cleared first, because the text below is appended, with or without the prefix.
    vstring_strcpy(why->reason, "");
    if (mta_name && reply_class != 4 && reply_class != 5) {
        vstring_strcpy(why->reason, "Protocol error: ");
        status = "5.5.0";
    }
    vstring_vsprintf_append(why->reason, format, ap);
    // Without mta_name no server is quoted, and the reply text is left out too, so a local failure
    // is not reported as something a server said.
    dsb_formal(why, status, nullptr, mta_name ? "dns" : nullptr, mta_name,
               mta_name && reply ? "smtp" : nullptr, mta_name ? reply : nullptr);
}

// Looks at the status in why and not at the reply code, so why must be filled first. A protocol
// error was given 5.5.0 there and therefore counts as permanent.
bool is_soft(SMTP_STATE *state) {
    return vstring_str(state->why->status)[0] == '4';
}

// Reports one undecided recipient with the status in why, marks it done
// in the queue file once the report is recorded, and drops it.
void report_one(SMTP_STATE *state, RECIPIENT *rcpt, bool soft) {
    DELIVER_REQUEST *request = state->request;
    int flags = request->flags & DELIVER_TRACE_FLAGS;
    int status;
    if (soft) {
        vstring_strcpy(state->why->action, "delayed");
        status = defer_append(flags, request->queue_id, &request->msg_stats, rcpt,
                              relay_name(state), dsb_dsn(state->why));
    } else {
        vstring_strcpy(state->why->action, "failed");
        status = bounce_append(flags, request->queue_id, &request->msg_stats, rcpt,
                               relay_name(state), dsb_dsn(state->why));
    }
    if (status == 0)
        deliver_completed(state->src, rcpt->offset);
    // The recipient is dropped whatever the report returned. ORing the results keeps a non-zero
    // one visible when later reports return 0.
    smtp_rcpt_drop(state, rcpt);
    state->status |= status;
}

// Applies the status already in why to each recipient that is still unmarked. throttle tells a
// failure of the whole session or site from one of this message only. The result is -1 on both
// paths, so callers can return it directly.
int smtp_bulk_fail(SMTP_STATE *state, bool throttle) {
    DELIVER_REQUEST *request = state->request;
    bool soft = is_soft(state);
    if (soft && !(state->misc_flags & SMTP_MISC_FLAG_FINAL_SERVER)) {
        msg_info("%s: %s", request->queue_id, vstring_str(state->why->reason));
        for (int n = 0; n < SMTP_RCPT_LEFT(state); n++) {
            RECIPIENT *rcpt = request->rcpt_list.info + n;
            if (!SMTP_RCPT_ISMARKED(rcpt))
                smtp_rcpt_keep(state, rcpt);
        }
    } else {
        // When connection setup never finished, both stamps get the same time: the delivery step
        // then counts as zero and the elapsed time belongs to the setup.
        if (msg_time_is_set(request->msg_stats.conn_setup_done)) {
            msg_time_now(&request->msg_stats.deliver_done);
        } else {
            msg_time_now(&request->msg_stats.conn_setup_done);
            request->msg_stats.deliver_done = request->msg_stats.conn_setup_done;
        }
        for (int n = 0; n < SMTP_RCPT_LEFT(state); n++) {
            RECIPIENT *rcpt = request->rcpt_list.info + n;
            if (!SMTP_RCPT_ISMARKED(rcpt))
                report_one(state, rcpt, soft);
        }
        // A next hop that failed softly as a whole travels back to the queue
        // manager, unless the message itself already went through.
        if (soft && throttle && !(state->misc_flags & SMTP_MISC_FLAG_COMPLETE_SESSION) &&
            request->hop_status == nullptr) {
            // The request gets a DSN of its own, since the next failure overwrites why. The null
            // test above keeps the first such status when several failures follow each other.
            DSN *dsn = dsb_dsn(state->why);
            request->hop_status = dsn_create(dsn->status, dsn->action, dsn->reason, dsn->dtype,
                                             dsn->dtext, dsn->mtype, dsn->mname);
        }
    }
    // An expiry of -1 lies before any real time, so the session counts as expired. After
    // smtp_mesg_fail, which passes throttle as false, the expiry stays as it was.
    if (throttle && state->session)
        state->session->expire_time = -1;
    return -1;
}

// Shared body of the site and message failures. why is filled first because smtp_bulk_fail takes
// both the status and the logged reason from it. The code is checked only when a server is named:
// a made-up reply has code 0, which smtp_check_code would flag as a protocol error.
__attribute__((format(printf, 5, 0))) int vsmtp_report(SMTP_STATE *state, const char *mta_name,
                                                       SMTP_RESP *resp, bool throttle,
                                                       const char *format, va_list ap) {
    vsmtp_fill_dsn(state, mta_name, resp, format, ap);
    if (state->session && mta_name)
        smtp_check_code(state->session, resp->code);
    return smtp_bulk_fail(state, throttle);
}

} // namespace

// Prepares a made-up reply. Code 0 makes vsmtp_fill_dsn go by the status, so dsn must begin with
// its class digit. Both strings are borrowed, not copied, and must outlive resp. Returning resp
// lets the call stand as an argument.
SMTP_RESP *smtp_resp_init(SMTP_RESP *resp, const char *dsn, const char *text) {
    resp->code = 0;
    resp->dsn = dsn;
    resp->str = text;
    resp->dsn_buf = nullptr;
    resp->str_buf = nullptr;
    return resp;
}

// Flags replies that suggest a misunderstanding and not a refusal: 354, 502 and 555 set the bit,
// 451 and 550 do not.
void smtp_check_code(SMTP_SESSION *session, int code) {
    if (code < 400 || code > 599 || code == 555 || (code >= 500 && code <= 509))
        session->error_mask |= MAIL_ERROR_PROTOCOL;
}

// Fails the remaining recipients and expires the session; a soft failure on the final server may
// also become the hop status.
int smtp_site_fail(SMTP_STATE *state, const char *mta_name, SMTP_RESP *resp, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int status = vsmtp_report(state, mta_name, resp, true, fmt, ap);
    va_end(ap);
    return status;
}

// Fails the remaining recipients for this message only: the session is not expired and no hop
// status is set.
int smtp_mesg_fail(SMTP_STATE *state, const char *mta_name, SMTP_RESP *resp, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int status = vsmtp_report(state, mta_name, resp, false, fmt, ap);
    va_end(ap);
    return status;
}

// The caller must have filled why, as nothing is formatted here.
int smtp_sess_fail(SMTP_STATE *state) {
    return smtp_bulk_fail(state, true);
}

// Decides a single recipient by the same soft and final-server rule as smtp_bulk_fail, but leaves
// the session and the other recipients alone. A marked recipient already has its outcome, and a
// second one would contradict it, hence the panic.
void smtp_rcpt_fail(SMTP_STATE *state, RECIPIENT *rcpt, const char *mta_name, SMTP_RESP *resp,
                    const char *fmt, ...) {
    if (SMTP_RCPT_ISMARKED(rcpt))
        msg_panic("smtp_rcpt_fail: recipient <%s> is marked", rcpt->address);
    va_list ap;
    va_start(ap, fmt);
    vsmtp_fill_dsn(state, mta_name, resp, fmt, ap);
    va_end(ap);
    if (state->session && mta_name)
        smtp_check_code(state->session, resp->code);
    if (is_soft(state) && !(state->misc_flags & SMTP_MISC_FLAG_FINAL_SERVER)) {
        msg_info("%s: %s", state->request->queue_id, vstring_str(state->why->reason));
        smtp_rcpt_keep(state, rcpt);
    } else {
        report_one(state, rcpt, is_soft(state));
    }
}

int smtp_stream_except(SMTP_STATE *state, int code, const char *description) {
    SMTP_SESSION *session = state->session;
    if (session == nullptr)
        msg_panic("smtp_stream_except: no session");
    // The statuses set here start with 4, so a broken connection defers the recipients or keeps
    // them for the next server and does not bounce them.
    switch (code) {
    case SMTP_ERR_EOF:
        dsb_simple(state->why, "4.4.2", "lost connection with %s while %s", session->namaddr,
                   description);
        break;
    case SMTP_ERR_TIME:
        dsb_simple(state->why, "4.4.2", "conversation with %s timed out while %s", session->namaddr,
                   description);
        break;
    case SMTP_ERR_DATA:
        session->error_mask |= MAIL_ERROR_DATA;
        dsb_simple(state->why, "4.3.0", "local data error while talking to %s", session->namaddr);
        break;
    default:
        msg_panic("smtp_stream_except: unknown exception %d", code);
    }
    return smtp_bulk_fail(state, true);
}

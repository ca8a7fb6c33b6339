// smtp_proto - the conversation with one server: greeting and EHLO, HELO
// or LHLO, then one mail transaction in lock-step (each command waits for
// its reply), the message content and QUIT.
#include "mail_params.h"
#include "mark_corrupt.h"
#include "msg.h"
#include "mymalloc.h"
#include "quote_821_local.h"
#include "rec_type.h"
#include "record.h"
#include "smtp.h"
#include "smtp_stream.h"
#include "stringops.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Transaction stages, in the order of a transaction.
enum class stage { mail, rcpt, data, dot, abort, quit };

struct stage_info {
    int *timeout;
    const char *while_text; // what broke, for "lost connection ... while %s"
    const char *command;    // for "(in reply to %s)"
};

const stage_info &info_of(stage s) {
    static const stage_info table[] = {
        {.timeout = &var_smtp_mail_tmout,
         .while_text = "sending MAIL FROM",
         .command = "MAIL FROM command"},
        {.timeout = &var_smtp_rcpt_tmout,
         .while_text = "sending RCPT TO",
         .command = "RCPT TO command"},
        {.timeout = &var_smtp_data0_tmout,
         .while_text = "sending DATA command",
         .command = "DATA command"},
        {.timeout = &var_smtp_data2_tmout,
         .while_text = "sending end of data -- message may be sent more than once",
         .command = "end of DATA command"},
        {.timeout = &var_smtp_rset_tmout,
         .while_text = "sending final RSET",
         .command = "final RSET command"},
        {.timeout = &var_smtp_quit_tmout, .while_text = "sending QUIT", .command = "QUIT command"},
    };
    return table[static_cast<int>(s)];
}

// The reply text on one line, for reports.
const char *one_line(SMTP_RESP *resp) {
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(100);
    vstring_strcpy(buf, resp->str);
    return translit(vstring_str(buf), "\n", " ");
}

void set_timeout(SMTP_SESSION *session, int seconds) {
    smtp_stream_setup(session->stream, seconds, var_smtp_rec_deadline);
}

bool is_lmtp(SMTP_STATE *state) {
    return state->misc_flags & SMTP_MISC_FLAG_USE_LMTP;
}

// ---- handshake ----

// Greeting words: ESMTP announced, and a server using this host's name.
void scan_greeting(SMTP_STATE *state, const char *text) {
    SMTP_SESSION *session = state->session;
    char *copy = mystrdup(text + strspn(text, "0123456789-"));
    char *cp = copy;
    bool first = true;
    while (char *word = mystrtok(&cp, " \t\n")) {
        if (first && strcasecmp(word, var_myhostname) == 0) {
            if (state->misc_flags & SMTP_MISC_FLAG_LOOP_DETECT)
                msg_warn("host %s greeted me with my own hostname %s", session->namaddrport,
                         var_myhostname);
        } else if (strcasecmp(word, "ESMTP") == 0) {
            session->features |= SMTP_FEATURE_ESMTP;
        }
        first = false;
    }
    myfree(copy);
}

// Features from an EHLO or LHLO reply; -1 after a loop was found and
// reported. DSN is not taken: the transaction sends no DSN parameters, so
// success notices stay with this system.
int scan_features(SMTP_STATE *state, SMTP_RESP *resp) {
    SMTP_SESSION *session = state->session;
    char *copy = mystrdup(resp->str);
    char *lines = copy;
    bool first = true;
    int result = 0;
    while (char *line = mystrtok(&lines, "\n")) {
        char *cp = line + strspn(line, "0123456789");
        if (*cp == '-' || *cp == ' ')
            cp++;
        char *word = mystrtok(&cp, " \t=");
        if (word == nullptr)
            continue;
        if (first) {
            first = false;
            session->helo = mystrdup(word);
            if (strcasecmp(word, var_myhostname) == 0 &&
                (state->misc_flags & SMTP_MISC_FLAG_LOOP_DETECT)) {
                msg_warn("host %s replied to HELO/EHLO with my own hostname %s",
                         session->namaddrport, var_myhostname);
                SMTP_RESP fake;
                smtp_resp_init(&fake,
                               (session->features & SMTP_FEATURE_BEST_MX) ? "5.4.6" : "4.4.6", "");
                result = smtp_site_fail(state, nullptr, &fake, "mail for %s loops back to myself",
                                        state->request->nexthop);
                break;
            }
            continue;
        }
        if (strcasecmp(word, "8BITMIME") == 0) {
            session->features |= SMTP_FEATURE_8BITMIME;
        } else if (strcasecmp(word, "PIPELINING") == 0) {
            session->features |= SMTP_FEATURE_PIPELINING;
        } else if (strcasecmp(word, "SIZE") == 0) {
            session->features |= SMTP_FEATURE_SIZE;
            if (char *limit = mystrtok(&cp, " \t")) {
                if (alldig(limit))
                    session->size_limit = static_cast<off_t>(strtoll(limit, nullptr, 10));
                else
                    msg_warn("bad EHLO SIZE limit \"%s\" from %s", limit, session->namaddrport);
            }
        }
    }
    myfree(copy);
    return result;
}

int helo_refused(SMTP_STATE *state, SMTP_RESP *resp) {
    SMTP_SESSION *session = state->session;
    return smtp_site_fail(state, session->host, resp, "host %s refused to talk to me: %s",
                          session->namaddr, one_line(resp));
}

int run_helo(SMTP_STATE *state, const char **where) {
    SMTP_SESSION *session = state->session;
    *where = "receiving the initial server greeting";
    SMTP_RESP *resp = smtp_chat_resp(session);
    if (resp->code / 100 != 2) {
        if (resp->code / 100 == 5 && var_smtp_skip_5xx_greeting)
            vstring_str(resp->dsn_buf)[0] = '4';
        return helo_refused(state, resp);
    }
    scan_greeting(state, resp->str);
    if (is_lmtp(state)) {
        session->features |= SMTP_FEATURE_ESMTP;
        *where = "performing the LHLO handshake";
        smtp_chat_cmd(session, "LHLO %s", var_smtp_helo_name);
        resp = smtp_chat_resp(session);
        if (resp->code / 100 != 2)
            return helo_refused(state, resp);
    } else {
        if (var_smtp_always_ehlo)
            session->features |= SMTP_FEATURE_ESMTP;
        if (var_smtp_never_ehlo)
            session->features &= ~SMTP_FEATURE_ESMTP;
        if (session->features & SMTP_FEATURE_ESMTP) {
            *where = "performing the EHLO handshake";
            smtp_chat_cmd(session, "EHLO %s", var_smtp_helo_name);
            resp = smtp_chat_resp(session);
            if (resp->code == 421)
                return helo_refused(state, resp);
            if (resp->code / 100 != 2)
                session->features &= ~SMTP_FEATURE_ESMTP;
        }
        if (!(session->features & SMTP_FEATURE_ESMTP)) {
            *where = "performing the HELO handshake";
            smtp_chat_cmd(session, "HELO %s", var_smtp_helo_name);
            resp = smtp_chat_resp(session);
            if (resp->code / 100 != 2)
                return helo_refused(state, resp);
        }
    }
    if (session->features & SMTP_FEATURE_ESMTP)
        if (scan_features(state, resp) != 0)
            return -1;
    if (msg_verbose)
        msg_info("server features: 0x%x size %.0f", session->features,
                 static_cast<double>(session->size_limit));
    return 0;
}

} // namespace

// ---- content ----

// One content record with dot-stuffing and folding at the line limit. A
// normal record folds only while the rest is longer than the free space
// (one that fits exactly ends with its own line end); a continued record
// folds once it fills the line, since more text follows on it.
void smtp_text_out(SMTP_STATE *state, int rec_type, const char *text, ssize_t len) {
    VSTREAM *stream = state->session->stream;
    ssize_t limit = var_smtp_line_limit;
    bool continued = rec_type == REC_TYPE_CONT;
    for (;;) {
        if (state->space_left == limit && len > 0 && text[0] == '.')
            smtp_fputc('.', stream);
        if (limit <= 0 || len < state->space_left || (!continued && len == state->space_left))
            break;
        smtp_fputs(text, state->space_left, stream);
        text += state->space_left;
        len -= state->space_left;
        state->space_left = limit;
        if (len > 0 || continued) {
            smtp_fputc(' ', stream);
            state->space_left -= 1;
        }
    }
    if (continued) {
        smtp_fwrite(text, len, stream);
        state->space_left -= len;
    } else {
        smtp_fputs(text, len, stream);
        state->space_left = limit;
    }
}

namespace {


// Copies the message content. 0, or the failure report's result for a
// queue file whose content is damaged.
int send_content(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    set_timeout(session, var_smtp_data1_tmout);
    if (vstream_fseek(state->src, request->data_offset, SEEK_SET) < 0)
        msg_fatal("seek queue file: %m");
    state->space_left = var_smtp_line_limit;
    VSTRING *buf = session->scratch;
    int prev_type = 0;
    int rec_type;
    while ((rec_type = rec_get(state->src, buf, 0)) == REC_TYPE_NORM || rec_type == REC_TYPE_CONT) {
        smtp_text_out(state, rec_type, vstring_str(buf), VSTRING_LEN(buf));
        prev_type = rec_type;
    }
    if (prev_type == REC_TYPE_CONT)
        smtp_text_out(state, REC_TYPE_NORM, "", 0);
    if (rec_type == REC_TYPE_ERROR && vstream_ferror(state->src))
        msg_fatal("queue file read error");
    if (rec_type != REC_TYPE_XTRA) {
        msg_warn("%s: bad record type: %d in message content", request->queue_id, rec_type);
        SMTP_RESP fake;
        int status = smtp_mesg_fail(state, nullptr, smtp_resp_init(&fake, "5.3.0", ""),
                                    "unreadable mail queue entry");
        session->dead = 1;
        if (state->status == 0)
            (void)mark_corrupt(state->src);
        return status;
    }
    return 0;
}

// ---- transaction ----

struct transaction {
    SMTP_STATE *state;
    stage where = stage::mail;
    bool mail_rejected = false;
    bool in_content = false;   // between the DATA reply and the final "."
    std::vector<int> accepted; // recipient indexes, in order of acceptance
};

SMTP_RESP *command(transaction &t, stage s, const char *text) {
    SMTP_SESSION *session = t.state->session;
    t.where = s;
    set_timeout(session, *info_of(s).timeout);
    smtp_chat_cmd(session, "%s", text);
    return smtp_chat_resp(session);
}

void report_text(VSTRING *buf, SMTP_SESSION *session, SMTP_RESP *resp, stage s) {
    vstring_sprintf(buf, "host %s said: %s (in reply to %s)", session->namaddr, one_line(resp),
                    info_of(s).command);
}

int mesg_fail(transaction &t, SMTP_RESP *resp, stage s) {
    SMTP_SESSION *session = t.state->session;
    report_text(session->scratch2, session, resp, s);
    return smtp_mesg_fail(t.state, session->host, resp, "%s", vstring_str(session->scratch2));
}

const char *quoted(SMTP_SESSION *session, const char *addr) {
    if (*addr && var_smtp_quote_821_env) {
        quote_821_local_flags(session->scratch, addr, QUOTE_OPT_8BIT);
        return vstring_str(session->scratch);
    }
    vstring_strcpy(session->scratch, addr);
    return vstring_str(session->scratch);
}

void send_rset_and_quit(transaction &t) {
    (void)command(t, stage::abort, "RSET");
}

// The transaction up to the reply to "."; 0, or a failure report's result.
int run_transaction(transaction &t) {
    SMTP_STATE *state = t.state;
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    VSTRING *cmd = vstring_alloc(100);
    int result = 0;

    msg_time_now(&request->msg_stats.conn_setup_done);
    request->msg_stats.reuse_count = session->reuse_count;
    vstring_sprintf(cmd, "MAIL FROM:<%s>", quoted(session, request->sender));
    if (session->features & SMTP_FEATURE_SIZE)
        vstring_sprintf_append(cmd, " SIZE=%lu", static_cast<unsigned long>(request->data_size));
    if (session->features & SMTP_FEATURE_8BITMIME) {
        if (strcmp(request->encoding, "8bit") == 0)
            vstring_strcat(cmd, " BODY=8BITMIME");
        else if (strcmp(request->encoding, "7bit") == 0)
            vstring_strcat(cmd, " BODY=7BIT");
        else if (*request->encoding)
            msg_warn("%s: unknown content encoding: %s", request->queue_id, request->encoding);
    }
    SMTP_RESP *resp = command(t, stage::mail, vstring_str(cmd));
    if (resp->code / 100 != 2) {
        result = mesg_fail(t, resp, stage::mail);
        t.mail_rejected = true;
    }
    bool verify = request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY);
    for (int n = 0; !t.mail_rejected && n < SMTP_RCPT_LEFT(state); n++) {
        RECIPIENT *rcpt = request->rcpt_list.info + n;
        vstring_sprintf(cmd, "RCPT TO:<%s>", quoted(session, rcpt->address));
        resp = command(t, stage::rcpt, vstring_str(cmd));
        if (resp->code / 100 == 2) {
            t.accepted.push_back(n);
            if (verify)
                smtp_rcpt_done(state, resp, rcpt);
        } else {
            report_text(session->scratch2, session, resp, stage::rcpt);
            smtp_rcpt_fail(state, rcpt, session->host, resp, "%s", vstring_str(session->scratch2));
        }
    }
    if (t.mail_rejected || t.accepted.empty() || verify) {
        send_rset_and_quit(t);
        vstring_free(cmd);
        return result;
    }
    resp = command(t, stage::data, "DATA");
    if (resp->code / 100 != 3) {
        result = mesg_fail(t, resp, stage::data);
        send_rset_and_quit(t);
        vstring_free(cmd);
        return result;
    }
    t.where = stage::dot;
    t.in_content = true;
    if ((result = send_content(state)) != 0) {
        vstring_free(cmd);
        return result;
    }
    t.in_content = false;
    set_timeout(session, var_smtp_data2_tmout);
    smtp_chat_cmd(session, ".");
    msg_time_now(&request->msg_stats.deliver_done);
    if (is_lmtp(state)) {
        for (size_t got = 0; got < t.accepted.size(); got++) {
            RECIPIENT *rcpt = request->rcpt_list.info + t.accepted[got];
            resp = smtp_chat_resp(session);
            if (msg_verbose)
                msg_info("%s: got %zu of %zu end-of-data replies", request->queue_id, got + 1,
                         t.accepted.size());
            if (resp->code / 100 == 2) {
                smtp_rcpt_done(state, resp, rcpt);
            } else {
                report_text(session->scratch2, session, resp, stage::dot);
                smtp_rcpt_fail(state, rcpt, session->host, resp, "%s",
                               vstring_str(session->scratch2));
            }
        }
    } else {
        resp = smtp_chat_resp(session);
        if (resp->code / 100 == 2) {
            for (int n = 0; n < SMTP_RCPT_LEFT(state); n++) {
                RECIPIENT *rcpt = request->rcpt_list.info + n;
                if (!SMTP_RCPT_ISMARKED(rcpt))
                    smtp_rcpt_done(state, resp, rcpt);
            }
        } else {
            result = mesg_fail(t, resp, stage::dot);
        }
    }
    vstring_free(cmd);
    return result;
}

} // namespace

int smtp_helo(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    const char *where = "receiving the initial server greeting";
    int result = 0;
    set_timeout(session, var_smtp_helo_tmout);
    int code = vstream_setjmp(session->stream, [&] { result = run_helo(state, &where); });
    if (code != 0)
        return smtp_stream_except(state, code, where);
    return result;
}

int smtp_xfer(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    if (SMTP_RCPT_LEFT(state) < 1)
        msg_panic("smtp_xfer: bad recipient count: %d", SMTP_RCPT_LEFT(state));
    if (SMTP_RCPT_ISMARKED(request->rcpt_list.info))
        msg_panic("smtp_xfer: bad recipient status: %d", request->rcpt_list.info->u.status);
    if (session->size_limit > 0 && request->data_size > session->size_limit) {
        SMTP_RESP fake;
        smtp_mesg_fail(state, nullptr, smtp_resp_init(&fake, "5.3.4", ""),
                       "message size %lu exceeds size limit %.0f of server %s",
                       static_cast<unsigned long>(request->data_size),
                       static_cast<double>(session->size_limit), session->namaddr);
        state->misc_flags |= SMTP_MISC_FLAG_COMPLETE_SESSION;
        return 0;
    }
    transaction t;
    t.state = state;
    int result = 0;
    smtp_stream_setup(session->stream, var_smtp_mail_tmout, var_smtp_rec_deadline);
    int code = vstream_setjmp(session->stream, [&] { result = run_transaction(t); });
    if (code != 0) {
        // Failures after the reply to "." (the final RSET) report nothing.
        if (t.where == stage::abort)
            return -1;
        return smtp_stream_except(
            state, code, t.in_content ? "sending message body" : info_of(t.where).while_text);
    }
    if (result == 0 && !session->dead && !vstream_ferror(session->stream) &&
        !vstream_feof(session->stream))
        state->misc_flags |= SMTP_MISC_FLAG_COMPLETE_SESSION;
    // No session is parked: the transaction ends with QUIT.
    if (!session->dead && !vstream_ferror(session->stream) && !vstream_feof(session->stream))
        (void)smtp_quit(state);
    return result;
}

int smtp_quit(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    session->expire_time = 0;
    smtp_stream_setup(session->stream, var_smtp_quit_tmout, var_smtp_rec_deadline);
    int code = vstream_setjmp(session->stream, [&] {
        smtp_chat_cmd(session, "QUIT");
        if (var_smtp_skip_quit_resp)
            smtp_flush(session->stream);
        else
            (void)smtp_chat_resp(session);
    });
    return code == 0 ? 0 : -1;
}

// ingressd_data - the stream into the queue: its envelope head, the DATA
// command and the cleanup service's verdict.
#include "attr.h"
#include "cleanup_user.h"
#include "dsn_mask.h"
#include "ingressd.h"
#include "ingressd_check.h"
#include "ingressd_milter.h"
#include "ingressd_params.h"
#include "ingressd_proxy.h"
#include "ingressd_text.h"
#include "mail_date.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_stream.h"
#include "milter.h"
#include "msg.h"
#include "mymalloc.h"
#include "quote_822_local.h"
#include "quote_flags.h"
#include "rec_type.h"
#include "record.h"
#include "stringops.h"
#include "vstring.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

// Request flags of a message received by SMTP.
constexpr int INGRESSD_CLEANUP_FLAGS = CLEANUP_FLAG_FILTER | CLEANUP_FLAG_BCC_OK |
                                       CLEANUP_FLAG_MAP_OK | CLEANUP_FLAG_MILTER |
                                       CLEANUP_FLAG_SMTP_REPLY;

// How long a client waits at most for the cleanup service to take the
// message: a stopped or absent service answers 451 after this, so that
// the session (and its SMTP slot) is not held for minutes; the client's
// next transaction tries again.
constexpr int cleanup_connect_limit_sec = 5;

// A named value travels as one attribute record holding "name=value". The value is formatted with
// %s, so callers test optional values for null first. Write errors are not looked at here:
// finish_stream() tests the stream's error flag once for all records.
void put_attr(VSTREAM *fp, const char *name, const char *value) {
    rec_fprintf(fp, REC_TYPE_ATTR, "%s=%s", name, value);
}

// The envelope head of a message from the network.
void write_client_head(INGRESSD_STATE *state) {
    VSTREAM *fp = state->cleanup;
    const INGRESSD_XFORWARD_ATTR *xp = &state->xforward;

    // The filters come with the content; until then the cleanup service
    // only learns that some will.
    if (ingressd_milter_active(state))
        (void)milter_dummy(ingressd_milters, fp);
    // Seconds and microseconds go out as two decimal numbers in one record.
    rec_fprintf(fp, REC_TYPE_TIME, "%ld %ld", (long)state->arrival_time.tv_sec,
                (long)state->arrival_time.tv_usec);
    // An empty setting means no content filter, and then no record is written at all.
    if (*var_filter_xport)
        rec_fputs(fp, REC_TYPE_FILT, var_filter_xport);
    // The queue id that a forwarding server passed on wins over our own in the log. The fallback
    // needs state->queue_id, so mail_open_stream() sets that before it calls this function.
    put_attr(fp, "log_ident", xp->ident ? xp->ident : state->queue_id);
    // The first value present decides: the forwarded domain, then the session's own context, then
    // "remote".
    put_attr(fp, "rewrite_context",
             xp->domain               ? xp->domain
             : state->rewrite_context ? state->rewrite_context
                                      : "remote");
    // These values are optional: a null one leaves its attribute out instead of sending an empty
    // value.
    for (auto [name, value] : {std::pair{"sasl_method", state->sasl_method},
                               {"sasl_username", state->sasl_username},
                               {"sasl_sender", state->sasl_sender},
                               {"envelope_id", state->dsn_envid}})
        if (value)
            put_attr(fp, name, value);
    // Zero stands for no RET request, so the attribute is left out.
    if (state->dsn_ret)
        rec_fprintf(fp, REC_TYPE_ATTR, "%s=%d", "ret_flags", state->dsn_ret);
}

// The client as logged: the one a trusted sending server forwarded, when
// it did, else the peer.
void write_client_attrs(INGRESSD_STATE *state) {
    VSTREAM *fp = state->cleanup;
    const INGRESSD_XFORWARD_ATTR *xp = &state->xforward;
    // One client bit in the flags switches the whole set of logged values to the forwarded ones;
    // the two sources are not mixed attribute by attribute.
    bool forwarded = (xp->flags & INGRESSD_XFORWARD_FLAG_CLIENT_MASK) != 0;
    VSTRING *origin = vstring_alloc(100);

    put_attr(fp, "log_client_name", forwarded ? xp->name : state->name);
    put_attr(fp, "log_client_address", forwarded ? xp->rfc_addr : state->rfc_addr);
    put_attr(fp, "log_client_port", forwarded ? xp->port : state->port);
    vstring_sprintf(origin, "%s[%s]", forwarded ? xp->name : state->name,
                    forwarded ? xp->addr : state->addr);
    put_attr(fp, "log_message_origin", vstring_str(origin));
    // A forwarded client without a HELO name gets no attribute; the peer's own name is not put in
    // its place, as it belongs to another host.
    if (const char *helo = forwarded ? xp->helo_name : state->helo_name)
        put_attr(fp, "log_helo_name", helo);
    put_attr(fp, "log_protocol_name", forwarded ? xp->protocol : state->protocol);
    // From here on the attributes have no "log_" prefix and describe the directly connected peer,
    // even when a client was forwarded.
    put_attr(fp, "client_name", state->name);
    put_attr(fp, "reverse_client_name", state->reverse_name);
    put_attr(fp, "client_address", state->addr);
    put_attr(fp, "client_port", state->port);
    if (state->helo_name)
        put_attr(fp, "helo_name", state->helo_name);
    put_attr(fp, "protocol_name", state->protocol);
    rec_fprintf(fp, REC_TYPE_ATTR, "%s=%u", "client_address_type", (unsigned)state->addr_family);
    vstring_free(origin);
}

// "client=" with what a trusted sending server forwarded.
void log_origin(INGRESSD_STATE *state) {
    const INGRESSD_XFORWARD_ATTR *xp = &state->xforward;
    bool forwarded = (xp->flags & INGRESSD_XFORWARD_FLAG_CLIENT_MASK) != 0;

    auto pair = [](const char *name, const char *value) {
        return std::pair{value ? name : "", value ? value : ""};
    };
    auto [method_name, method] = pair(", sasl_method=", state->sasl_method);
    auto [user_name, user] = pair(", sasl_username=", state->sasl_username);
    auto [sender_name, sender] = pair(", sasl_sender=", state->sasl_sender);
    msg_info("%s: client=%s%s%s%s%s%s%s%s%s%s%s", state->queue_id ? state->queue_id : "NOQUEUE",
             state->namaddr, method_name, method, user_name, user, sender_name, sender,
             xp->ident ? ", orig_queue_id=" : "", xp->ident ? xp->ident : "",
             forwarded ? ", orig_client=" : "", forwarded ? xp->namaddr : "");
}

// The Received header's lines; a message for a before-queue filter has no
// queue id yet.
std::vector<std::string> received_lines(INGRESSD_STATE *state) {
    // Each element is one line without its line end; the continuation lines start with a tab,
    // which makes them part of the same header.
    std::vector<std::string> lines;
    VSTRING *buf = vstring_alloc(100);
    // "A" for a client that logged in, not for one that only tried.
    const char *auth = state->sasl_username && strcmp(state->protocol, "ESMTP") == 0 ? "A" : "";
    // The text is copied into the vector, so buf can be overwritten for the next line.
    auto add = [&] { lines.emplace_back(vstring_str(buf)); };
    // The recipient is named only when it is the sole one: with several, the header would show one
    // recipient's address to the others.
    bool one = state->rcpt_count == 1 && state->recipient;

    vstring_sprintf(buf, "Received: from %s (%s [%s])",
                    state->helo_name ? state->helo_name : state->name, state->name,
                    state->rfc_addr);
    add();
    if (var_ingressd_sasl_auth_hdr && state->sasl_username) {
        VSTRING *user = vstring_alloc(100);
        // comment_sanitize() edits in place, so it gets a copy and the session keeps the real
        // login name.
        vstring_strcpy(user, state->sasl_username);
        // The name stands inside a parenthesized comment, where a stray ")" would end the comment
        // early: "a)b" is shown as "a?b".
        comment_sanitize(user);
        vstring_sprintf(buf, "\t(Authenticated sender: %s)", vstring_str(user));
        add();
        vstring_free(user);
    }
    if (state->proxy)
        vstring_sprintf(buf, "\tby %s (%s) with %s%s%s", var_myhostname, var_mail_name,
                        state->protocol, "", auth);
    else
        vstring_sprintf(buf, "\tby %s (%s) with %s%s%s id %s", var_myhostname, var_mail_name,
                        state->protocol, "", auth, state->queue_id);
    // The semicolon has to come right before the date. It ends the "by" line here when no "for"
    // line follows; otherwise the "for" line carries it.
    if (!one)
        vstring_strcat(buf, ";");
    add();
    if (one) {
        VSTRING *quoted = vstring_alloc(100);
        quote_822_local_flags(quoted, state->recipient, QUOTE_OPT_8BIT);
        vstring_sprintf(buf, "\tfor <%s>; %s", vstring_str(quoted),
                        mail_date(state->arrival_time.tv_sec));
        vstring_free(quoted);
    } else {
        vstring_sprintf(buf, "\t%s", mail_date(state->arrival_time.tv_sec));
    }
    add();
    vstring_free(buf);
    return lines;
}

// One header line into the queue file or to the before-queue filter.
void put_line(INGRESSD_STATE *state, const std::string &line) {
    // The record type marks a complete line, so the text needs no newline of its own. Both
    // destinations take the explicit length.
    if (state->proxy)
        (void)state->proxy->rec_put(state, REC_TYPE_NORM, line.data(), (ssize_t)line.size());
    else
        rec_put(state->cleanup, REC_TYPE_NORM, line.data(), (ssize_t)line.size());
}

// Fits the filter's rec_put() to the put callback of INGRESSD_TEXT. The context must be the
// session state, as data_cmd() sets it, and state->proxy must be set.
int proxy_put(void *context, int type, const char *data, ssize_t len) {
    INGRESSD_STATE *state = static_cast<INGRESSD_STATE *>(context);
    return state->proxy->rec_put(state, type, data, len);
}

// An unfinished message: the cleanup service discards its file.
void abandon_stream(INGRESSD_STATE *state) {
    // state->cleanup is only a second pointer to the stream inside dest, so both are cleared
    // together. data_cmd() takes a null cleanup, with no filter in use, as the sign that no
    // transaction is open.
    mail_stream_cleanup(state->dest);
    state->dest = nullptr;
    state->cleanup = nullptr;
}

// Writes the end of the envelope and waits for the cleanup service.
void finish_stream(INGRESSD_STATE *state, VSTRING *why) {
    // On return state->dest and state->cleanup are null on both paths, and state->err holds the
    // result. When the message had failed before, why is left as the caller passed it.
    VSTREAM *fp = state->cleanup;

    // The closing records are written only for a message without errors so far. Without the end
    // record the cleanup service does not get a complete message.
    if (state->err == 0) {
        rec_fputs(fp, REC_TYPE_XTRA, "");
        if (state->saved_filter)
            rec_fputs(fp, REC_TYPE_FILT, state->saved_filter);
        if (state->saved_redirect)
            rec_fputs(fp, REC_TYPE_RDR, state->saved_redirect);
        if (state->saved_bcc) {
            // A recipient's attributes come before it: never a notice to
            // the sender about a copy it did not ask for.
            rec_fprintf(fp, REC_TYPE_ATTR, "%s=%d", "notify_flags", DSN_NOTIFY_NEVER);
            rec_fputs(fp, REC_TYPE_RCPT, state->saved_bcc);
        }
        if (state->saved_flags)
            rec_fprintf(fp, REC_TYPE_FLGS, "%d", state->saved_flags);
        // The record writes before this went unchecked; the stream's error flag reports any of
        // them here, before the end record is sent. The flush then pushes out what is still
        // buffered, so that a late failure also counts.
        if (vstream_ferror(fp))
            state->err = CLEANUP_STAT_WRITE;
        else if (rec_fputs(fp, REC_TYPE_END, "") < 0 || vstream_fflush(fp))
            state->err = CLEANUP_STAT_WRITE;
    }
    // Tested again, as the block above may just have set a write error.
    if (state->err == 0) {
        // The service's status becomes the message's status, and its explanation goes into why.
        // The text ends up in a one-line SMTP reply, hence printable() below.
        state->err = mail_stream_finish(state->dest, why);
        printable(vstring_str(why), ' ');
        state->dest = nullptr;
        state->cleanup = nullptr;
    } else {
        abandon_stream(state);
    }
}

// A cleanup reply text that may be passed on: "4" or "5", two digits,
// then a blank, "-" or the end.
bool is_reply_text(const char *text) {
    // The tests run left to right and stop at the first mismatch, so a short text such as "45" is
    // not read past its terminator. "550 5.7.1 no" passes; "4.7.1 later" fails at its dot, and
    // "250 ok" at its first digit.
    return (text[0] == '4' || text[0] == '5') && ascii_isdigit(text[1]) && ascii_isdigit(text[2]) &&
           (text[3] == 0 || text[3] == ' ' || text[3] == '-');
}

// Turns state->err into one reply. Several bits may be set at once, and the order of the tests
// decides which one the client hears about: a deferral comes before an internal error, and a write
// error comes last. Each failure also marks its error class in error_mask.
void final_reply(INGRESSD_STATE *state, const char *why) {
    const CLEANUP_STAT_DETAIL *detail;
    int err = state->err;

    // An accepted message clears the session's error and junk command counts, so earlier mistakes
    // no longer weigh on the client.
    if (err == 0) {
        state->error_count = 0;
        state->error_mask = 0;
        state->junk_cmds = 0;
        ingressd_chat_reply(state, "250 2.0.0 Ok: queued as %s", state->queue_id);
        return;
    }
    // A complete reply from the cleanup service goes out unchanged and takes precedence over the
    // status bits, whatever they are.
    if (is_reply_text(why)) {
        state->error_mask |= MAIL_ERROR_POLICY;
        ingressd_chat_reply(state, "%s", why);
        return;
    }
    // Only the bits that have a branch below take part in the lookup. When none of them is set,
    // the last branch looks up the CLEANUP_STAT_BAD entry instead.
    detail =
        cleanup_stat_detail(err & (CLEANUP_STAT_DEFER | CLEANUP_STAT_BAD | CLEANUP_STAT_SIZE |
                                   CLEANUP_STAT_HOPS | CLEANUP_STAT_CONT | CLEANUP_STAT_WRITE));
    if (err & CLEANUP_STAT_DEFER) {
        state->error_mask |= MAIL_ERROR_POLICY;
        // The text did not pass is_reply_text(), so it lacks an SMTP code: "4.7.1 later" gets the
        // status's code put in front. An empty text falls back to the standard wording.
        if (*why)
            ingressd_chat_reply(state, "%d %s", detail->smtp, why);
        else
            ingressd_chat_reply(state, "%d %s Error: %s", detail->smtp, detail->dsn, detail->text);
    } else if (err & CLEANUP_STAT_BAD) {
        state->error_mask |= MAIL_ERROR_SOFTWARE;
        ingressd_chat_reply(state, "%d %s Error: internal error %d", detail->smtp, detail->dsn,
                            err);
    } else if (err & (CLEANUP_STAT_SIZE | CLEANUP_STAT_HOPS)) {
        state->error_mask |= MAIL_ERROR_BOUNCE;
        ingressd_chat_reply(state, "%d %s Error: %s", detail->smtp, detail->dsn, detail->text);
    } else if (err & CLEANUP_STAT_CONT) {
        state->error_mask |= MAIL_ERROR_POLICY;
        if (*why)
            ingressd_chat_reply(state, "%d %s", detail->smtp, why);
        else
            ingressd_chat_reply(state, "%d %s Error: %s", detail->smtp, detail->dsn, detail->text);
    } else if (err & CLEANUP_STAT_WRITE) {
        state->error_mask |= MAIL_ERROR_RESOURCE;
        ingressd_chat_reply(state, "%d %s Error: %s", detail->smtp, detail->dsn, detail->text);
    } else {
        // A status with none of the known bits is reported as an internal error, with its number
        // for the log reader.
        detail = cleanup_stat_detail(CLEANUP_STAT_BAD);
        state->error_mask |= MAIL_ERROR_SOFTWARE;
        ingressd_chat_reply(state, "%d %s Error: internal error %d", detail->smtp, detail->dsn,
                            err);
    }
}

// The verdict of a before-queue filter is the reply, unless the message
// failed here first.
void proxy_final_reply(INGRESSD_STATE *state) {
    // This points into the filter's buffer without a copy, so it has to be used before the
    // transaction is reset.
    const char *reply = vstring_str(state->proxy->buffer);
    int err = state->err;

    // Any bit besides CONT and PROXY means that the message failed on this side, for example by
    // its size. The filter's last reply then says nothing about it. The empty text makes
    // final_reply() use the standard wording.
    if (err != 0 && (err & ~(CLEANUP_STAT_CONT | CLEANUP_STAT_PROXY)) != 0) {
        final_reply(state, "");
        return;
    }
    if (err == 0) {
        state->error_count = 0;
        state->error_mask = 0;
        state->junk_cmds = 0;
    } else {
        // A refusal by the filter counts as policy, a failed conversation with it as a software
        // error.
        state->error_mask |= (err & CLEANUP_STAT_CONT) ? MAIL_ERROR_POLICY : MAIL_ERROR_SOFTWARE;
    }
    ingressd_chat_reply(state, "%s", reply);
    // printable() works in place, so the log line gets a copy and the buffer keeps the filter's
    // text.
    VSTRING *shown = vstring_alloc(100);
    vstring_strcpy(shown, reply);
    printable(vstring_str(shown), ' ');
    msg_info("proxy-%s: %s: %s;%s", err == 0 ? "accept" : "reject", state->where,
             vstring_str(shown), ingressd_whatsup(state));
    vstring_free(shown);
}

} // namespace

// Opens the destination for one transaction: a before-queue filter, the cleanup service, or the
// local drop command for a stand-alone session. Returns 0 when it is open, or -1 after the client
// has been sent a reply. With a filter, state->dest, state->cleanup and state->queue_id are not
// set here.
int mail_open_stream(INGRESSD_STATE *state) {
    bool stand_alone = ingressd_stand_alone(state);

    if (state->proxy_mail) {
        if (ingressd_proxy_create(state, ingressd_proxy_flags, var_ingressd_proxy_filt,
                                  var_ingressd_proxy_tmout, var_ingressd_proxy_ehlo,
                                  state->proxy_mail) != 0) {
            // The reply text lives in the proxy object, so it is sent before that is freed.
            ingressd_chat_reply(state, "%s", vstring_str(state->proxy->buffer));
            ingressd_proxy_free(state);
            return -1;
        }
        return 0;
    }

    if (!stand_alone) {
        state->dest = mail_stream_service_once(MAIL_CLASS_PUBLIC, var_cleanup_service,
                                               cleanup_connect_limit_sec);
        // The request flags have to reach the service before the first record. If sending them
        // fails, the stream is discarded and dest set to null, so that one test below handles this
        // case and a failed connection alike.
        if (state->dest != nullptr &&
            attr_print0(state->dest->stream, ATTR_FLAG_NONE,
                        SEND_ATTR_INT("flags", ingressd_cleanup_flags(INGRESSD_CLEANUP_FLAGS)),
                        ATTR_TYPE_END) != 0) {
            mail_stream_cleanup(state->dest);
            state->dest = nullptr;
        }
        if (state->dest == nullptr) {
            msg_warn("unable to connect to the %s %s service: %m", MAIL_CLASS_PUBLIC,
                     var_cleanup_service);
            state->error_mask |= MAIL_ERROR_RESOURCE;
            ingressd_chat_reply(state, "451 4.3.0 Error: queue file write error");
            return -1;
        }
    } else {
        // A local submission goes through the drop command, which gets "-v" when this process is
        // verbose. If it cannot be started, the process ends, so dest is not null after this
        // branch.
        VSTRING *cmd = vstring_alloc(100);
        vstring_sprintf(cmd, "%s/dropq%s", var_command_dir, msg_verbose ? " -v" : "");
        if ((state->dest = mail_stream_command(vstring_str(cmd))) == nullptr)
            msg_fatal("unable to execute %s", vstring_str(cmd));
        vstring_free(cmd);
    }
    state->cleanup = state->dest->stream;
    // A copy, because finish_stream() gives up dest before final_reply() quotes the id.
    state->queue_id = mystrdup(state->dest->id);
    if (!stand_alone)
        write_client_head(state);
    // The sender record follows the head, and the client attributes come after it; recipients can
    // be added only once this function has returned.
    rec_fputs(state->cleanup, REC_TYPE_FROM, state->sender);
    if (state->encoding)
        put_attr(state->cleanup, "encoding", state->encoding);
    if (!stand_alone)
        write_client_attrs(state);
    if (state->verp_delims)
        rec_fputs(state->cleanup, REC_TYPE_VERP, state->verp_delims);
    log_origin(state);
    return 0;
}

// Runs DATA from the command to the final reply. Returns -1 when the command or the end-of-data
// check refuses the message, otherwise the message's status after the transaction is reset, with 0
// for success. A refusal keeps the sender and recipients.
int data_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *) {
    VSTRING *why;
    char *reject;
    int err;
    // A copy of the command for the before-queue filter further down; state->buffer also serves as
    // the work buffer for the message content.
    std::string line = vstring_str(state->buffer);

    // With a sender known, recipients may have been tried and refused, so this is no protocol
    // error. Without one the client skipped MAIL and RCPT, and that counts against it.
    if (state->rcpt_count == 0) {
        if (state->sender) {
            ingressd_chat_reply(state, "554 5.5.1 Error: no valid recipients");
        } else {
            state->error_mask |= MAIL_ERROR_PROTOCOL;
            ingressd_chat_reply(state, "503 5.5.1 Error: need RCPT command");
        }
        return -1;
    }
    if (argc != 1) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "501 5.5.4 Syntax: DATA");
        return -1;
    }
    // Recipients left from a message refused at its end, without a stream.
    if (state->cleanup == nullptr && state->proxy == nullptr) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "503 5.5.1 Error: need RCPT command");
        return -1;
    }
    if (!ingressd_stand_alone(state) && (reject = ingressd_check_data(state)) != nullptr) {
        ingressd_chat_reply(state, "%s", reject);
        return -1;
    }
    // check_milter_reply() may return null for a filter's reply, and the command then goes on. A
    // failed hand-over to the cleanup service is only noted in state->err: the client still gets
    // 354 and hears of the failure after its content.
    if (ingressd_milter_active(state)) {
        const char *reply = milter_data_event(ingressd_milters);
        if (reply != nullptr && (reply = check_milter_reply(state, reply)) != nullptr) {
            ingressd_chat_reply(state, "%s", reply);
            return -1;
        }
        // From here on the cleanup service talks to the filters.
        if (state->cleanup && milter_send(ingressd_milters, state->cleanup) < 0)
            state->err |= CLEANUP_STAT_WRITE;
    }
    if (state->proxy) {
        // The filter must ask for content before the client is told to send it. Any other answer
        // is passed on as the reply to DATA.
        if (state->proxy->cmd(state, INGRESSD_PROXY_WANT_MORE, "%s", line.c_str()) != 0) {
            ingressd_chat_reply(state, "%s", vstring_str(state->proxy->buffer));
            return -1;
        }
    } else {
        // Flags collected so far belong in the envelope, which the message record below closes.
        // finish_stream() writes the flags again, after the end-of-data check has run.
        if (!ingressd_stand_alone(state) && state->saved_flags)
            rec_fprintf(state->cleanup, REC_TYPE_FLGS, "%d", state->saved_flags);
        rec_fputs(state->cleanup, REC_TYPE_MESG, "");
    }
    // Prepended headers go first and so stand above our own Received header.
    if (state->prepend)
        for (char **header = state->prepend->argv; *header; header++)
            put_line(state, *header);
    // The filter's own server writes Received for a forwarded client.
    if (state->proxy == nullptr || state->xforward.flags == 0)
        for (const std::string &header : received_lines(state))
            put_line(state, header);
    // Sent only once the destination is ready: after 354 the client sends its content, and the
    // next reply has to wait until all of it is read.
    ingressd_chat_reply(state, "354 End data with <CR><LF>.<CR><LF>");
    state->where = "DATA content";
    // act_size and err point into the session state, so the size and the errors found while
    // copying land there directly.
    INGRESSD_TEXT text = {.line_limit = var_line_limit,
                          .size_limit = var_message_limit,
                          .queue_id = state->queue_id,
                          .act_size = &state->act_size,
                          .err = &state->err};
    // With a filter, lines go through proxy_put(), and a failed write gets its own bit.
    // proxy_final_reply() can so tell it from a failure on this side.
    if (state->proxy) {
        text.put = proxy_put;
        text.context = state;
        text.write_error = CLEANUP_STAT_PROXY;
    }
    ingressd_text_copy(&text, state->client, state->buffer, state->cleanup);
    state->where = "END-OF-MESSAGE";
    // The check is skipped when the message has already failed; that failure then makes the final
    // reply below.
    if (state->err == 0 && !ingressd_stand_alone(state) &&
        (reject = ingressd_check_eod(state)) != nullptr) {
        // The envelope stays; a later RCPT opens a new stream.
        ingressd_chat_reply(state, "%s", reject);
        if (state->proxy) {
            ingressd_proxy_close(state);
            return -1;
        }
        // The id named the discarded file. It is freed here because the next mail_open_stream()
        // assigns a new one over it. With state->cleanup null, a second DATA without a new RCPT
        // gets the 503 above.
        abandon_stream(state);
        myfree(state->queue_id);
        state->queue_id = nullptr;
        return -1;
    }
    if (state->proxy) {
        INGRESSD_PROXY *proxy = state->proxy;
        // The final dot is held back after an error, so that the filter does not take an
        // incomplete message as finished.
        if (state->err == 0) {
            // The command gets the session state and may set err itself, so err is tested again
            // and an earlier cause is kept. "250 Ok" leaves it 0, while "550 no" sets CONT, and
            // proxy_final_reply() passes that text on.
            int status = proxy->cmd(state, INGRESSD_PROXY_WANT_ANY, ".");
            if (state->err == 0 && (status != 0 || vstring_str(proxy->buffer)[0] != '2'))
                state->err = CLEANUP_STAT_CONT;
        }
        proxy_final_reply(state);
        // Saved before the resets below, which work on the same state.
        err = state->err;
        chat_reset(state, var_ingressd_hist_thrsh);
        mail_reset(state);
        rcpt_reset(state);
        return err;
    }

    why = vstring_alloc(10);
    finish_stream(state, why);
    // The filters were the cleanup service's when it failed: their state is
    // unknown, so this session can no longer use them.
    if (ingressd_milter_configured(state) && (state->err & CLEANUP_STAT_WRITE) &&
        state->access_denied == nullptr)
        state->access_denied = mystrdup("421 4.3.0 Mail system error");
    // The reply quotes the queue id and reads state->err, so it goes out before the resets.
    final_reply(state, vstring_str(why));
    vstring_free(why);
    err = state->err;
    chat_reset(state, var_ingressd_hist_thrsh);
    mail_reset(state);
    rcpt_reset(state);
    return err;
}

// Makes a text fit to stand inside a parenthesized header comment, in place. Backslashes and bytes
// that are not printable ASCII become "?". Parentheses are balanced: "a(b)c)" becomes "a(b)c?",
// and "x((y" becomes "x((y))".
void comment_sanitize(VSTRING *buf) {
    // Counts the parentheses open so far; it does not drop below zero within the loop, as an
    // unmatched ")" is replaced instead.
    int pc = 0;

    for (unsigned char *cp = (unsigned char *)vstring_str(buf); *cp; cp++) {
        if ((*cp & 0x80) || !ascii_isprint(*cp) || *cp == '\\') {
            *cp = '?';
        } else if (*cp == '(') {
            pc++;
        } else if (*cp == ')') {
            if (pc > 0)
                pc--;
            else
                *cp = '?';
        }
    }
    // The loop above keeps the length, so the buffer's write position is still at the end of the
    // text and the missing ")" are appended there. This holds only for a buffer filled through the
    // vstring functions.
    while (pc-- > 0)
        VSTRING_ADDCH(buf, ')');
    // VSTRING_ADDCH() does not terminate the string.
    VSTRING_TERMINATE(buf);
}

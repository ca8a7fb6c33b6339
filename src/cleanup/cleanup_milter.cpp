// cleanup_milter.cpp - mail filters in the cleanup service: filters
// handed over by the client, the emulated SMTP events for the filters of
// non_ingressd_milters, the macro values, the content inspection, and how
// a filter's reply becomes the fate of the message.
#include "cleanup.h"
#include "header_body_checks.h"
#include "header_opts.h"
#include "mail_params.h"
#include "milter.h"
#include "mime_state.h"
#include "msg.h"
#include "mymalloc.h"
#include "nvtable.h"
#include "quote_821_local.h"
#include "stringops.h"
#include "vstring.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <sys/socket.h>

namespace {

// The name under which filters see a client that sent no attributes.
constexpr const char *LOOPBACK_NAME = "localhost";
constexpr const char *LOOPBACK_ADDR = "127.0.0.1";

// The text of "S" replies: the filter asked to end the session.
constexpr const char *CONTENT_REJECTED_REASON = "5.7.1 message content rejected";

const char *attr(const CLEANUP_STATE *state, const char *name) {
    return nvtable_find(state->attr, name);
}

// Replaces an owned string with a copy of value, or clears it when value is null. The old text is
// freed before the copy is made, so value must not point into the member itself.
void set_text(char *&member, const char *value) {
    if (member)
        myfree(member);
    member = value ? mystrdup(value) : nullptr;
}

// Fills the client fields that filters see, with name, address and family taken together either
// from the attributes or from the loopback defaults. Callers run it only while client_name is
// null, so that field doubles as the mark that the client info exists.
void cleanup_milter_client_init(CLEANUP_STATE *state) {
    const char *name = attr(state, "client_name");
    const char *reverse = attr(state, "reverse_client_name");
    const char *addr = attr(state, "client_address");
    const char *port = attr(state, "client_port");
    const char *af = attr(state, "client_address_type");

    if (name && addr && af && *af && alldig(af)) {
        set_text(state->client_name, name);
        set_text(state->client_addr, addr);
        state->client_af = atoi(af);
    } else {
        set_text(state->client_name, LOOPBACK_NAME);
        set_text(state->client_addr, LOOPBACK_ADDR);
        state->client_af = AF_INET;
        // A reverse name or port that was sent belongs to the client being replaced here, so both
        // are dropped. The code below then fills in "localhost" and "0".
        reverse = nullptr;
        port = nullptr;
    }
    set_text(state->reverse_name, reverse ? reverse : state->client_name);
    set_text(state->client_port, port ? port : "0");
}

void require_client_info(const CLEANUP_STATE *state) {
    if (state->client_name == nullptr)
        msg_panic("%s: missing client info initialization", state->queue_id);
}

// Supplies macro values to the filters; null stands for a macro without a value. The result may
// point into temp1, which the next {_} lookup overwrites, or straight into state, attribute or
// configuration text, so the receiver must not free it.
const char *cleanup_milter_eval(const char *name, void *context) {
    auto *state = static_cast<CLEANUP_STATE *>(context);
    VSTRING *braced = state->temp2;

    // Names may come with or without braces: "i" becomes "{i}", and one set of comparisons serves
    // both. The rewritten name lives in temp2 because temp1 is needed for the {_} value.
    if (*name != '{') {
        vstring_sprintf(braced, "{%s}", name);
        name = vstring_str(braced);
    }
    if (strcmp(name, "{daemon_name}") == 0)
        return var_milt_daemon_name;
    if (strcmp(name, "{v}") == 0)
        return var_milt_v;
    if (strcmp(name, "{j}") == 0)
        return var_myhostname;
    // The values above come from configuration and need no client. Those below are withheld until
    // the client fields are set, because several of them compare or format these fields without a
    // null test.
    if (state->client_name == nullptr)
        return nullptr;
    if (strcmp(name, "{_}") == 0) {
        vstring_sprintf(state->temp1, "%s [%s]", state->reverse_name, state->client_addr);
        if (strcasecmp(state->client_name, state->reverse_name) != 0)
            vstring_strcat(state->temp1, " (may be forged)");
        return vstring_str(state->temp1);
    }
    if (strcmp(name, "{client_addr}") == 0)
        return state->client_addr;
    if (strcmp(name, "{client_name}") == 0)
        return state->client_name;
    if (strcmp(name, "{client_ptr}") == 0)
        return state->reverse_name;
    if (strcmp(name, "{client_port}") == 0)
        return strcmp(state->client_port, "unknown") == 0 ? "0" : state->client_port;
    if (strcmp(name, "{i}") == 0)
        return state->queue_id;
    if (strcmp(name, "{auth_type}") == 0)
        return attr(state, "sasl_method");
    if (strcmp(name, "{auth_authen}") == 0)
        return attr(state, "sasl_username");
    if (strcmp(name, "{auth_author}") == 0)
        return attr(state, "sasl_sender");
    if (strcmp(name, "{mail_addr}") == 0)
        return state->milter_ext_from ? vstring_str(state->milter_ext_from) : nullptr;
    if (strcmp(name, "{rcpt_addr}") == 0)
        return state->milter_ext_rcpt ? vstring_str(state->milter_ext_rcpt) : nullptr;
    return nullptr;
}

// Makes state the context of both macro lookups and edit requests, so an edit asked for during
// milter_message lands in the queue file of this message. A filter set that serves several
// messages needs this again for each of them.
void install_callbacks(CLEANUP_STATE *state, MILTERS *milters) {
    milter_macro_callback(milters, cleanup_milter_eval, state);
    milter_edit_callback(milters, cleanup_add_header, cleanup_upd_header, cleanup_ins_header,
                         cleanup_del_header, cleanup_chg_from, cleanup_add_rcpt,
                         cleanup_add_rcpt_par, cleanup_del_rcpt, cleanup_repl_body, state);
}

// "%s: %s: %s from %s[%s]: %s;" with the envelope and session suffixes.
void log_verdict(CLEANUP_STATE *state, const char *log_name, const char *event, const char *text) {
    VSTRING *line = vstring_alloc(100);

    vstring_sprintf(line, "%s: %s: %s from %s[%s]: %s;", state->queue_id, log_name, event,
                    state->client_name, state->client_addr, text);
    cleanup_log_suffix(state, line);
    msg_info("%s", vstring_str(line));
    vstring_free(line);
}

// A reply's text after its code, unprintable bytes as "_".
void set_reason(CLEANUP_STATE *state, const char *resp) {
    // "550 5.7.1 Blocked" leaves "5.7.1 Blocked". A reply of four characters or fewer, such as a
    // bare "550", leaves an empty reason instead of reading past its end.
    const char *text = strlen(resp) > 4 ? resp + 4 : "";
    set_text(state->reason, text);
    for (char *cp = state->reason; *cp; ++cp)
        if (!isprint((unsigned char)*cp))
            *cp = '_';
    set_text(state->smtp_reply, resp);
}

// Applies one reply; returns the reason text of a reject, else null.
const char *cleanup_milter_apply(CLEANUP_STATE *state, const char *event, const char *resp) {
    // The header checks logged and recorded this outcome when they composed milter_hbc_reply. An
    // edit function returned that text to the filter library, and here it comes back as the final
    // reply; applying it again would log the verdict twice.
    if (state->milter_hbc_reply && strcmp(resp, vstring_str(state->milter_hbc_reply)) == 0)
        return nullptr;
    // The first final verdict wins: once the message is discarded or rejected for content, a later
    // reply changes neither the flags nor the reason.
    if ((state->flags & CLEANUP_FLAG_DISCARD) || (state->errs & CLEANUP_STAT_CONT)) {
        if (msg_verbose)
            msg_info("%s: ignoring redundant or conflicting milter reply: %s", state->queue_id,
                     resp);
        return nullptr;
    }
    require_client_info(state);
    if (!CLEANUP_OUT_OK(state))
        return nullptr;

    const char *log_name;
    const char *text;
    // Stays null for a hold or discard, which is how cleanup_milter_emul_rcpt tells a refused
    // recipient from those two.
    const char *result = nullptr;
    switch (resp[0]) {
    case 'H':
        if (state->flags & CLEANUP_FLAG_HOLD)
            return nullptr;
        state->flags |= CLEANUP_FLAG_HOLD;
        log_name = "milter-hold";
        text = "milter triggers HOLD action";
        break;
    case 'D':
        state->flags |= CLEANUP_FLAG_DISCARD;
        log_name = "milter-discard";
        text = "milter triggers DISCARD action";
        break;
    case 'S':
        // Ending the session cannot be honoured outside SMTP; discarding
        // would lose the message while the client heard success. It is
        // rejected for content instead.
        state->errs |= CLEANUP_STAT_CONT;
        set_text(state->reason, CONTENT_REJECTED_REASON);
        log_name = "milter-reject";
        text = cleanup_stat_detail(CLEANUP_STAT_CONT)->text;
        result = state->reason;
        break;
    case '4':
    case '5':
        set_reason(state, resp);
        state->errs |= resp[0] == '4' ? CLEANUP_STAT_DEFER : CLEANUP_STAT_CONT;
        log_name = "milter-reject";
        text = state->reason;
        result = state->reason;
        break;
    default:
        msg_panic("%s: unexpected mail filter reply: %s", state->queue_id, resp);
    }
    log_verdict(state, log_name, event, text);
    return result;
}

void apply_if(CLEANUP_STATE *state, const char *event, const char *resp) {
    if (resp)
        (void)cleanup_milter_apply(state, event, resp);
}

// The address for an SMTP command: local part quoted, null sender empty.
const char *smtp_form(VSTRING *&buf, const char *addr) {
    // The buffer is made on first use and then kept, so a second recipient overwrites the first
    // and the {rcpt_addr} macro follows the current one.
    if (buf == nullptr)
        buf = vstring_alloc(100);
    if (*addr == 0)
        vstring_strcpy(buf, "");
    else
        quote_821_local_flags(buf, addr, QUOTE_OPT_8BIT);
    return vstring_str(buf);
}

// ---- milter_header_checks ----

constexpr const char *HBC_MAP_NAME = "milter_header_checks";

// With where "header" and action "hold" the tag reads "milter-header-hold". The header text is cut
// at 60 bytes, and the argument from the map is added last, if it is not empty.
void cleanup_milter_hbc_log(void *context, const char *action, const char *where, const char *text,
                            const char *arg) {
    auto *state = static_cast<CLEANUP_STATE *>(context);
    VSTRING *line = vstring_alloc(100);

    vstring_sprintf(line, "%s: milter-%s-%s: %s %.60s from %s[%s];", state->queue_id, where, action,
                    where, text, state->client_name, state->client_addr);
    cleanup_log_suffix(state, line);
    if (arg && *arg)
        vstring_sprintf_append(line, ": %s", arg);
    msg_info("%s", vstring_str(line));
    vstring_free(line);
}

void cleanup_milter_hbc_prepend(void *, int, const char *, ssize_t, off_t) {
    msg_warn("the milter_header/body_checks prepend action is not implemented");
}

void replace_member(char *&member, const char *value) {
    set_text(member, value);
}

// Carries out the actions that the generic header checks pass on. Returning text leaves the header
// unchanged; the outcome travels through the flags, the reason and milter_hbc_reply.
// HBC_CHECKS_STAT_UNKNOWN reports a word not handled here.
char *cleanup_milter_hbc_extend(void *context, const char *cmd, ssize_t cmd_len, const char *arg,
                                const char *where, const char *text, ssize_t, off_t) {
    auto *state = static_cast<CLEANUP_STATE *>(context);
    auto is = [&](const char *word) {
        return (ssize_t)strlen(word) == cmd_len && strncasecmp(cmd, word, cmd_len) == 0;
    };
    char *keep = const_cast<char *>(text);
    constexpr int checks = CLEANUP_FLAG_FILTER | CLEANUP_FLAG_MILTER;

    // DISCARD and REDIRECT clear both flags, so later headers of the same message trigger no
    // further action here.
    if ((state->flags & checks) == 0)
        return keep;
    if (is("REJECT")) {
        cleanup_act_reject(state, arg, HBC_MAP_NAME);
        cleanup_milter_hbc_log(state, "reject", where, text, arg);
        // The first digit of the reason replaces that of 550, so "4.7.1 Try later" becomes "450
        // 4.7.1 Try later" and both codes agree. This relies on cleanup_act_reject leaving a
        // reason that starts with its status digit.
        vstring_sprintf(state->milter_hbc_reply, "%d %s", 550, state->reason);
        vstring_str(state->milter_hbc_reply)[0] = state->reason[0];
        return keep;
    }
    if (is("DISCARD")) {
        cleanup_milter_hbc_log(state, "discard", where, text, arg);
        vstring_strcpy(state->milter_hbc_reply, "D");
        state->flags |= CLEANUP_FLAG_DISCARD;
        state->flags &= ~checks;
        return keep;
    }
    if (is("HOLD")) {
        // A message already held or discarded gets no second log line. No reply is composed for a
        // hold, so the edit that led to it completes normally.
        if ((state->flags & (CLEANUP_FLAG_HOLD | CLEANUP_FLAG_DISCARD)) == 0) {
            cleanup_milter_hbc_log(state, "hold", where, text, arg);
            state->flags |= CLEANUP_FLAG_HOLD;
        }
        return keep;
    }
    if (is("FILTER")) {
        // A missing or malformed destination brings a warning and leaves an earlier filter in
        // place. A good one replaces it, so the last match wins.
        if (*arg == 0) {
            msg_warn("missing FILTER command argument in %s map", HBC_MAP_NAME);
        } else if (strchr(arg, ':') == nullptr) {
            msg_warn("bad FILTER command %s in %s -- need transport:destination", arg,
                     HBC_MAP_NAME);
        } else {
            replace_member(state->filter, arg);
            cleanup_milter_hbc_log(state, "filter", where, text, arg);
        }
        return keep;
    }
    if (is("REDIRECT")) {
        if (strchr(arg, '@') == nullptr) {
            msg_warn("bad REDIRECT target \"%s\" in %s map -- need user@domain", arg, HBC_MAP_NAME);
        } else {
            replace_member(state->redirect, arg);
            state->flags &= ~checks;
            cleanup_milter_hbc_log(state, "redirect", where, text, arg);
        }
        return keep;
    }
    return HBC_CHECKS_STAT_UNKNOWN;
}

constexpr HBC_CALL_BACKS cleanup_milter_hbc_call_backs = {
    cleanup_milter_hbc_log, cleanup_milter_hbc_prepend, cleanup_milter_hbc_extend};

// Runs just before milter_message, so the checks cover headers that filters add or change during
// that call. The reply buffer starts empty, which header_edit_result reads as "no verdict". An
// older filter or redirect is cleared so that the finish step writes only what these checks found.
void cleanup_milter_hbc_start(CLEANUP_STATE *state) {
    state->milter_hbc_checks = hbc_header_checks_create(HBC_MAP_NAME, var_milt_head_checks, "", "",
                                                        "", "", &cleanup_milter_hbc_call_backs);
    state->milter_hbc_reply = vstring_alloc(100);
    set_text(state->filter, nullptr);
    set_text(state->redirect, nullptr);
}

// Content filter and redirect found by the checks go after the extracted
// records through the meta append point.
void cleanup_milter_hbc_finish(CLEANUP_STATE *state) {
    if (state->milter_hbc_checks)
        hbc_header_checks_free(state->milter_hbc_checks);
    state->milter_hbc_checks = nullptr;
    vstring_free(state->milter_hbc_reply);
    state->milter_hbc_reply = nullptr;
    if (CLEANUP_OUT_OK(state) && (state->errs & CLEANUP_STAT_CONT) == 0 &&
        (state->filter || state->redirect))
        cleanup_append_meta(state);
}

} // namespace

// Passes a header supplied by a filter through the map. True lets it be written, perhaps rewritten
// in place; false drops the edit. A reject or discard also returns true and is recognized by
// milter_hbc_reply instead.
bool cleanup_milter_header_checks(CLEANUP_STATE *state, VSTRING *header) {
    if (state->milter_hbc_checks == nullptr)
        return true;
    char *result = hbc_header_checks(state, state->milter_hbc_checks, MIME_HDR_PRIMARY,
                                     header_opts_find(vstring_str(header)), header, 0);
    // Results are compared by address, not content: the same pointer means unchanged, and two
    // special pointers are mere marks. Both must be ruled out before the result is used, and then
    // freed, as new text.
    if (result == vstring_str(header))
        return true;
    if (result == HBC_CHECKS_STAT_IGNORE)
        return false;
    if (result == HBC_CHECKS_STAT_ERROR) {
        msg_warn("%s: %s lookup error -- deferring delivery", state->queue_id, HBC_MAP_NAME);
        state->errs |= CLEANUP_STAT_WRITE;
        return false;
    }
    vstring_strcpy(header, result);
    myfree(result);
    return true;
}

// Asked between emulated events, so that none follows a reject, an error or a discard. A held
// message passes, because a hold touches only its own flag.
bool cleanup_milter_may_act(const CLEANUP_STATE *state) {
    return (state->flags & CLEANUP_FLAG_MILTER) && state->errs == 0 &&
           (state->flags & CLEANUP_FLAG_DISCARD) == 0;
}

bool cleanup_milter_own(const CLEANUP_STATE *state) {
    return cleanup_milters != nullptr && !state->milters_handed_over;
}

// Takes over the filters that the client passes on the stream. The handed-over mark is set
// whatever the count, so a count of zero leaves the message without the client's filters and also
// turns off the service's own.
void cleanup_milter_receive(CLEANUP_STATE *state, int count) {
    if (state->milters) {
        milter_free(state->milters);
        state->milters = nullptr;
    }
    state->milters_handed_over = 1;
    MILTERS *received = milter_receive(state->src, count);
    if (received == nullptr)
        msg_fatal("cleanup_milter_receive: milter receive failed");
    if (count <= 0) {
        milter_free(received);
        return;
    }
    state->milters = received;
    install_callbacks(state, received);
}

// Replays connect, EHLO and MAIL in SMTP order, installing the callbacks first because filters may
// ask for macros during each event.
void cleanup_milter_emul_mail(CLEANUP_STATE *state, MILTERS *milters, const char *sender) {
    install_callbacks(state, milters);
    if (state->client_name == nullptr)
        cleanup_milter_client_init(state);
    apply_if(state, "CONNECT",
             milter_conn_event(milters, state->client_name, state->client_addr, state->client_port,
                               (unsigned)state->client_af));
    if (cleanup_milter_may_act(state)) {
        const char *helo = attr(state, "helo_name");
        apply_if(state, "EHLO", milter_helo_event(milters, helo ? helo : state->client_name, 1));
    }
    if (cleanup_milter_may_act(state)) {
        const char *argv[] = {smtp_form(state->milter_ext_from, sender), nullptr};
        apply_if(state, "MAIL", milter_mail_event(milters, argv));
    }
}

void cleanup_milter_emul_rcpt(CLEANUP_STATE *state, MILTERS *milters, const char *recipient) {
    require_client_info(state);
    const char *argv[] = {smtp_form(state->milter_ext_rcpt, recipient), nullptr};
    const char *resp = milter_rcpt_event(milters, 0, argv);
    // No SMTP client is there to be refused a single recipient, so a reject of either kind defers
    // the whole message. A "550 5.1.1 Unknown" reply first sets CLEANUP_STAT_CONT; that is cleared
    // again, the filter's reply is dropped, and the reason becomes the 4.3.5 text.
    if (resp && cleanup_milter_apply(state, "RCPT", resp) != nullptr) {
        msg_warn("%s: milter configuration error: can't reject recipient in non-ingressd(8) "
                 "submission",
                 state->queue_id);
        msg_warn("%s: deferring delivery of this message", state->queue_id);
        set_text(state->reason, "4.3.5 Server configuration error");
        set_text(state->smtp_reply, nullptr);
        state->errs &= ~CLEANUP_STAT_CONT;
        state->errs |= CLEANUP_STAT_DEFER;
    }
}

void cleanup_milter_emul_data(CLEANUP_STATE *state, MILTERS *milters) {
    apply_if(state, "DATA", milter_data_event(milters));
}

// Runs the filters over the written content; their edits arrive through the callbacks while
// milter_message is still busy. The final reply is applied before the checks are torn down,
// because that step compares it with milter_hbc_reply.
void cleanup_milter_inspect(CLEANUP_STATE *state, MILTERS *milters) {
    if (state->client_name == nullptr)
        cleanup_milter_client_init(state);
    if (state->milter_err_text == nullptr)
        state->milter_err_text = vstring_alloc(100);
    if (*var_milt_head_checks)
        cleanup_milter_hbc_start(state);
    apply_if(state, "END-OF-MESSAGE", milter_message(milters, state->dst, state->data_offset));
    if (state->milter_hbc_reply)
        cleanup_milter_hbc_finish(state);
}

// Maps an errno value to a status flag: EFBIG has its own, and the rest count as write errors.
// errno is set again because %m reads it, and calls since the failure may have changed it.
void cleanup_milter_set_error(CLEANUP_STATE *state, int err) {
    if (err == EFBIG) {
        msg_warn("%s: queue file size limit exceeded", state->queue_id);
        state->errs |= CLEANUP_STAT_SIZE;
    } else {
        errno = err;
        msg_warn("%s: write queue file: %m", state->queue_id);
        state->errs |= CLEANUP_STAT_WRITE;
    }
}

// Builds a reply from an errno value, or from the flags already set when err is 0. With err 0 and
// output still OK there is nothing to report, hence the panic. The text stays valid until the next
// call rewrites the buffer.
const char *cleanup_milter_error(CLEANUP_STATE *state, int err) {
    if (err != 0)
        cleanup_milter_set_error(state, err);
    else if (CLEANUP_OUT_OK(state))
        msg_panic("%s: missing errno to error flag mapping", state->queue_id);
    if (state->milter_err_text == nullptr)
        state->milter_err_text = vstring_alloc(100);
    const CLEANUP_STAT_DETAIL *detail = cleanup_stat_detail((unsigned)state->errs);
    vstring_sprintf(state->milter_err_text, "%d %s %s", detail->smtp, detail->dsn, detail->text);
    return vstring_str(state->milter_err_text);
}

// Releases the per-message filter data. Filters received from the client are freed, while the
// service's own outlive the message and are only told that the session is over.
void cleanup_milter_state_free(CLEANUP_STATE *state) {
    if (state->milters)
        milter_free(state->milters);
    else if (cleanup_milters && !state->milters_handed_over)
        milter_disc_event(cleanup_milters);
    for (char *text :
         {state->client_name, state->reverse_name, state->client_addr, state->client_port})
        if (text)
            myfree(text);
    if (state->milter_hbc_checks)
        hbc_header_checks_free(state->milter_hbc_checks);
    for (VSTRING *buf : {state->milter_ext_from, state->milter_ext_rcpt, state->milter_err_text,
                         state->milter_hbc_reply})
        if (buf)
            vstring_free(buf);
    cleanup_region_done(state);
}

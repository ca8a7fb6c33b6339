// ingressd_cmds - HELO, EHLO and the simple commands.
#include "argv.h"
#include "ehlo_mask.h"
#include "flush_clnt.h"
#include "ingressd.h"
#include "ingressd_check.h"
#include "ingressd_milter.h"
#include "ingressd_params.h"
#include "ingressd_sasl_glue.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "milter.h"
#include "msg.h"
#include "mymalloc.h"
#include "smtp_stream.h"
#include "stringops.h"
#include "valid_hostname.h"
#include "valid_mailhost_addr.h"
#include "vstream.h"
#include "vstring.h"

#include <cstring>

namespace {

// Every feature bit of the EHLO reply (not the silent-discard bit).
constexpr int EHLO_FEATURE_BITS = 0x0fff;

// The filters' view of the HELO argument: a 421 is sent (-1); a 5xx
// reply to EHLO hides the features (*hide_features); anything else is not
// sent here.
int helo_milter_event(INGRESSD_STATE *state, const char *helo, bool esmtp, bool *hide_features) {
    // helo_common() stores the new name only after this event, so the argument is lent to
    // state->helo_name while the filters run. The old pointer must go back before any return: the
    // lent one belongs to the command's tokens, and helo_reset() would pass it to myfree().
    char *saved = state->helo_name;
    const char *reply;

    state->helo_name = const_cast<char *>(helo);
    reply = milter_helo_event(ingressd_milters, helo, esmtp);
    state->helo_name = saved;
    // check_milter_reply() can also drop a reply by returning null; the greeting then goes on as
    // if the filter had accepted it.
    if (reply == nullptr || (reply = check_milter_reply(state, reply)) == nullptr)
        return 0;
    if (strncmp(reply, "421", 3) == 0) {
        ingressd_chat_reply(state, "%s", reply);
        return -1;
    }
    // For HELO there are no features to hide, so a 5xx reply changes nothing and the client still
    // gets its 250.
    if (esmtp && reply[0] == '5')
        *hide_features = true;
    return 0;
}

// A command without a filter event of its own: a 4xx or 5xx reply of a
// filter is sent (-1).
int other_milter_event(INGRESSD_STATE *state) {
    const char *reply;

    // The order of the tests matters: the event goes out only when filters are configured, and
    // reply[0] is read only once reply is known to be non-null. A reply that starts with anything
    // but 4 or 5 lets the command continue.
    if (!ingressd_milter_configured(state) ||
        (reply = milter_other_event(ingressd_milters)) == nullptr ||
        (reply[0] != '4' && reply[0] != '5'))
        return 0;
    state->error_mask |= MAIL_ERROR_POLICY;
    ingressd_chat_reply(state, "%s", reply);
    return -1;
}

// Both HELO forms: steps shared by HELO and EHLO. Returns 0 to go on,
// -1 when the command failed (the reply has been sent).
int helo_common(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv, const char *syntax,
                bool esmtp, bool *hide_features) {
    char *err;

    // argc counts the command word itself, so a bare "HELO" arrives with argc 1.
    if (argc < 2) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "%s", syntax);
        return -1;
    }
    if (argc > 2)
        collapse_args(argc, argv);
    // With delayed rejection the HELO restrictions are not evaluated here. When they are, they see
    // the argument as the client sent it, before the character replacement below. A rejection
    // returns ahead of the resets, so the earlier greeting and any mail transaction stay as they
    // were.
    if (!ingressd_stand_alone(state) && !var_ingressd_delay_reject &&
        (err = ingressd_check_helo(state, argv[1].strval)) != nullptr) {
        ingressd_chat_reply(state, "%s", err);
        return -1;
    }
    if (ingressd_milter_active(state) &&
        helo_milter_event(state, argv[1].strval, esmtp, hide_features) < 0)
        return -1;
    // The old name has to be released before the new one is stored below, or its memory would be
    // lost. From here on the greeting is accepted, so a repeated HELO or EHLO also ends a
    // transaction in progress.
    if (state->helo_name)
        helo_reset(state);
    chat_reset(state, var_ingressd_hist_thrsh);
    mail_reset(state);
    rcpt_reset(state);
    state->helo_name = mystrdup(argv[1].strval);
    // The stored copy has unprintable characters and the listed punctuation replaced by '?', so
    // later users of the name cannot meet a space, bracket or quote in it. For example, "a b@c" is
    // kept as "a?b?c".
    printable(state->helo_name, '?');
    neuter(state->helo_name, " <>()\\\";@", '?');
    return 0;
}

// The old value is freed, so state->protocol must hold heap memory at all times; the duplicate
// lets callers pass a literal.
void set_protocol(INGRESSD_STATE *state, const char *protocol) {
    myfree(state->protocol);
    state->protocol = mystrdup(protocol);
}

void ehlo_line(INGRESSD_STATE *state, const char *text) {
    argv_add(state->ehlo_argv, text, (char *)nullptr);
}

} // namespace

// Joins the arguments into argv[1], separated by single spaces: for "HELO a b c" argc is 4, i runs
// over 2 and 3, and argv[1] becomes "a b c". The caller's argc does not change, so callers must
// use argv[1] alone afterwards.
void collapse_args(int argc, INGRESSD_TOKEN *argv) {
    for (int i = 2; i < argc; i++) {
        vstring_strcat(argv[1].vstrval, " ");
        vstring_strcat(argv[1].vstrval, argv[i].strval);
    }
    // Appending may move the buffer, so strval is taken again from vstrval.
    argv[1].strval = vstring_str(argv[1].vstrval);
}

void helo_reset(INGRESSD_STATE *state) {
    myfree_and_null(&state->helo_name);
    if (ingressd_milter_configured(state))
        milter_abort(ingressd_milters);
    // ehlo_cmd() clears this pointer once its reply is built, so a list found here was left by an
    // EHLO that did not finish.
    if (state->ehlo_argv) {
        argv_free(state->ehlo_argv);
        state->ehlo_argv = nullptr;
    }
}

int helo_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    bool hide_features = false;

    if (helo_common(state, argc, argv, "501 Syntax: HELO hostname", false, &hide_features) < 0)
        return -1;
    // A session that has already used EHLO keeps "ESMTP" when the client later sends HELO.
    if (strcasecmp(state->protocol, "ESMTP") != 0)
        set_protocol(state, "SMTP");
    ingressd_chat_reply(state, "250 %s", var_myhostname);
    return 0;
}

int ehlo_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    int mask;
    int verp;
    bool hide_features = false;

    if (helo_common(state, argc, argv, "501 Syntax: EHLO hostname", true, &hide_features) < 0)
        return -1;
    if (strcasecmp(state->protocol, "ESMTP") != 0)
        set_protocol(state, "ESMTP");

    // A filter that refused EHLO leaves only the status codes, for this
    // reply.
    mask = state->ehlo_discard_mask;
    // Only the local mask changes, so a later EHLO starts again from ehlo_discard_mask. Bits
    // already set there survive: status codes that the configuration discards stay hidden here
    // too.
    if (hide_features)
        mask |= EHLO_FEATURE_BITS & ~EHLO_MASK_ENHANCEDSTATUSCODES;
    if (mask && !(mask & EHLO_MASK_ENHANCEDSTATUSCODES) && !(mask & EHLO_MASK_SILENT))
        msg_info("discarding EHLO keywords: %s", str_ehlo_mask(mask));
    // When the discard table failed, the mask cannot be relied on, so the command is left without
    // announcing anything. The jump skips the rest of this function, which is why it comes before
    // the line buffer is allocated.
    if (ingressd_ehlo_discard_maps && ingressd_ehlo_discard_error) {
        msg_warn("don't know what EHLO features to announce to %s", state->namaddr);
        vstream_longjmp(state->client, INGRESSD_JMP_DATA);
    }

    if (state->ehlo_argv == nullptr)
        state->ehlo_argv = argv_alloc(10);
    VSTRING *line = vstring_alloc(100);
    ehlo_line(state, var_myhostname);
    if (!(mask & EHLO_MASK_PIPELINING))
        ehlo_line(state, "PIPELINING");
    if (!(mask & EHLO_MASK_SIZE)) {
        // A limit of 0 is announced as a bare "SIZE"; a limit of 10240000 gives "SIZE 10240000".
        if (var_message_limit)
            vstring_sprintf(line, "SIZE %lu", (unsigned long)var_message_limit);
        else
            vstring_strcpy(line, "SIZE");
        ehlo_line(state, vstring_str(line));
    }
    if (!(mask & EHLO_MASK_VRFY) && !var_disable_vrfy_cmd)
        ehlo_line(state, "VRFY");
    if (!(mask & EHLO_MASK_ETRN))
        ehlo_line(state, "ETRN");
    if (!(mask & EHLO_MASK_AUTH) && state->sasl_server) {
        // Three outcomes: negative is a failed lookup, zero means the client is no exception and
        // is offered AUTH, positive leaves AUTH out without a message. The XVERP test below has
        // the opposite sense: there a positive match announces the feature.
        int exception = ingressd_sasl_client_exception(state);
        if (exception < 0)
            cant_announce_feature(state, "AUTH");
        if (exception == 0) {
            vstring_sprintf(line, "AUTH %s", state->sasl_mechanism_list);
            ehlo_line(state, vstring_str(line));
            // The mechanisms are then listed twice, for example "AUTH PLAIN LOGIN" followed by
            // "AUTH=PLAIN LOGIN".
            if (var_broken_auth_clients) {
                vstring_sprintf(line, "AUTH=%s", state->sasl_mechanism_list);
                ehlo_line(state, vstring_str(line));
            }
        }
    }
    if (!(mask & EHLO_MASK_VERP)) {
        verp = ingressd_match_client(state, ingressd_verp_clients);
        if (verp < 0)
            cant_announce_feature(state, "XVERP");
        if (verp > 0)
            ehlo_line(state, "XVERP");
    }
    // The error is looked at only when the keyword is not discarded, so a failed host list does
    // not matter for a feature that would be hidden anyway.
    if (!(mask & EHLO_MASK_XCLIENT) && ingressd_xclient_hosts_error)
        cant_announce_feature(state, "XCLIENT");
    if (!(mask & EHLO_MASK_XCLIENT) && ingressd_xclient_allowed)
        ehlo_line(state, "XCLIENT NAME ADDR PROTO HELO REVERSE_NAME PORT LOGIN");
    if (!(mask & EHLO_MASK_XFORWARD) && ingressd_xforward_hosts_error)
        cant_announce_feature(state, "XFORWARD");
    if (!(mask & EHLO_MASK_XFORWARD) && ingressd_xforward_allowed)
        ehlo_line(state, "XFORWARD NAME ADDR PROTO HELO SOURCE PORT IDENT");
    if (!(mask & EHLO_MASK_ENHANCEDSTATUSCODES))
        ehlo_line(state, "ENHANCEDSTATUSCODES");
    if (!(mask & EHLO_MASK_8BITMIME))
        ehlo_line(state, "8BITMIME");
    if (!(mask & EHLO_MASK_DSN))
        ehlo_line(state, "DSN");
    vstring_free(line);

    // One multi-line reply in one buffer, so the reply layer numbers it.
    VSTRING *reply = vstring_alloc(200);
    // A hyphen after the code marks a line with more to come, a space the last one: three entries
    // give "250-", "250-" and "250 ". The host name is added unconditionally, so there is always a
    // last line.
    for (ssize_t n = 0; n < state->ehlo_argv->argc; n++)
        vstring_sprintf_append(reply, "250%c%s\r\n", n + 1 < state->ehlo_argv->argc ? '-' : ' ',
                               state->ehlo_argv->argv[n]);
    // Clearing the pointer keeps helo_reset() from freeing the list a second time.
    argv_free(state->ehlo_argv);
    state->ehlo_argv = nullptr;
    ingressd_chat_reply(state, "%s", vstring_str(reply));
    vstring_free(reply);
    return 0;
}

int rset_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *) {
    if (argc != 1) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "501 5.5.4 Syntax: RSET");
        return -1;
    }
    // helo_name is left alone, so the client need not greet again after RSET.
    chat_reset(state, var_ingressd_hist_thrsh);
    mail_reset(state);
    rcpt_reset(state);
    ingressd_chat_reply(state, "250 2.0.0 Ok");
    return 0;
}

int noop_cmd(INGRESSD_STATE *state, int, INGRESSD_TOKEN *) {
    ingressd_chat_reply(state, "250 2.0.0 Ok");
    return 0;
}

int quit_cmd(INGRESSD_STATE *state, int, INGRESSD_TOKEN *) {
    // Sampled before the reply is written, since the "221" would itself count as pending output.
    bool out_pending = vstream_bufstat(state->client, VSTREAM_BST_OUT_PEND) > 0;

    ingressd_chat_reply(state, "221 2.0.0 Bye");
    // Earlier replies of a pipelined session may still be in the buffer. Flushing them now means
    // that a client learns its message was accepted even if the cleanup after QUIT goes wrong;
    // otherwise it could send the message again.
    if (out_pending)
        smtp_flush(state->client);
    return 0;
}

int vrfy_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    char *err;

    // Tested first, so the filters are not asked about a disabled command.
    if (var_disable_vrfy_cmd) {
        state->error_mask |= MAIL_ERROR_POLICY;
        ingressd_chat_reply(state, "502 5.5.1 VRFY command is disabled");
        return -1;
    }
    if (other_milter_event(state) < 0)
        return -1;
    if (argc < 2) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "501 5.5.4 Syntax: VRFY address");
        return -1;
    }
    if (argc > 2)
        collapse_args(argc, argv);
    // The reply repeats the argument as received; extraction may change it.
    char *as_received = mystrdup(argv[1].strval);
    if (extract_addr(state, argv + 1, 0, 0) != 0) {
        myfree(as_received);
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "501 5.1.3 Bad recipient address syntax");
        return -1;
    }
    // The restrictions get the extracted address from addr_buf, not the text that the client
    // typed.
    if (!ingressd_stand_alone(state) &&
        (err = ingressd_check_rcpt(state, vstring_str(state->addr_buf))) != nullptr) {
        myfree(as_received);
        ingressd_chat_reply(state, "%s", err);
        return -1;
    }
    // 252 rather than 250: the address passed the checks, but no mailbox has been confirmed.
    ingressd_chat_reply(state, "252 2.0.0 %s", as_received);
    myfree(as_received);
    return 0;
}

int etrn_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    char *err;
    char *site;

    if (var_ingressd_helo_required && state->helo_name == nullptr) {
        state->error_mask |= MAIL_ERROR_POLICY;
        ingressd_chat_reply(state, "503 Error: send HELO/EHLO first");
        return -1;
    }
    if (other_milter_event(state) < 0)
        return -1;
    // A non-null sender marks an open mail transaction.
    if (state->sender) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "503 Error: MAIL transaction in progress");
        return -1;
    }
    if (argc != 2) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "500 Syntax: ETRN domain");
        return -1;
    }
    site = argv[1].strval;
    // One leading '@' or '#' is skipped: "@example.com" is checked and flushed as "example.com".
    // The log lines and the 459 reply below still show the argument with its prefix.
    if (*site == '@' || *site == '#')
        site++;
    if (!valid_hostname(site, 0) && !valid_mailhost_literal(site, 0)) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "501 Error: invalid parameter syntax");
        return -1;
    }
    if (ingressd_stand_alone(state)) {
        msg_warn("do not use ETRN in \"mailsubmit -bs\" mode");
        ingressd_chat_reply(state, "458 Unable to queue messages");
        return -1;
    }
    if ((err = ingressd_check_etrn(state, site)) != nullptr) {
        ingressd_chat_reply(state, "%s", err);
        return -1;
    }
    // Success means that the flush request was taken, not that mail was delivered. Refusal by the
    // service gives 459; a bad request and any other status, such as a failure to reach the
    // service, give 458.
    switch (flush_send_site(site)) {
    case FLUSH_STATUS_OK:
        ingressd_chat_reply(state, "250 Queuing started");
        return 0;
    case FLUSH_STATUS_BAD:
        // The precision limits how much client-supplied text goes into the log to 100 bytes; the
        // dots follow even a shorter name.
        msg_warn("bad ETRN %.100s... from %s", argv[1].strval, state->namaddr);
        ingressd_chat_reply(state, "458 Unable to queue messages");
        return -1;
    case FLUSH_STATUS_DENY:
        msg_warn("reject: ETRN %.100s... from %s", argv[1].strval, state->namaddr);
        ingressd_chat_reply(state, "459 <%s>: service unavailable", argv[1].strval);
        return -1;
    default:
        msg_warn("unable to talk to fast flush service");
        ingressd_chat_reply(state, "458 Unable to queue messages");
        return -1;
    }
}

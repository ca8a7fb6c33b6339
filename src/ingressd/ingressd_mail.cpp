// ingressd_mail - the mail transaction: MAIL, RCPT, address extraction
// and resets.
#include "anvil_clnt.h"
#include "dsn_mask.h"
#include "ehlo_mask.h"
#include "ingressd.h"
#include "ingressd_check.h"
#include "ingressd_milter.h"
#include "ingressd_params.h"
#include "ingressd_proxy.h"
#include "mail_params.h"
#include "mail_stream.h"
#include "match_list.h"
#include "milter.h"
#include "msg.h"
#include "mymalloc.h"
#include "off_cvt.h"
#include "rec_type.h"
#include "record.h"
#include "stringops.h"
#include "tok822.h"
#include "verp_sender.h"
#include "vstring.h"
#include "xtext.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

// Replies and adds an error class; returns -1 for the caller to pass on.
int reject(INGRESSD_STATE *state, int error_class, const char *reply) {
    // Error classes add up in the mask over the session's commands. The reply goes through "%s",
    // so a percent sign in it is not taken as a format.
    state->error_mask |= error_class;
    ingressd_chat_reply(state, "%s", reply);
    return -1;
}

bool dsn_hidden(const INGRESSD_STATE *state) {
    // When the DSN keyword is masked out for this client, the parameters that belong to it (RET,
    // ENVID, NOTIFY, ORCPT) are refused as well.
    return (state->ehlo_discard_mask & EHLO_MASK_DSN) != 0;
}

// A decoded value that may go into logs and queue files: no control byte.
bool clean_text(const char *text) {
    // Reads the bytes as unsigned; as signed characters, those from 128 up could be negative and
    // would be refused as below 32. Tab (9) and DEL (127) are refused, 0xC3 is accepted.
    for (const unsigned char *cp = (const unsigned char *)text; *cp; cp++)
        if (*cp < 32 || *cp == 127)
            return false;
    return true;
}

// The parameters of MAIL FROM: 0 when all are fine, else -1 after the reply;
// verp is set when XVERP was given.
int mail_params(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv, const char **verp) {
    const char *err;

    // Tokens 0 to 2 are the verb, "from:" and the address. Options take effect in state as they
    // are read, so an error in a later one leaves the earlier ones set, and mail_cmd has to clear
    // the ENVID.
    for (int narg = 3; narg < argc; narg++) {
        char *arg = argv[narg].strval;
        if (strcasecmp(arg, "BODY=8BITMIME") == 0) {
            state->encoding = "8bit";
        } else if (strcasecmp(arg, "BODY=7BIT") == 0) {
            state->encoding = "7bit";
        } else if (strncasecmp(arg, "SIZE=", 5) == 0) {
            // Admitting digits only rules out a minus sign, so a negative result from
            // off_cvt_string below can only mean that the number is too large.
            if (!alldig(arg + 5))
                return reject(state, MAIL_ERROR_PROTOCOL, "501 5.5.4 Bad message size syntax");
            if ((state->msg_size = off_cvt_string(arg + 5)) < 0) {
                state->msg_size = 0;
                return reject(state, MAIL_ERROR_POLICY,
                              "552 5.3.4 Message size exceeds file system imposed limit");
            }
        } else if (strncasecmp(arg, "AUTH=", 5) == 0) {
            // The function has already sent its reply. Calling reject here would answer the
            // command twice.
            if (ingressd_sasl_mail_opt(state, arg + 5) != nullptr) {
                state->error_mask |= MAIL_ERROR_PROTOCOL;
                return -1;
            }
        } else if (ingressd_match_client(state, ingressd_verp_clients) == 1 &&
                   (strcasecmp(arg, "XVERP") == 0 || strncasecmp(arg, "XVERP=", 6) == 0)) {
            // For "XVERP=+=" the character at index 5 is '=' and the delimiters start at index 6.
            // For plain "XVERP" index 5 is the terminating zero, and the configured delimiters
            // apply. A client outside ingressd_verp_clients never gets here and is told that the
            // option is unsupported.
            if (arg[5] == '=') {
                if ((err = verp_delims_verify(arg + 6)) != nullptr) {
                    state->error_mask |= MAIL_ERROR_PROTOCOL;
                    ingressd_chat_reply(state, "501 5.5.4 Error: %s needs two characters from %s",
                                        "XVERP", var_verp_filter);
                    return -1;
                }
                *verp = arg + 6;
            } else {
                *verp = var_verp_delims;
            }
        } else if (strncasecmp(arg, "RET=", 4) == 0) {
            if (dsn_hidden(state))
                return reject(state, MAIL_ERROR_PROTOCOL, "501 5.7.1 DSN support is disabled");
            // Zero stands both for "not given yet" and for a value that dsn_ret_code does not
            // know, so a repeated RET= and a bad one are refused by the same test.
            if (state->dsn_ret || (state->dsn_ret = dsn_ret_code(arg + 4)) == 0)
                return reject(state, MAIL_ERROR_PROTOCOL, "501 5.5.4 Bad RET parameter syntax");
        } else if (strncasecmp(arg, "ENVID=", 6) == 0) {
            if (dsn_hidden(state))
                return reject(state, MAIL_ERROR_PROTOCOL, "501 5.7.1 DSN support is disabled");
            // A non-null dsn_envid shows that ENVID= was given before, so a second one is refused.
            if (state->dsn_envid || xtext_unquote(state->dsn_buf, arg + 6) == nullptr ||
                !allprint(vstring_str(state->dsn_buf)))
                return reject(state, MAIL_ERROR_PROTOCOL, "501 5.5.4 Bad ENVID parameter syntax");
            // Copied because dsn_buf is a work buffer, while the value has to last for the whole
            // transaction.
            state->dsn_envid = mystrdup(vstring_str(state->dsn_buf));
        } else {
            state->error_mask |= MAIL_ERROR_PROTOCOL;
            ingressd_chat_reply(state, "555 5.5.4 Unsupported option: %s", arg);
            return -1;
        }
    }
    return 0;
}

// The ENVID of a MAIL command that was refused before it took effect.
void clear_envid(INGRESSD_STATE *state) {
    // If the value were left behind, the client's next MAIL command with ENVID= would be refused
    // as a duplicate.
    myfree_and_null(&state->dsn_envid);
}

} // namespace

// The identity is kept only for a client that logged in: from anyone else
// it would be recorded unchecked. "<>" names nobody; the value is not
// decoded.
const char *ingressd_sasl_mail_opt(INGRESSD_STATE *state, const char *value) {
    static const char multiple[] = "503 5.5.4 Error: multiple AUTH= options";

    // The flag is tested and set before the login check, so a repeated AUTH= is refused for
    // clients that have not logged in too. mail_cmd clears it for each new command.
    if (state->flags & INGRESSD_FLAG_AUTH_OPT) {
        ingressd_chat_reply(state, "%s", multiple);
        return multiple;
    }
    state->flags |= INGRESSD_FLAG_AUTH_OPT;
    if (state->sasl_username && strcmp(value, "<>") != 0) {
        // A value may remain from an earlier MAIL command that was refused without mail_reset, so
        // it is released before being replaced.
        if (state->sasl_sender)
            myfree(state->sasl_sender);
        // printable changes its argument in place, hence the copy. Unprintable characters become
        // '?' before the identity is stored.
        state->sasl_sender = printable(mystrdup(value), '?');
    }
    return nullptr;
}

// Checks run from plain syntax to restrictions, filters and queue space. state->sender marks an
// open transaction and gets its lasting value only after all of them pass, so a client whose MAIL
// was refused may send another.
int mail_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    const char *verp = nullptr;
    char *err;
    int rate;
    // The line as the client sent it, for a before-queue filter.
    std::string line = ingressd_proxy_wanted(state) ? vstring_str(state->buffer) : "";

    // Options from an earlier refused MAIL must not carry over. A leftover dsn_ret, for one, would
    // make a valid RET= look repeated.
    state->encoding = nullptr;
    state->dsn_ret = 0;
    state->flags &= ~INGRESSD_FLAG_AUTH_OPT;
    if (var_ingressd_helo_required && state->helo_name == nullptr)
        return reject(state, MAIL_ERROR_POLICY, "503 5.5.1 Error: send HELO/EHLO first");
    if (state->sender)
        return reject(state, MAIL_ERROR_PROTOCOL, "503 5.5.1 Error: nested MAIL command");
    if (argc < 3 || strcasecmp(argv[1].strval, "from:") != 0)
        return reject(state, MAIL_ERROR_PROTOCOL, "501 5.5.4 Syntax: MAIL FROM:<address>");
    // Zero means within the limit; any other value is the rate that exceeded it. Commands with bad
    // syntax have returned by now and are not counted.
    if ((rate = ingressd_anvil_rate(state, var_ingressd_cmail_limit, anvil_clnt_mail)) != 0) {
        state->error_mask |= MAIL_ERROR_POLICY;
        msg_warn("Message delivery request rate limit exceeded: %d from %s for service %s", rate,
                 state->namaddr, state->service);
        ingressd_chat_reply(state, "450 4.7.1 Error: too much mail from %s", state->addr);
        return -1;
    }
    // The 1 allows the empty sender "<>". The parsed address is left in state->addr_buf, where the
    // rest of the function reads it.
    if (argv[2].tokval == SMTP_TOK_ERROR || extract_addr(state, argv + 2, 1, var_strict_rfc821_env))
        return reject(state, MAIL_ERROR_PROTOCOL, "501 5.1.7 Bad sender address syntax");
    if (mail_params(state, argc, argv, &verp) < 0) {
        clear_envid(state);
        return -1;
    }
    if ((err = ingressd_check_size(state, state->msg_size)) != nullptr) {
        state->msg_size = 0;
        clear_envid(state);
        ingressd_chat_reply(state, "%s", err);
        return -1;
    }
    // VERP builds the return address from the sender, and "<>" gives it nothing to build on.
    if (verp && *vstring_str(state->addr_buf) == 0) {
        clear_envid(state);
        ingressd_chat_reply(state, "503 5.5.4 Error: %s requires non-null sender", "XVERP");
        return -1;
    }
    // With var_ingressd_delay_reject set, the sender restrictions are not applied at this point.
    if (!ingressd_stand_alone(state) && !var_ingressd_delay_reject &&
        (err = ingressd_check_mail(state, vstring_str(state->addr_buf))) != nullptr) {
        // From here on refusals use mail_reset instead of clear_envid, because it also drops the
        // saved actions and prepended headers held in state.
        mail_reset(state);
        ingressd_chat_reply(state, "%s", err);
        return -1;
    }
    if (ingressd_milter_active(state)) {
        const char *reply;
        // Lends the address buffer to the filters' macros for the length of this call. state does
        // not own this pointer, so it must be null again before mail_reset, which would free it.
        state->sender = vstring_str(state->addr_buf);
        reply = milter_mail_event(ingressd_milters, milter_argv(state, argc - 2, argv + 2));
        state->sender = nullptr;
        // check_milter_reply may return null for a filter's answer; the command then continues as
        // if accepted.
        if (reply != nullptr && (reply = check_milter_reply(state, reply)) != nullptr) {
            mail_reset(state);
            ingressd_chat_reply(state, "%s", reply);
            return -1;
        }
    }
    if (!ingressd_stand_alone(state)) {
        const char *rewrite_err = ingressd_check_rewrite(state);
        if (rewrite_err != nullptr) {
            mail_reset(state);
            ingressd_chat_reply(state, "%s", rewrite_err);
            return -1;
        }
        // A filter that takes the transaction at once has its own queue.
        bool filter_decides = ingressd_proxy_wanted(state) &&
                              !(ingressd_proxy_flags & INGRESSD_PROXY_FLAG_SPEED_ADJUST);
        // So queue space is checked when no filter is used, or when one is used with SPEED_ADJUST.
        if (!filter_decides && (err = ingressd_check_queue(state)) != nullptr) {
            mail_reset(state);
            ingressd_chat_reply(state, "%s", err);
            return -1;
        }
    }

    gettimeofday(&state->arrival_time, nullptr);
    // From here the transaction is open: a further MAIL is refused as nested, and mail_reset frees
    // this copy.
    state->sender = mystrdup(vstring_str(state->addr_buf));
    // Process ID, seconds, microseconds and counter, all in hexadecimal: process 4660 gives an
    // instance that starts with "1234.". The counter separates transactions of one process that
    // fall in the same microsecond.
    vstring_sprintf(state->instance, "%x.%lx.%lx.%x", (unsigned)getpid(),
                    (unsigned long)state->arrival_time.tv_sec,
                    (unsigned long)state->arrival_time.tv_usec, (unsigned)state->seqno++);
    // verp points into the command's tokens or at a configuration value, so the transaction needs
    // its own copy.
    if (verp)
        state->verp_delims = mystrdup(verp);
    if (ingressd_proxy_wanted(state))
        state->proxy_mail = mystrdup(line.c_str());
    // With var_ingressd_delay_open set, opening is left to rcpt_cmd, so a transaction without an
    // accepted recipient creates no queue file.
    if (!var_ingressd_delay_open && mail_open_stream(state) < 0) {
        mail_reset(state);
        return -1;
    }
    ingressd_chat_reply(state, "250 2.1.0 Ok");
    return 0;
}

namespace {

// Reports the recipient to the filters, with the restrictions' verdict for
// the macros: a rejected recipient goes only to filters that ask for one,
// and their answer does not count. The rejection to send, or null.
const char *rcpt_milter_event(INGRESSD_STATE *state, const char *verdict, int argc,
                              INGRESSD_TOKEN *argv) {
    // state->recipient holds the first accepted recipient, which state owns. It is swapped out so
    // that the macros show the current address, then put back; otherwise rcpt_reset would free
    // part of addr_buf and the first recipient would be lost.
    char *saved = state->recipient;
    const char **args = milter_argv(state, argc - 2, argv + 2);
    const char *reply;

    state->recipient = vstring_str(state->addr_buf);
    state->milter_reject_text = verdict;
    reply = milter_rcpt_event(ingressd_milters, verdict ? MILTER_FLAG_RCPT_REJECTED : 0, args);
    state->recipient = saved;
    state->milter_reject_text = nullptr;
    // A filter's answer counts only if the restrictions had no objection, so it cannot replace
    // their rejection.
    if (verdict == nullptr && reply != nullptr)
        verdict = check_milter_reply(state, reply);
    return verdict;
}

} // namespace

// The recipient is counted only after the restrictions, the filters and the before-queue proxy, if
// there is one, have accepted it. A refusal leaves the transaction open for further recipients.
int rcpt_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    int notify = 0;
    const char *orcpt_type = nullptr;
    int rate;
    std::string line = ingressd_proxy_wanted(state) ? vstring_str(state->buffer) : "";

    if (state->sender == nullptr)
        return reject(state, MAIL_ERROR_PROTOCOL, "503 5.5.1 Error: need MAIL command");
    if (argc < 3 || strcasecmp(argv[1].strval, "to:") != 0)
        return reject(state, MAIL_ERROR_PROTOCOL, "501 5.5.4 Syntax: RCPT TO:<address>");
    if ((rate = ingressd_anvil_rate(state, var_ingressd_crcpt_limit, anvil_clnt_rcpt)) != 0) {
        state->error_mask |= MAIL_ERROR_POLICY;
        msg_warn("Recipient address rate limit exceeded: %d from %s for service %s", rate,
                 state->namaddr, state->service);
        ingressd_chat_reply(state, "450 4.7.1 Error: too many recipients from %s", state->addr);
        return -1;
    }
    if (argv[2].tokval == SMTP_TOK_ERROR || extract_addr(state, argv + 2, 0, var_strict_rfc821_env))
        return reject(state, MAIL_ERROR_PROTOCOL, "501 5.1.3 Bad recipient address syntax");
    // Empties the buffer in which an ORCPT address is decoded, so that nothing from the previous
    // recipient remains.
    VSTRING_RESET(state->dsn_orcpt_buf);
    VSTRING_TERMINATE(state->dsn_orcpt_buf);
    for (int narg = 3; narg < argc; narg++) {
        char *arg = argv[narg].strval;
        if (strncasecmp(arg, "NOTIFY=", 7) == 0) {
            if (dsn_hidden(state))
                return reject(state, MAIL_ERROR_PROTOCOL, "501 5.7.1 DSN support is disabled");
            // As with RET=, zero means both "not given yet" and "bad value", so one test refuses
            // both.
            if (notify || (notify = dsn_notify_mask(arg + 7)) == 0)
                return reject(state, MAIL_ERROR_PROTOCOL,
                              "501 5.5.4 Error: Bad NOTIFY parameter syntax");
        } else if (strncasecmp(arg, "ORCPT=", 6) == 0) {
            if (dsn_hidden(state))
                return reject(state, MAIL_ERROR_PROTOCOL, "501 5.7.1 DSN support is disabled");
            char *semi = strchr(arg + 6, ';');
            // A control byte in the decoded address would split log lines
            // and notice headers.
            if (orcpt_type || semi == nullptr || semi == arg + 6 ||
                xtext_unquote(state->dsn_orcpt_buf, semi + 1) == nullptr ||
                !clean_text(vstring_str(state->dsn_orcpt_buf)))
                return reject(state, MAIL_ERROR_PROTOCOL,
                              "501 5.5.4 Error: Bad ORCPT parameter syntax");
            *semi = 0;
            orcpt_type = arg + 6;
        } else {
            state->error_mask |= MAIL_ERROR_PROTOCOL;
            ingressd_chat_reply(state, "555 5.5.4 Unsupported option: %s", arg);
            return -1;
        }
    }
    // A limit of 0 turns the test off. The first var_ingressd_rcpt_overlim excess recipients get
    // 452 but return 0, so they do not count as client errors. With an allowance of 2, the first
    // and second return 0 and the third returns -1.
    if (var_ingressd_rcpt_limit && state->rcpt_count >= var_ingressd_rcpt_limit) {
        ingressd_chat_reply(state, "452 4.5.3 Error: too many recipients");
        if (state->rcpt_overshoot++ < var_ingressd_rcpt_overlim)
            return 0;
        state->error_mask |= MAIL_ERROR_POLICY;
        return -1;
    }
    if (!ingressd_stand_alone(state)) {
        const char *verdict = ingressd_check_rcpt(state, vstring_str(state->addr_buf));
        // The filters run after the restrictions because they are told the verdict. Without active
        // filters the verdict stands as it is.
        if (ingressd_milter_active(state))
            verdict = rcpt_milter_event(state, verdict, argc, argv);
        if (verdict != nullptr) {
            ingressd_chat_reply(state, "%s", verdict);
            return -1;
        }
    }
    // Both are null only if nothing has been opened yet, as happens with var_ingressd_delay_open.
    // The first recipient to get this far then opens the stream.
    if (state->cleanup == nullptr && state->proxy == nullptr && mail_open_stream(state) < 0)
        return -1;
    if (state->proxy) {
        // The proxy receives the line copied at the start of the function, as the client wrote it,
        // rather than one rebuilt from the tokens. If it refuses, its own reply goes to the client
        // and the recipient is not counted.
        if (state->proxy->cmd(state, INGRESSD_PROXY_WANT_OK, "%s", line.c_str()) != 0) {
            ingressd_chat_reply(state, "%s", vstring_str(state->proxy->buffer));
            return -1;
        }
        state->rcpt_count++;
        // Only the first accepted recipient is kept; later ones just raise the count.
        if (state->recipient == nullptr)
            state->recipient = mystrdup(vstring_str(state->addr_buf));
        ingressd_chat_reply(state, "250 2.1.5 Ok");
        return 0;
    }
    state->rcpt_count++;
    if (state->recipient == nullptr)
        state->recipient = mystrdup(vstring_str(state->addr_buf));
    // The attributes are written ahead of the recipient record because they describe the recipient
    // that follows them.
    if (notify)
        rec_fprintf(state->cleanup, REC_TYPE_ATTR, "%s=%d", "notify_flags", notify);
    if (orcpt_type) {
        rec_fprintf(state->cleanup, REC_TYPE_ATTR, "%s=%s;%s", "dsn_orig_rcpt", orcpt_type,
                    vstring_str(state->dsn_orcpt_buf));
    } else {
        // The address as the client wrote it, without its angle brackets.
        const char *token = argv[2].strval;
        size_t len = strlen(token);
        if (len >= 2 && token[0] == '<' && token[len - 1] == '>') {
            token++;
            len -= 2;
        }
        rec_fprintf(state->cleanup, REC_TYPE_ATTR, "%s=%s;%.*s", "dsn_orig_rcpt", "rfc822",
                    (int)len, token);
    }
    rec_fputs(state->cleanup, REC_TYPE_RCPT, vstring_str(state->addr_buf));
    // Pushes the records out to the cleanup service before the client is told that the recipient
    // was accepted.
    vstream_fflush(state->cleanup);
    ingressd_chat_reply(state, "250 2.1.5 Ok");
    return 0;
}

// Returns 0 with the address in state->addr_buf, or 1 after logging a warning; the reply is left
// to the caller. Later steps read addr_buf rather than the token, so it must not be overwritten
// while the command is being handled.
int extract_addr(INGRESSD_STATE *state, INGRESSD_TOKEN *arg, int allow_empty_addr,
                 int strict_rfc821) {
    const char *myname = "extract_addr";
    TOK822 *tree;
    TOK822 *tp;
    TOK822 *addr = nullptr;
    int naddr = 0;
    int non_addr = 0;
    int err = 0;
    char *text;
    char *saved;
    ssize_t len;

    if (msg_verbose)
        msg_info("%s: input: %s", myname, arg->strval);
    // Strip the angle brackets and any source route.
    saved = text = mystrdup(arg->strval);
    len = (ssize_t)strlen(text);
    // Works on the copy, because error messages and the strict test still need the token as sent.
    // text moves forward here, so the copy is freed through saved.
    if (len >= 2 && text[0] == '<' && text[len - 1] == '>') {
        text[len - 1] = 0;
        text++;
    }
    if (*text == '@') {
        char *colon = strchr(text, ':');
        if (colon)
            text = colon + 1;
    }
    tree = tok822_parse_limit(text, 0);
    for (tp = tree; tp; tp = tp->next) {
        if (tp->type == TOK822_T_ADDRESS) {
            addr = tp;
            naddr++;
        } else if (tp->type != '<' && tp->type != '>') {
            non_addr++;
        }
    }
    // More than one address is an error in either mode. Strict mode also refuses extra tokens and
    // an address without '<', which has to be looked for in arg because text has lost its
    // brackets.
    if (naddr > 1 || (strict_rfc821 && (non_addr || *arg->strval != '<')))
        err = 1;
    if (addr && !err)
        tok822_internalize(state->addr_buf, addr->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    else
        vstring_strcpy(state->addr_buf, "");
    // "<>" gives no address and thus an empty buffer, which is right for a sender and wrong for a
    // recipient. ingressd_check_addr comes last and is not called in stand-alone mode.
    if (!err && ((*vstring_str(state->addr_buf) == 0 && !allow_empty_addr) ||
                 (strict_rfc821 && *vstring_str(state->addr_buf) == '@') ||
                 (!ingressd_stand_alone(state) &&
                  ingressd_check_addr(state, vstring_str(state->addr_buf)) != 0)))
        err = 1;
    if (err) {
        // printable overwrites unprintable characters in place, so it is given a copy and the
        // token keeps its content.
        char *shown = mystrdup(arg->strval);
        msg_warn("Illegal address syntax from %s in %s command: %s", state->namaddr, state->where,
                 printable(shown, '?'));
        myfree(shown);
    }
    if (msg_verbose)
        msg_info("%s: in: %s, result: %s", myname, arg->strval, vstring_str(state->addr_buf));
    if (tree)
        tok822_free_tree(tree);
    myfree(saved);
    return err;
}

// Also called from refusals in mail_cmd, when much of the state is still unset, so the stream,
// sender, prepended headers and proxy are tested before release. Pointers are nulled to allow a
// repeated call. The recipient fields are left to rcpt_reset.
void mail_reset(INGRESSD_STATE *state) {
    state->msg_size = 0;
    state->act_size = 0;
    if (state->cleanup) {
        // An unfinished message: the cleanup service discards its file.
        mail_stream_cleanup(state->dest);
        state->dest = nullptr;
        // The stream belongs to dest and goes with it. rcpt_cmd takes a null cleanup as the sign
        // that a stream must be opened, so a stale pointer would send records to a closed one.
        state->cleanup = nullptr;
    }
    myfree_and_null(&state->queue_id);
    state->err = 0;
    // The filters are told to abort only if a transaction was open. The sender must be the copy
    // made by mail_cmd, since it is freed here.
    if (state->sender) {
        if (ingressd_milter_configured(state))
            milter_abort(ingressd_milters);
        myfree(const_cast<char *>(state->sender));
        state->sender = nullptr;
    }
    myfree_and_null(&state->verp_delims);
    clear_envid(state);
    myfree_and_null(&state->sasl_sender);
    for (char **saved : {&state->saved_filter, &state->saved_redirect, &state->saved_bcc})
        myfree_and_null(saved);
    state->saved_flags = 0;
    state->discard = 0;
    if (state->prepend) {
        argv_free(state->prepend);
        state->prepend = nullptr;
    }
    // The buffer is emptied, not freed, because mail_cmd writes the next instance into it.
    VSTRING_RESET(state->instance);
    VSTRING_TERMINATE(state->instance);
    myfree_and_null(&state->proxy_mail);
    if (state->proxy)
        ingressd_proxy_free(state);
    ingressd_xforward_reset(state);
    milter_argv_free(state);
}

// mail_reset does not touch these fields, so the end of a transaction needs both calls. Without
// this one, the next message would start with the old count and a partly used overshoot allowance,
// and would keep the old first recipient.
void rcpt_reset(INGRESSD_STATE *state) {
    myfree_and_null(&state->recipient);
    state->rcpt_count = 0;
    state->rcpt_overshoot = 0;
}

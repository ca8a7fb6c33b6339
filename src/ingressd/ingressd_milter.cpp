// ingressd_milter - the session side of the mail filters: the list of the
// process, the filter macros and the verdicts.
#include "ingressd_milter.h"

#include "cleanup_user.h"
#include "dsn_util.h"
#include "ingressd_check_int.h"
#include "ingressd_params.h"
#include "ingressd_tables.h"
#include "input_transp.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "milter.h"
#include "milter_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "quote_821_local.h"
#include "quote_flags.h"
#include "stringops.h"
#include "vstring.h"

#include <cstring>
#include <string>
#include <strings.h>

MILTERS *ingressd_milters;

namespace {

// Both stay null until ingressd_milter_init() loads ingressd_milter_str_table;
// ingressd_milter_eval() then returns them unchanged.
char *var_milt_daemon_name;
char *var_milt_v;

// Allocated on first use and kept in the state. Its users overwrite the previous text, so a single
// lookup can build just one value in it.
VSTRING *scratch(INGRESSD_STATE *state) {
    if (state->expand_buf == nullptr)
        state->expand_buf = vstring_alloc(100);
    return state->expand_buf;
}

// The resolved address for the mail_ and rcpt_ macro triples: the
// recipient (local part quoted for SMTP), the next hop or the transport.
const char *resolved_part(INGRESSD_STATE *state, const char *addr, char part) {
    // The next hop and the transport are returned straight from this reply. The recipient is the
    // one part that is rebuilt, in the scratch buffer.
    const RESOLVE_REPLY *reply = ingressd_resolve_addr(addr);

    if (reply->flags & RESOLVE_FLAG_FAIL)
        return nullptr;
    switch (part) {
    case 'a':
        if (*vstring_str(reply->recipient) == 0)
            return "";
        return vstring_str(
            quote_821_local_flags(scratch(state), vstring_str(reply->recipient), QUOTE_OPT_8BIT));
    case 'h':
        return vstring_str(reply->nexthop);
    default:
        return vstring_str(reply->transport);
    }
}

// A recipient rejected by the restrictions: "<code> <status> <word> <text>"
// gives the text, the status and "error".
const char *rejected_part(INGRESSD_STATE *state, const char *reply, char part) {
    if (part == 'm')
        return "error";
    const char *status = reply + strspn(reply, "0123456789");
    status += strspn(status, " ");
    ssize_t status_len = dsn_valid(status);
    if (part == 'h')
        return vstring_str(vstring_strncpy(scratch(state), status, status_len));
    const char *text = status + status_len;
    text += strspn(text, " ");
    text += strcspn(text, " "); // the bracketed address and its colon
    text += strspn(text, " ");
    return vstring_str(vstring_strcpy(scratch(state), text));
}

// A status other than the three listed reads as "FAIL", so a filter gets one of four fixed words.
const char *client_resolve(int status) {
    switch (status) {
    case INGRESSD_PEER_CODE_OK:
        return "OK";
    case INGRESSD_PEER_CODE_FORGED:
        return "FORGED";
    case INGRESSD_PEER_CODE_TEMP:
        return "TEMP";
    default:
        return "FAIL";
    }
}

} // namespace

bool ingressd_milter_init(void) {
    const char *overrides = get_mail_conf_str("receive_override_options", "", 0, 0);

    // On this return ingressd_milters stays null, which is what ingressd_milter_configured() tests
    // later.
    if (*var_ingressd_milters == 0 ||
        (input_transp_mask("receive_override_options", overrides) & INPUT_TRANSP_MILTER))
        return false;
    // The tables are loaded before milter_new(), because its timeouts, protocol and default action
    // are read from variables at the moment of that call.
    get_mail_conf_str_table(ingressd_milter_str_table);
    get_mail_conf_str_table(milter_str_table);
    get_mail_conf_time_table(milter_time_table);
    ingressd_milters =
        milter_new(var_ingressd_milters, var_milt_conn_time, var_milt_cmd_time, var_milt_msg_time,
                   var_milt_protocol, var_milt_def_action, milter_macros_from_params());
    return true;
}

bool ingressd_milter_configured(const INGRESSD_STATE *state) {
    return ingressd_milters != nullptr && !ingressd_stand_alone(state);
}

// A 'D' verdict in check_milter_reply() sets the discard flag and so turns this false for the rest
// of the transaction. A hold mark leaves the filters active.
bool ingressd_milter_active(const INGRESSD_STATE *state) {
    return ingressd_milter_configured(state) && !(state->saved_flags & CLEANUP_FLAG_DISCARD);
}

// The context must be the session's INGRESSD_STATE. Plain session values are returned as pointers
// into the state, so a value that is not set yet, such as the queue ID, comes back as null just
// like an unknown name. The address macros are tried last because they may need the resolver.
const char *ingressd_milter_eval(const char *name, void *context) {
    auto *state = static_cast<INGRESSD_STATE *>(context);
    std::string braced;

    // Both spellings are brought to the braced form, "i" to "{i}", so that one set of comparisons
    // serves. The string is declared outside this block because name points into it until the
    // function returns.
    if (*name != '{') {
        braced = std::string("{") + name + "}";
        name = braced.c_str();
    }
    // Captures name by value, so it has to be defined after the braces were added.
    auto is = [name](const char *macro) { return strcmp(name, macro) == 0; };

    if (is("{daemon_name}"))
        return var_milt_daemon_name;
    if (is("{v}"))
        return var_milt_v;
    if (is("{_}")) {
        VSTRING *buf = scratch(state);
        vstring_sprintf(buf, "%s [%s]", state->reverse_name, state->addr);
        if (strcasecmp(state->reverse_name, state->name) != 0)
            vstring_strcat(buf, " (may be forged)");
        return vstring_str(buf);
    }
    if (is("{j}"))
        return var_myhostname;
    if (is("{client_addr}"))
        return state->rfc_addr;
    // The placeholder "unknown" becomes "0", which keeps the value numeric for the filter.
    if (is("{client_port}"))
        return strcmp(state->port, "unknown") == 0 ? "0" : state->port;
    if (is("{client_connections}"))
        return vstring_str(vstring_sprintf(scratch(state), "%d", state->conn_count));
    if (is("{client_name}"))
        return state->name;
    if (is("{client_ptr}"))
        return state->reverse_name;
    if (is("{client_resolve}"))
        return client_resolve(state->name_status);
    if (is("{i}"))
        return state->queue_id;
    // With SASL switched off these names match nothing further down either, and the lookup ends in
    // null.
    if (var_ingressd_sasl_enable) {
        if (is("{auth_type}"))
            return state->sasl_method;
        if (is("{auth_authen}"))
            return state->sasl_username;
        if (is("{auth_author}"))
            return state->sasl_sender;
    }

    struct triple {
        const char *addr, *host, *mailer;
    };

    for (const triple t : {triple{"{mail_addr}", "{mail_host}", "{mail_mailer}"},
                           triple{"{rcpt_addr}", "{rcpt_host}", "{rcpt_mailer}"}}) {
        char part = is(t.addr) ? 'a' : is(t.host) ? 'h' : is(t.mailer) ? 'm' : 0;
        if (part == 0)
            continue;
        // The character after the brace tells the triples apart: 'm' in "{mail_addr}", 'r' in
        // "{rcpt_addr}".
        bool of_sender = t.addr[1] == 'm';
        const char *addr = of_sender ? state->sender : state->recipient;
        if (addr == nullptr)
            return nullptr;
        // Tested before the address is resolved: for a refused recipient the filter learns the
        // refusal instead of a route. The sender macros are not affected by it.
        if (!of_sender && state->milter_reject_text)
            return rejected_part(state, state->milter_reject_text, part);
        // The null sender has an empty address but no host or mailer, and is not passed to the
        // resolver.
        if (*addr == 0)
            return part == 'a' ? "" : nullptr;
        return resolved_part(state, addr, part);
    }
    return nullptr;
}

// Each case chooses up to three things: the reply to send, the log text and a mark in the state.
// Verdicts that send a reply add to error_mask; discard and hold add a bit to saved_flags instead,
// and the null action tells the caller to carry on.
const char *check_milter_reply(INGRESSD_STATE *state, const char *reply) {
    const char *action;
    const char *log_word;
    const char *text;

    switch (reply[0]) {
    case '4':
    case '5':
        // The filter's own text is passed on unchanged, so it must stay valid until the caller has
        // sent it.
        action = text = reply;
        log_word = "milter-reject";
        state->error_mask |= MAIL_ERROR_POLICY;
        break;
    case 'D':
        state->saved_flags |= CLEANUP_FLAG_DISCARD;
        action = nullptr;
        log_word = "milter-discard";
        text = "milter triggers DISCARD action";
        break;
    case 'H':
        state->saved_flags |= CLEANUP_FLAG_HOLD;
        action = nullptr;
        log_word = "milter-hold";
        text = "milter triggers HOLD action";
        break;
    case 'S':
        action = text = "421 4.7.0 Server closing connection";
        log_word = "milter-reject";
        state->error_mask |= MAIL_ERROR_POLICY;
        break;
    // An empty reply lands here too, since its first character is the terminator.
    default:
        action = text = "421 4.3.5 Server configuration error";
        log_word = "reject";
        state->error_mask |= MAIL_ERROR_SOFTWARE;
        break;
    }
    log_whatsup(state, log_word, text);
    return action;
}

// The array only grows: milter_argc counts slots including the null one, so one token needs 2 and
// three tokens need 4. The strings are borrowed from the tokens, and the next call overwrites the
// array.
const char **milter_argv(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    if (state->milter_argc < argc + 1) {
        state->milter_argc = argc + 1;
        ssize_t len = sizeof(*state->milter_argv) * state->milter_argc;
        state->milter_argv = static_cast<const char **>(
            state->milter_argv ? myrealloc(state->milter_argv, len) : mymalloc(len));
    }
    for (int n = 0; n < argc; n++)
        state->milter_argv[n] = argv[n].strval;
    state->milter_argv[argc] = nullptr;
    return state->milter_argv;
}

void milter_argv_free(INGRESSD_STATE *state) {
    if (state->milter_argv) {
        myfree(state->milter_argv);
        state->milter_argv = nullptr;
    }
    // With zero slots on record the next milter_argv() call allocates anew, even for no arguments,
    // since it needs at least one slot.
    state->milter_argc = 0;
}

// The module's parameter tables.
const CONFIG_STR_TABLE ingressd_milter_str_table[] = {
    {"milter_macro_daemon_name", "$myhostname", &var_milt_daemon_name, 0, 0},
    {"milter_macro_v", "$mail_name $mail_version", &var_milt_v, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

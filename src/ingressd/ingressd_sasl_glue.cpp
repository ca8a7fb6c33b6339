// ingressd_sasl_glue - the AUTH command and the session's SASL server.
// The client's responses and the server's challenges carry secrets (a
// password, or a challenge with its answer that permits an offline
// password search): they reach the adaptor and the wire, and the
// transcript and the logs see "(hidden)" in their place.
#include "ingressd_sasl_glue.h"

#include "ehlo_mask.h"
#include "ingressd.h"
#include "ingressd_milter.h"
#include "ingressd_params.h"
#include "mail_params.h"
#include "match_list.h"
#include "milter.h"
#include "msg.h"
#include "mymalloc.h"
#include "smtp_stream.h"
#include "stringops.h"
#include "xsasl.h"

#include <cstring>

// Runs SMTP AUTH for a session and keeps the resulting login in the session record.
// ingressd_sasl_initialize must come first, since it makes the process-wide adaptor from which
// ingressd_sasl_activate creates a server for each session. ingressd_sasl_auth_cmd checks whether
// the command is allowed now, then hands it to authenticate, which passes challenges and responses
// between client and server until the server decides. Success is recorded as sasl_username and
// sasl_method, which are set together and cleared together. ingressd_sasl_deactivate releases both
// the server and the login.
char *var_ingressd_sasl_type;
char *var_ingressd_sasl_path;
char *var_ingressd_sasl_opts;
char *var_ingressd_sasl_realm;
char *var_ingressd_sasl_exceptions;
int var_broken_auth_clients;

namespace {

// Non-null also means that ingressd_sasl_initialize has run.
XSASL_SERVER_IMPL *sasl_impl;
// Stays null when the exceptions parameter is empty; ingressd_sasl_client_exception then answers 0
// without a search.
MATCH_LIST *sasl_exceptions;

// A printable copy.
char *printable_copy(const char *text) {
    // printable() edits its argument in place, hence the duplicate; the caller owns the result.
    return printable(mystrdup(text), '?');
}

// Returns -1 so that a check in the AUTH path can record the error class, reply and leave in one
// statement.
int auth_fail(INGRESSD_STATE *state, int error_class, const char *reply) {
    state->error_mask |= error_class;
    // The text may come from a mail filter, so it is passed as data and a percent sign in it is
    // not taken as a format.
    ingressd_chat_reply(state, "%s", reply);
    return -1;
}

// Reads one response line of an exchange; the transcript and the verbose
// log show it as "(hidden)".
void read_response(INGRESSD_STATE *state) {
    state->chat_hidden = 1;
    ingressd_chat_query(state);
    state->chat_hidden = 0;
}

// Returns 0 with the login recorded, or -1 after a reply. The reply buffer serves two ends: it
// holds the next challenge while the server wants more, and the reason for the refusal when the
// exchange fails.
int authenticate(INGRESSD_STATE *state, const char *mechanism, const char *init_response) {
    VSTRING *reply = state->sasl_reply;
    int status = xsasl_server_first(state->sasl_server, mechanism, init_response, reply);
    while (status == XSASL_AUTH_MORE) {
        // The challenge goes out as is; the record shows it hidden.
        smtp_chat_append(state, "Out: ", "334 (hidden)");
        if (msg_verbose)
            msg_info("> %s: 334 (hidden)", state->namaddr);
        // Written straight to the stream, because the transcript has already received the hidden
        // form. The flush comes before the read, as the client cannot answer a challenge it has
        // not seen.
        smtp_printf(state->client, "334 %s", vstring_str(reply));
        smtp_flush(state->client);
        read_response(state);
        // A line that is just an asterisk is how a client cancels an exchange in SMTP AUTH, so it
        // never reaches the SASL server.
        if (strcmp(vstring_str(state->buffer), "*") == 0) {
            msg_warn("%s: SASL %s authentication aborted", state->namaddr, mechanism);
            return auth_fail(state, MAIL_ERROR_PROTOCOL, "501 5.7.0 Authentication aborted");
        }
        status = xsasl_server_next(state->sasl_server, vstring_str(state->buffer), reply);
    }
    // Whatever the client sent lies in the input buffer no longer.
    explicit_bzero(vstring_str(state->buffer), VSTRING_LEN(state->buffer));
    if (status != XSASL_AUTH_DONE) {
        msg_warn("%s: SASL %s authentication failed: %s", state->namaddr, mechanism,
                 vstring_str(reply));
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "535 5.7.8 Error: authentication failed: %s",
                            vstring_str(reply));
        return -1;
    }
    const char *user = xsasl_server_get_username(state->sasl_server);
    if (user == nullptr) {
        // A back end that reports success without a name: refused, the
        // session goes on.
        ingressd_chat_reply(state, "535 5.7.8 Error: authentication failed: no user name from "
                                   "authentication server");
        return -1;
    }
    ingressd_chat_reply(state, "235 2.7.0 Authentication successful");
    // Copies are kept because the name comes from the SASL server, which ingressd_sasl_deactivate
    // frees. Nothing is overwritten here: the caller refuses AUTH while sasl_username is set.
    state->sasl_username = printable_copy(user);
    state->sasl_method = printable_copy(mechanism);
    return 0;
}

} // namespace

void ingressd_sasl_initialize(void) {
    if (sasl_impl)
        msg_panic("ingressd_sasl_initialize: repeated call");
    if ((sasl_impl = xsasl_server_init(var_ingressd_sasl_type, var_ingressd_sasl_path)) == nullptr)
        msg_fatal("SASL per-process initialization failed");
    if (*var_ingressd_sasl_exceptions)
        sasl_exceptions = match_list_init(MATCH_FLAG_ALL, var_ingressd_sasl_exceptions, 2,
                                          match_hostname, match_hostaddr);
}

// Sets the pointers without freeing them, so it suits only a record that holds no login;
// ingressd_sasl_logout ends an existing one.
void ingressd_sasl_state_init(INGRESSD_STATE *state) {
    state->sasl_method = nullptr;
    state->sasl_username = nullptr;
    state->sasl_sender = nullptr;
}

// Afterwards either the server and its mechanism list are both set, or both are null;
// ingressd_sasl_auth_cmd relies on a null server to refuse AUTH. The reply buffer is kept even on
// failure and is released by ingressd_sasl_deactivate.
void ingressd_sasl_activate(INGRESSD_STATE *state, const char *, const char *value) {
    if (state->sasl_server)
        msg_panic("ingressd_sasl_activate: already active");
    if (state->sasl_reply == nullptr)
        state->sasl_reply = vstring_alloc(20);
    myfree_and_null(&state->sasl_mechanism_list);
    // ingressd_peer_init stores the address "unknown" when the client left early; that word is no
    // address, so the adaptor gets an empty string instead. An empty realm parameter becomes a
    // null pointer.
    XSASL_SERVER_CREATE_ARGS args{
        .stream = state->client,
        .server_addr = "",
        .client_addr = strcmp(state->addr, "unknown") == 0 ? "" : state->addr,
        .service = "smtp",
        .user_realm = *var_ingressd_sasl_realm ? var_ingressd_sasl_realm : nullptr,
        .security_options = value,
        .tls_flag = 0};
    if ((state->sasl_server = xsasl_server_create(sasl_impl, &args)) == nullptr) {
        msg_warn("SASL per-connection initialization failed");
        return;
    }
    const char *mechanisms = xsasl_server_get_mechanism_list(state->sasl_server);
    if (mechanisms == nullptr) {
        msg_warn("no SASL authentication mechanisms");
        xsasl_server_free(state->sasl_server);
        state->sasl_server = nullptr;
        return;
    }
    state->sasl_mechanism_list = mystrdup(mechanisms);
}

// Also logs the client out. Parts that are already null are passed over, so it can follow a failed
// activation or an earlier call.
void ingressd_sasl_deactivate(INGRESSD_STATE *state) {
    if (state->sasl_reply) {
        // The last challenge may still be in the buffer. explicit_bzero is used because a plain
        // memset just before a free may be optimized away.
        explicit_bzero(vstring_str(state->sasl_reply), VSTRING_LEN(state->sasl_reply));
        vstring_free(state->sasl_reply);
        state->sasl_reply = nullptr;
    }
    myfree_and_null(&state->sasl_mechanism_list);
    myfree_and_null(&state->sasl_username);
    myfree_and_null(&state->sasl_method);
    myfree_and_null(&state->sasl_sender);
    if (state->sasl_server) {
        xsasl_server_free(state->sasl_server);
        state->sasl_server = nullptr;
    }
}

int ingressd_sasl_client_exception(INGRESSD_STATE *state) {
    if (sasl_exceptions == nullptr)
        return 0;
    int match = ingressd_match_client(state, sasl_exceptions);
    if (msg_verbose)
        msg_info("sasl_exceptions: %s, match=%d", state->namaddr, match);
    return match;
}

int ingressd_sasl_auth_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    if (var_ingressd_helo_required && state->helo_name == nullptr)
        return auth_fail(state, MAIL_ERROR_POLICY, "503 5.5.1 Error: send HELO/EHLO first");
    if (ingressd_stand_alone(state) || state->sasl_server == nullptr ||
        (state->ehlo_discard_mask & EHLO_MASK_AUTH))
        return auth_fail(state, MAIL_ERROR_PROTOCOL, "503 5.5.1 Error: authentication not enabled");
    if (state->sender)
        return auth_fail(state, MAIL_ERROR_PROTOCOL,
                         "503 5.5.1 Error: MAIL transaction in progress");
    if (ingressd_milter_configured(state)) {
        // A filter may refuse AUTH; a temporary refusal gets a text of our own.
        const char *reply = milter_other_event(ingressd_milters);
        // Only the first character counts: a 5 reply goes to the client as it stands, while no
        // reply, or one starting with anything but 4 or 5, lets AUTH proceed.
        if (reply != nullptr && reply[0] == '5')
            return auth_fail(state, MAIL_ERROR_POLICY, reply);
        if (reply != nullptr && reply[0] == '4')
            return auth_fail(state, MAIL_ERROR_POLICY, "454 4.3.0 Try again later");
    }
    if (state->sasl_username)
        return auth_fail(state, MAIL_ERROR_PROTOCOL, "503 5.5.1 Error: already authenticated");
    // The count includes the word AUTH itself: "AUTH PLAIN" gives 2, and an initial response after
    // the mechanism makes it 3.
    if (argc < 2 || argc > 3)
        return auth_fail(state, MAIL_ERROR_PROTOCOL, "501 5.5.4 Syntax: AUTH mechanism");
    // The Cyrus library keeps the state of a failed exchange: every later
    // AUTH gets a fresh server.
    if (state->flags & INGRESSD_FLAG_AUTH_USED) {
        // The first cyrus AUTH uses the server made earlier and sets the flag below; the second
        // and later ones come here, since the flag is not cleared. Other SASL types keep one
        // server throughout.
        ingressd_sasl_deactivate(state);
        ingressd_sasl_activate(state, "ingressd_sasl_security_options", var_ingressd_sasl_opts);
        if (state->sasl_server == nullptr)
            return auth_fail(state, MAIL_ERROR_PROTOCOL,
                             "503 5.5.1 Error: authentication not enabled");
    } else if (strcmp(var_ingressd_sasl_type, "cyrus") == 0) {
        state->flags |= INGRESSD_FLAG_AUTH_USED;
    }
    return authenticate(state, argv[1].strval, argc == 3 ? argv[2].strval : nullptr);
}

// The old login is freed before the new strings are copied, so the arguments must not point at the
// session's own sasl_username or sasl_method.
void ingressd_sasl_login(INGRESSD_STATE *state, const char *username, const char *method) {
    ingressd_sasl_logout(state);
    state->sasl_username = printable_copy(username);
    state->sasl_method = printable_copy(method);
}

// The SASL server stays active, so the client can use AUTH again afterwards.
void ingressd_sasl_logout(INGRESSD_STATE *state) {
    myfree_and_null(&state->sasl_username);
    myfree_and_null(&state->sasl_method);
}

// smtp_sasl - SASL authentication by the SMTP and LMTP client. The
// password goes to the adaptor and from there to the server only: the
// AUTH command and every response line stay out of the transcript and the
// verbose log, and no log line here names the password.
#include "smtp_sasl.h"

#include "dict.h"
#include "dsn_buf.h"
#include "mail_addr_find.h"
#include "mail_params.h"
#include "maps.h"
#include "match_list.h"
#include "msg.h"
#include "mymalloc.h"
#include "smtp.h"
#include "stringops.h"
#include "xsasl.h"

#include <cstring>

// smtp_sasl_initialize reads the first character of several of these strings without a null test,
// so they must point to a string before it runs. An empty string means that the setting is not
// used.
char *var_smtp_sasl_passwd;
char *var_smtp_sasl_type;
char *var_smtp_sasl_path;
char *var_smtp_sasl_opts;
char *var_smtp_sasl_mechs;
char *var_smtp_sasl_cache_name;
int var_smtp_sasl_cache_time;
int var_smtp_sender_auth;
int var_smtp_sasl_auth_soft_bounce;
int var_smtp_dummy_mail_auth;

namespace {

// A server that keeps challenging is given up after this many rounds.
constexpr int max_auth_rounds = 100;

// These three belong to the process, not to a session, and are set once by smtp_sasl_initialize. A
// null mechanism filter is a normal state and lets every mechanism through.
MAPS *smtp_sasl_passwd_map;
XSASL_CLIENT_IMPL *smtp_sasl_impl;
MATCH_LIST *smtp_sasl_mech_filter;

// Goes by the process name, because the startup messages that use it have no session to ask. Any
// name other than "smtp" counts as LMTP.
bool is_lmtp_process(void) {
    return strcmp(var_procname, "smtp") != 0;
}

// Goes by the flags of the delivery at hand. A session that has no state yet counts as SMTP.
bool is_lmtp(SMTP_SESSION *session) {
    return session->state && (session->state->misc_flags & SMTP_MISC_FLAG_USE_LMTP);
}

// A reply's lines as one line, for reasons.
const char *reply_text(SMTP_SESSION *session, const char *text) {
    // The copy keeps the reply itself intact, since smtp_sasl_authenticate passes the original
    // text on next to this one. The result lives in scratch2 and lasts until that buffer is
    // written again.
    vstring_strcpy(session->scratch2, text);
    return translit(vstring_str(session->scratch2), "\n", " ");
}

} // namespace

void smtp_sasl_initialize(void) {
    // Either pointer being set shows that an earlier call got at least that far; a second one
    // would replace tables and adaptor that sessions may be using.
    if (smtp_sasl_passwd_map || smtp_sasl_impl)
        msg_panic("smtp_sasl_initialize: repeated call");
    if (*var_smtp_sasl_passwd == 0)
        msg_fatal("specify a password table via the `%s' configuration parameter",
                  is_lmtp_process() ? "lmtp_sasl_password_maps" : "smtp_sasl_password_maps");
    smtp_sasl_passwd_map = maps_create("smtp_sasl_passwd", var_smtp_sasl_passwd,
                                       DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX | DICT_FLAG_SECRET);
    if ((smtp_sasl_impl = xsasl_client_init(var_smtp_sasl_type, var_smtp_sasl_path)) == nullptr)
        msg_fatal("SASL library initialization");
    if (*var_smtp_sasl_mechs)
        smtp_sasl_mech_filter =
            match_list_init(MATCH_FLAG_NONE, var_smtp_sasl_mechs, 1, match_string);
    // This setting only draws a warning; startup goes on without the cache.
    if (*var_smtp_sasl_cache_name)
        msg_warn("not compiled with TLS support -- ignoring the %s setting",
                 is_lmtp_process() ? "lmtp_sasl_auth_cache_name" : "smtp_sasl_auth_cache_name");
}

void smtp_sasl_connect(SMTP_SESSION *session) {
    // Overwrites the pointers without freeing them, so it is meant for a session that holds no
    // SASL data yet. The later code relies on these nulls: smtp_sasl_helo_auth takes a null list
    // as the first AUTH line, and smtp_sasl_cleanup skips a null client or reply.
    session->sasl_mechanism_list = nullptr;
    session->sasl_username = nullptr;
    session->sasl_passwd = nullptr;
    session->sasl_client = nullptr;
    session->sasl_reply = nullptr;
}

// Keeps the order and spelling of the server and drops what does not match. With the filter
// "cram-md5, plain", the words "PLAIN LOGIN CRAM-MD5" become "PLAIN CRAM-MD5". The buffer is
// static and is reused, so a caller that keeps the result has to copy it.
const char *smtp_sasl_compat_mechs(const char *words) {
    static VSTRING *buf;
    if (smtp_sasl_mech_filter == nullptr || *words == 0)
        return words;
    if (buf == nullptr)
        buf = vstring_alloc(10);
    // Without this reset the words of the previous call would remain, and a list with no match
    // would not come out empty.
    VSTRING_RESET(buf);
    VSTRING_TERMINATE(buf);
    // mystrtok writes into the string it splits, so it works on a copy. It also moves cp along,
    // and copy keeps the start of the block for myfree.
    char *copy = mystrdup(words);
    char *cp = copy;
    while (char *word = mystrtok(&cp, " \t")) {
        if (match_list_match(smtp_sasl_mech_filter, word)) {
            if (VSTRING_LEN(buf) > 0)
                vstring_strcat(buf, " ");
            vstring_strcat(buf, word);
        }
    }
    myfree(copy);
    return vstring_str(buf);
}

void smtp_sasl_helo_auth(SMTP_SESSION *session, const char *words) {
    const char *mechs = smtp_sasl_compat_mechs(words);
    // A second AUTH line (both "AUTH" and "AUTH=" forms) adds what differs.
    if (session->sasl_mechanism_list) {
        // The lists are compared as a whole and without regard to case, so a repeated line adds
        // nothing. "LOGIN CRAM-MD5" followed by "PLAIN" gives "CRAM-MD5 PLAIN" under the filter
        // above. Once the list has reached var_line_limit, further lines are ignored, so repeated
        // AUTH lines cannot make it grow without end.
        if (strcasecmp(session->sasl_mechanism_list, mechs) != 0 && *mechs &&
            strlen(session->sasl_mechanism_list) < static_cast<size_t>(var_line_limit)) {
            char *joined = concatenate(session->sasl_mechanism_list, " ", mechs, (char *)nullptr);
            myfree(session->sasl_mechanism_list);
            session->sasl_mechanism_list = joined;
        }
        return;
    }
    // An empty result has two causes that are told apart by the unfiltered words: the server
    // offered only mechanisms that the filter refuses, or it offered none. In both cases the list
    // stays null.
    if (*mechs)
        session->sasl_mechanism_list = mystrdup(mechs);
    else if (*words)
        msg_warn("%s offered no supported AUTH mechanisms: '%s'", session->namaddrport, words);
    else
        msg_warn("%s offered null AUTH mechanism list", session->namaddrport);
    // The feature is set even when no mechanism is usable. smtp_sasl_helo_login can then fail a
    // session that has credentials but no way to use them.
    session->features |= SMTP_FEATURE_AUTH;
}

// Tries the sender address, then the server's host name, then the destination, and takes the first
// hit. The sender comes into play for SMTP only, with var_smtp_sender_auth set and a sender that
// is not empty.
int smtp_sasl_passwd_lookup(SMTP_SESSION *session) {
    SMTP_STATE *state = session->state;
    DELIVER_REQUEST *request = state->request;
    if (smtp_sasl_passwd_map == nullptr)
        msg_panic("%s: passwd map not initialized", __func__);
    // The flag would otherwise keep an error from an earlier session. Each later lookup runs only
    // while it is 0, so a table failure is never taken for "not found", which would let mail go
    // out without authentication.
    smtp_sasl_passwd_map->error = 0;
    const char *value = nullptr;
    if (!is_lmtp(session) && var_smtp_sender_auth && *request->sender)
        value = mail_addr_find(smtp_sasl_passwd_map, request->sender, nullptr);
    if (value == nullptr && smtp_sasl_passwd_map->error == 0)
        value = maps_find(smtp_sasl_passwd_map, session->host, 0);
    if (value == nullptr && smtp_sasl_passwd_map->error == 0)
        value = maps_find(smtp_sasl_passwd_map, session->dest, 0);
    if (smtp_sasl_passwd_map->error) {
        msg_warn("%s: %s lookup error", request->queue_id, smtp_sasl_passwd_map->title);
        // This does not return. The caller must be running inside vstream_setjmp on this stream.
        vstream_longjmp(session->stream, SMTP_ERR_DATA);
    }
    if (value == nullptr) {
        if (msg_verbose)
            msg_info("%s: no auth info found (sender=`%s', host=`%s')", __func__, request->sender,
                     session->host);
        return 0;
    }
    myfree_and_null(&session->sasl_username);
    myfree_secret_and_null(&session->sasl_passwd);
    // The first colon splits the entry, so a password may contain colons: "user:a:b" gives user
    // "user" and password "a:b". Without a colon the whole entry is the user name and the password
    // is empty.
    const char *colon = strchr(value, ':');
    if (colon) {
        session->sasl_username = mystrndup(value, colon - value);
        session->sasl_passwd = mystrdup(colon + 1);
    } else {
        session->sasl_username = mystrdup(value);
        session->sasl_passwd = mystrdup("");
    }
    if (msg_verbose)
        msg_info("%s: host `%s' user `%s'", __func__, session->host, session->sasl_username);
    return 1;
}

// Has to run before smtp_sasl_authenticate, which needs both the client and the reply buffer made
// here. It overwrites both pointers, so a session gets one call until smtp_sasl_cleanup has run.
void smtp_sasl_start(SMTP_SESSION *session, const char *, const char *value) {
    if (msg_verbose)
        msg_info("starting new SASL client");
    XSASL_CLIENT_CREATE_ARGS args{.stream = session->stream,
                                  .service = is_lmtp(session) ? "lmtp" : "smtp",
                                  .server_name = session->host,
                                  .security_options = value};
    if ((session->sasl_client = xsasl_client_create(smtp_sasl_impl, &args)) == nullptr)
        msg_fatal("SASL per-connection initialization failed");
    session->sasl_reply = vstring_alloc(20);
}

int smtp_sasl_authenticate(SMTP_SESSION *session, DSN_BUF *why) {
    if (session->sasl_mechanism_list == nullptr)
        msg_panic("%s: no mechanism list", __func__);
    if (msg_verbose)
        msg_info("%s: %s: SASL mechanisms %s", __func__, session->namaddrport,
                 session->sasl_mechanism_list);
    // After a failed adaptor call sasl_reply holds the error text instead of a response, so this
    // must run before the buffer is used again. The 4.7.0 status makes the failure a temporary
    // one.
    auto local_failure = [&] {
        const char *error = vstring_str(session->sasl_reply);
        dsb_update(why, "4.7.0", nullptr, nullptr, nullptr, "x-sasl", error,
                   "SASL authentication failed; cannot authenticate to server %s: %s",
                   session->namaddr, error);
        return -1;
    };
    const char *mechanism = nullptr;
    if (xsasl_client_first(session->sasl_client, session->sasl_mechanism_list,
                           session->sasl_username, session->sasl_passwd, &mechanism,
                           session->sasl_reply) != XSASL_AUTH_OK)
        return local_failure();
    // An empty buffer means that the mechanism has no initial response, and the command then ends
    // after the mechanism name.
    if (VSTRING_LEN(session->sasl_reply) > 0)
        smtp_chat_cmd_flags(session, SMTP_CHAT_FLAG_SECRET, "AUTH %s %s", mechanism,
                            vstring_str(session->sasl_reply));
    else
        smtp_chat_cmd_flags(session, SMTP_CHAT_FLAG_SECRET, "AUTH %s", mechanism);
    SMTP_RESP *resp = smtp_chat_resp(session);
    // Any 3xx reply is a challenge; each round answers it and reads the next reply.
    for (int rounds = 0; resp->code / 100 == 3; resp = smtp_chat_resp(session)) {
        // The count is tested before the answer is sent, so 100 challenges are answered and the
        // 101st ends the exchange.
        if (++rounds > max_auth_rounds) {
            dsb_simple(why, "4.3.0",
                       "SASL authentication failed; authentication protocol loop with server %s",
                       session->namaddr);
            return -1;
        }
        // Strips the reply code and at most one separator: "334 eA==" leaves "eA==", and a bare
        // "334" leaves an empty challenge.
        const char *challenge = resp->str + strspn(resp->str, "0123456789");
        if (*challenge == ' ' || *challenge == '-' || *challenge == '\t' || *challenge == '\n')
            challenge++;
        if (xsasl_client_next(session->sasl_client, challenge, session->sasl_reply) !=
            XSASL_AUTH_OK)
            return local_failure();
        smtp_chat_cmd_flags(session, SMTP_CHAT_FLAG_SECRET, "%s", vstring_str(session->sasl_reply));
    }
    if (resp->code / 100 == 2)
        return 1;
    // Only the class digit of the status changes, so "5.7.8" becomes "4.7.8" and the failure
    // counts as temporary. The quoted reply text still shows the 535 that the server sent.
    if (var_smtp_sasl_auth_soft_bounce && resp->code / 100 == 5)
        vstring_str(resp->dsn_buf)[0] = '4';
    const char *text = reply_text(session, resp->str);
    dsb_update(why, vstring_str(resp->dsn_buf), nullptr, "dns", session->host,
               is_lmtp(session) ? "lmtp" : "smtp", resp->str,
               "SASL authentication failed; server %s said: %s", session->namaddr, text);
    return 0;
}

int smtp_sasl_helo_login(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    // Without credentials the session simply goes on unauthenticated. The AUTH feature is cleared
    // so that it is not taken for an authenticated one.
    if (smtp_sasl_passwd_lookup(session) == 0) {
        session->features &= ~SMTP_FEATURE_AUTH;
        return 0;
    }
    // Credentials exist but cannot be used, so the session fails here instead of sending the mail
    // without them.
    if (session->sasl_mechanism_list == nullptr) {
        dsb_simple(state->why, "4.7.0",
                   "SASL authentication failed: server %s offered no compatible "
                   "authentication mechanisms for this type of connection security",
                   session->namaddr);
        return smtp_sess_fail(state);
    }
    smtp_sasl_start(session,
                    is_lmtp(session) ? "lmtp_sasl_security_options" : "smtp_sasl_security_options",
                    var_smtp_sasl_opts);
    // Covers both 0, a rejection by the server, and -1, a local failure; either way the reason is
    // already in state->why.
    if (smtp_sasl_authenticate(session, state->why) <= 0)
        return smtp_sess_fail(state);
    return 0;
}

void smtp_sasl_cleanup(SMTP_SESSION *session) {
    // The fields are set to null as they are freed, so a second call finds nothing left to free.
    myfree_and_null(&session->sasl_username);
    myfree_secret_and_null(&session->sasl_passwd);
    myfree_and_null(&session->sasl_mechanism_list);
    if (session->sasl_client) {
        if (msg_verbose)
            msg_info("disposing SASL state information");
        xsasl_client_free(session->sasl_client);
        session->sasl_client = nullptr;
    }
    // Unlike a memset ahead of a free, explicit_bzero is not optimised away.
    if (session->sasl_reply) {
        // It may still hold an encoded password.
        explicit_bzero(vstring_str(session->sasl_reply), VSTRING_LEN(session->sasl_reply));
        vstring_free(session->sasl_reply);
        session->sasl_reply = nullptr;
    }
}

void smtp_sasl_passivate(SMTP_SESSION *) {}

void smtp_sasl_activate(SMTP_SESSION *) {}

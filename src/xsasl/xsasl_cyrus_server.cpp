// xsasl_cyrus_server - the "cyrus" SASL server type on the Cyrus SASL
// library. The client's data and the challenges carry secrets (a
// password, or a challenge with its answer that permits an offline
// password search): verbose logging names only mechanisms and sizes.
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "xsasl_cyrus.h"
#include "xsasl_cyrus_private.h"

#include <cstring>

namespace {

// A session wraps one library connection. server_first and server_next decode the client's base64
// into the session's buffer, let the library take one step and pass its status through
// auth_response, which yields done, more or fail. The reply is then empty, a base64 challenge or
// an error text. server_username has a value to fetch once the exchange is done. The strings from
// server_mechanisms and server_username belong to the session and last until the same call
// replaces them or server_free runs.
struct XSASL_CYRUS_SERVER {
    XSASL_SERVER xsasl; // first: the operations
    VSTREAM *stream;
    sasl_conn_t *sasl_conn;
    VSTRING *decoded; // the decoded client data
    char *username;
    char *mechanism_list;
};

// xsasl is the first member, so the caller's pointer is also the address of the whole session.
XSASL_CYRUS_SERVER *cyrus_server(XSASL_SERVER *xp) {
    return reinterpret_cast<XSASL_CYRUS_SERVER *>(xp);
}

void server_free(XSASL_SERVER *xp) {
    XSASL_CYRUS_SERVER *server = cyrus_server(xp);
    if (server->sasl_conn)
        sasl_dispose(&server->sasl_conn);
    // The buffer may still hold the last response, which contains the password in PLAIN and LOGIN.
    explicit_bzero(vstring_str(server->decoded), VSTRING_LEN(server->decoded));
    vstring_free(server->decoded);
    myfree_and_null(&server->username);
    myfree_and_null(&server->mechanism_list);
    myfree(server);
}

// The library's answer as a result code; an unknown user reads as a
// failed authentication, so that a client cannot tell the two apart.
int auth_response(int sasl_status, const char *data, unsigned len, VSTRING *reply) {
    switch (sasl_status) {
    case SASL_OK:
        // Data passed with success is not forwarded: the connection is opened without the flag
        // that asks for it, so the library sends such data as a challenge beforehand.
        VSTRING_RESET(reply);
        VSTRING_TERMINATE(reply);
        return XSASL_AUTH_DONE;
    case SASL_CONTINUE:
        if (msg_verbose)
            msg_info("%s: %u byte server challenge", __func__, len);
        xsasl_cyrus_encode(__func__, data, len, reply);
        return XSASL_AUTH_MORE;
    case SASL_NOUSER:
        // The status is changed first, so the default branch prints the text of SASL_BADAUTH.
        sasl_status = SASL_BADAUTH;
        [[fallthrough]];
    default:
        vstring_strcpy(reply, sasl_errstring(sasl_status, nullptr, nullptr));
        return XSASL_AUTH_FAIL;
    }
}

// Decodes client data into server->decoded: 0, or XSASL_AUTH_FORM with
// the reason in reply.
int decode_client_data(XSASL_CYRUS_SERVER *server, const char *what, const char *data,
                       VSTRING *reply) {
    int result = xsasl_cyrus_decode(data, server->decoded);
    // Callers return a nonzero result at once, so malformed base64 does not reach the library.
    if (result != SASL_OK) {
        vstring_strcpy(reply, sasl_errstring(result, nullptr, nullptr));
        return XSASL_AUTH_FORM;
    }
    if (msg_verbose)
        msg_info("%s: %zd bytes of decoded client data", what, VSTRING_LEN(server->decoded));
    return 0;
}

int server_first(XSASL_SERVER *xp, const char *mechanism, const char *init_response,
                 VSTRING *reply) {
    XSASL_CYRUS_SERVER *server = cyrus_server(xp);
    if (msg_verbose)
        msg_info("%s: sasl_method %s%s", __func__, mechanism,
                 init_response ? ", with initial response" : "");
    // A null pointer means that no initial response came. One that decodes to nothing is
    // different: data then points at the buffer and len is 0.
    const char *data = nullptr;
    unsigned len = 0;
    if (init_response) {
        if (int bad = decode_client_data(server, __func__, init_response, reply))
            return bad;
        data = vstring_str(server->decoded);
        len = static_cast<unsigned>(VSTRING_LEN(server->decoded));
    }
    const char *out = nullptr;
    unsigned out_len = 0;
    int status = sasl_server_start(server->sasl_conn, mechanism, data, len, &out, &out_len);
    return auth_response(status, out, out_len, reply);
}

int server_next(XSASL_SERVER *xp, const char *response, VSTRING *reply) {
    XSASL_CYRUS_SERVER *server = cyrus_server(xp);
    if (int bad = decode_client_data(server, __func__, response, reply))
        return bad;
    const char *out = nullptr;
    unsigned out_len = 0;
    // The length goes along because client data may contain NULs; PLAIN separates its fields with
    // them.
    int status =
        sasl_server_step(server->sasl_conn, vstring_str(server->decoded),
                         static_cast<unsigned>(VSTRING_LEN(server->decoded)), &out, &out_len);
    return auth_response(status, out, out_len, reply);
}

const char *server_mechanisms(XSASL_SERVER *xp) {
    XSASL_CYRUS_SERVER *server = cyrus_server(xp);
    const char *list = nullptr;
    unsigned len = 0;
    int count = 0;
    // The library owns the list and separates the names by one blank; mechanisms ruled out by the
    // security properties are absent from it.
    int status = sasl_listmech(server->sasl_conn, nullptr, "", " ", "", &list, &len, &count);
    if (status != SASL_OK) {
        msg_warn("%s: %s", __func__, sasl_errstring(status, nullptr, nullptr));
        return nullptr;
    }
    // Null therefore stands for a library error as well as for an empty list, each with its own
    // warning.
    if (count == 0) {
        msg_warn("%s: no applicable SASL mechanisms", __func__);
        return nullptr;
    }
    myfree_and_null(&server->mechanism_list);
    server->mechanism_list = mystrdup(list);
    return server->mechanism_list;
}

const char *server_username(XSASL_SERVER *xp) {
    XSASL_CYRUS_SERVER *server = cyrus_server(xp);
    const void *value = nullptr;
    int status = sasl_getprop(server->sasl_conn, SASL_USERNAME, &value);
    if (status != SASL_OK || value == nullptr) {
        // A success status without a value is reported as SASL_NOUSER, so the warning does not
        // print the text for success.
        msg_warn("%s: sasl_getprop SASL_USERNAME botch: %s", __func__,
                 sasl_errstring(status != SASL_OK ? status : SASL_NOUSER, nullptr, nullptr));
        return nullptr;
    }
    myfree_and_null(&server->username);
    // printable edits its argument in place, so it works on a copy and not on the library's
    // string.
    server->username = printable(mystrdup(static_cast<const char *>(value)), '?');
    return server->username;
}

XSASL_SERVER *server_create(XSASL_SERVER_IMPL *, XSASL_SERVER_CREATE_ARGS *args) {
    if (msg_verbose)
        msg_info("%s: SASL service=%s, realm=%s", __func__, args->service,
                 args->user_realm ? args->user_realm : "(null)");
    sasl_conn_t *conn = nullptr;
    // No callbacks of its own are passed: the process-wide list from sasl_server_init applies. A
    // null realm is allowed.
    int status = sasl_server_new(args->service, var_myhostname, args->user_realm, nullptr, nullptr,
                                 nullptr, 0, &conn);
    if (status != SASL_OK) {
        msg_warn("SASL per-connection server initialization: %s",
                 sasl_errstring(status, nullptr, nullptr));
        if (conn)
            sasl_dispose(&conn);
        return nullptr;
    }
    auto *server = static_cast<XSASL_CYRUS_SERVER *>(mymalloc(sizeof(XSASL_CYRUS_SERVER)));
    *server = XSASL_CYRUS_SERVER{};
    server->xsasl.free = server_free;
    server->xsasl.first = server_first;
    server->xsasl.next = server_next;
    server->xsasl.get_mechanism_list = server_mechanisms;
    server->xsasl.get_username = server_username;
    server->stream = args->stream;
    server->sasl_conn = conn;
    server->decoded = vstring_alloc(20);
    // Comes after the operations and the buffer are in place, because server_free needs the buffer
    // to undo a refusal.
    if (!xsasl_cyrus_set_security(server->sasl_conn, args->security_options,
                                  "SASL per-connection security setup; ")) {
        server_free(&server->xsasl);
        return nullptr;
    }
    return &server->xsasl;
}

void impl_done(XSASL_SERVER_IMPL *impl) {
    myfree(impl);
    sasl_server_done();
}

} // namespace

XSASL_SERVER_IMPL *xsasl_cyrus_server_init(const char *, const char *path) {
    if (!xsasl_cyrus_version_ok())
        return nullptr;
    // Must precede sasl_server_init, which looks for its configuration. A refused path is logged
    // and the start continues.
    if (*var_cyrus_conf_path &&
        sasl_set_path(SASL_PATH_TYPE_CONFIG, var_cyrus_conf_path) != SASL_OK)
        msg_warn("failed to set Cyrus SASL configuration path: \"%s\"", var_cyrus_conf_path);
    if (msg_verbose)
        msg_info("%s: SASL config file is %s.conf", __func__, path);
    // path is used as the application name: smtpd makes the library read smtpd.conf.
    int status = sasl_server_init(xsasl_cyrus_log_callbacks(), path);
    if (status != SASL_OK) {
        msg_warn("SASL per-process initialization failed: %s",
                 sasl_errstring(status, nullptr, nullptr));
        return nullptr;
    }
    auto *impl = static_cast<XSASL_SERVER_IMPL *>(mymalloc(sizeof(XSASL_SERVER_IMPL)));
    impl->create = server_create;
    impl->done = impl_done;
    return impl;
}

// xsasl_cyrus_client - the "cyrus" SASL client type on the Cyrus SASL
// library. The library asks for the user name and the password through
// callbacks whose context is the client object; the password reaches
// the library and nothing else: no step logs it or a response.
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "xsasl_cyrus.h"
#include "xsasl_cyrus_private.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sasl/sasl.h>

namespace {

// client_create opens a library connection with a private callback list whose contexts point back
// at the client. client_first stores the credentials and starts the exchange, and client_next
// feeds it one decoded challenge at a time, so it must follow client_first. While the library
// runs, get_user and get_passwd hand it the stored values. Either step leaves base64 in the
// caller's buffer, or an error text when it returns XSASL_AUTH_FAIL. The callbacks, the secret and
// the decoding buffer belong to the client and go in client_free.
struct XSASL_CYRUS_CLIENT {
    XSASL_CLIENT xsasl; // first: the operations
    VSTREAM *stream;
    sasl_conn_t *sasl_conn;
    VSTRING *decoded;           // the decoded challenge
    sasl_callback_t *callbacks; // this connection's copy
    char *username;
    char *password;
    sasl_secret_t *secret; // the last password handed to the library
};

// The cast holds because xsasl is the first member, so both pointers have the same address.
XSASL_CYRUS_CLIENT *cyrus_client(XSASL_CLIENT *xp) {
    return reinterpret_cast<XSASL_CYRUS_CLIENT *>(xp);
}

// One name answers both ids. The library gets a pointer to the client's own copy, which replace()
// or client_free later releases.
int get_user(void *context, int id, const char **result, unsigned *len) {
    auto *client = static_cast<XSASL_CYRUS_CLIENT *>(context);
    if (msg_verbose)
        msg_info("%s: id 0x%x", __func__, static_cast<unsigned>(id));
    if (client == nullptr || result == nullptr || (id != SASL_CB_USER && id != SASL_CB_AUTHNAME))
        return SASL_BADPARAM;
    // The callback has run before client_first stored a name, which is a programming error and not
    // a session failure.
    if (client->username == nullptr)
        msg_panic("%s: no username looked up", __func__);
    *result = client->username;
    if (len)
        *len = static_cast<unsigned>(strlen(client->username));
    return SASL_OK;
}

// The bytes are wiped with explicit_bzero, which the compiler may not drop as a useless write
// before free. free pairs with the malloc in get_passwd.
void free_secret(XSASL_CYRUS_CLIENT *client) {
    if (client->secret) {
        explicit_bzero(client->secret->data, client->secret->len);
        free(client->secret);
        client->secret = nullptr;
    }
}

// The library does not free what this returns: the client keeps it and
// frees it with the next one or with itself.
int get_passwd(sasl_conn_t *, void *context, int id, sasl_secret_t **psecret) {
    auto *client = static_cast<XSASL_CYRUS_CLIENT *>(context);
    if (client == nullptr || psecret == nullptr || id != SASL_CB_PASS)
        return SASL_BADPARAM;
    if (client->password == nullptr)
        msg_panic("%s: no password looked up", __func__);
    size_t len = strlen(client->password);
    // The structure ends in the data array, so the text and its NUL are allocated behind it: for
    // s3cret, len is 6 and 7 bytes are copied.
    auto *secret = static_cast<sasl_secret_t *>(malloc(sizeof(sasl_secret_t) + len + 1));
    if (secret == nullptr)
        return SASL_NOMEM;
    secret->len = len;
    memcpy(secret->data, client->password, len + 1);
    // The previous secret goes only after the new allocation succeeded, so SASL_NOMEM leaves it in
    // place.
    free_secret(client);
    client->secret = secret;
    *psecret = secret;
    return SASL_OK;
}

// SASL_CB_USER must stay first: client_create skips exactly one entry to leave it out. The null
// contexts are filled in each client's copy.
const sasl_callback_t callback_template[] = {
    {SASL_CB_USER, xsasl_cyrus_proc(get_user), nullptr},
    {SASL_CB_AUTHNAME, xsasl_cyrus_proc(get_user), nullptr},
    {SASL_CB_PASS, xsasl_cyrus_proc(get_passwd), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

// Copies of the user name and the password are wiped before they go.
void replace(char **slot, const char *value) {
    myfree_secret_and_null(slot);
    *slot = mystrdup(value);
}

int client_first(XSASL_CLIENT *xp, const char *mechanism_list, const char *username,
                 const char *password, const char **mechanism, VSTRING *init_resp) {
    XSASL_CYRUS_CLIENT *client = cyrus_client(xp);
    // Both are stored before sasl_client_start, because the library may ask for them during that
    // call.
    replace(&client->username, username);
    replace(&client->password, password);
    if (msg_verbose)
        msg_info("%s: starting with mechanisms %s", __func__, mechanism_list);
    const char *out = nullptr;
    unsigned out_len = 0;
    int result =
        sasl_client_start(client->sasl_conn, mechanism_list, nullptr, &out, &out_len, mechanism);
    // SASL_CONTINUE only means that another step will follow. A request for interaction also ends
    // here as a failure, since no prompt list is passed.
    if (result != SASL_OK && result != SASL_CONTINUE) {
        vstring_strcpy(init_resp, sasl_errstring(result, nullptr, nullptr));
        return XSASL_AUTH_FAIL;
    }
    xsasl_cyrus_encode(__func__, out, out_len, init_resp);
    if (msg_verbose && out_len)
        msg_info("%s: %u byte initial response encoded", __func__, out_len);
    return XSASL_AUTH_OK;
}

int client_next(XSASL_CLIENT *xp, const char *server_reply, VSTRING *resp) {
    XSASL_CYRUS_CLIENT *client = cyrus_client(xp);
    if (xsasl_cyrus_decode(server_reply, client->decoded) != SASL_OK) {
        vstring_strcpy(resp, "malformed SASL challenge from server");
        return XSASL_AUTH_FAIL;
    }
    auto dec_len = static_cast<unsigned>(VSTRING_LEN(client->decoded));
    // The challenge's bytes are the server's (a CRAM-MD5 challenge and
    // its answer allow an offline password search): only its size.
    if (msg_verbose)
        msg_info("%s: decoded challenge: %u bytes", __func__, dec_len);
    const char *out = nullptr;
    unsigned out_len = 0;
    int result = sasl_client_step(client->sasl_conn, vstring_str(client->decoded), dec_len, nullptr,
                                  &out, &out_len);
    if (result != SASL_OK && result != SASL_CONTINUE) {
        vstring_strcpy(resp, sasl_errstring(result, nullptr, nullptr));
        return XSASL_AUTH_FAIL;
    }
    xsasl_cyrus_encode(__func__, out, out_len, resp);
    if (msg_verbose && out_len)
        msg_info("%s: %u byte response encoded", __func__, out_len);
    return XSASL_AUTH_OK;
}

void client_free(XSASL_CLIENT *xp) {
    XSASL_CYRUS_CLIENT *client = cyrus_client(xp);
    myfree_secret_and_null(&client->username);
    myfree_secret_and_null(&client->password);
    // The connection was given the callbacks and the secret, so it is disposed of before they are
    // freed. client_create also calls this function for a client that has not got credentials yet.
    if (client->sasl_conn)
        sasl_dispose(&client->sasl_conn);
    free_secret(client);
    myfree(client->callbacks);
    vstring_free(client->decoded);
    myfree(client);
}

XSASL_CLIENT *client_create(XSASL_CLIENT_IMPL *, XSASL_CLIENT_CREATE_ARGS *args) {
    // Without an authorisation identity the list starts at AUTHNAME.
    const sasl_callback_t *from = callback_template + (var_cyrus_sasl_authzid ? 0 : 1);
    // Four entries with the authorisation identity, three without; the end marker is copied in
    // both cases.
    size_t count = static_cast<size_t>(std::end(callback_template) - from);
    auto *callbacks = static_cast<sasl_callback_t *>(mymalloc(count * sizeof(sasl_callback_t)));
    memcpy(callbacks, from, count * sizeof(sasl_callback_t));
    sasl_conn_t *conn = nullptr;
    int result =
        sasl_client_new(args->service, args->server_name, nullptr, nullptr, callbacks, 0, &conn);
    if (result != SASL_OK) {
        msg_warn("per-session SASL client initialization: %s",
                 sasl_errstring(result, nullptr, nullptr));
        if (conn)
            sasl_dispose(&conn);
        myfree(callbacks);
        return nullptr;
    }
    auto *client = static_cast<XSASL_CYRUS_CLIENT *>(mymalloc(sizeof(XSASL_CYRUS_CLIENT)));
    *client = XSASL_CYRUS_CLIENT{};
    client->xsasl.free = client_free;
    client->xsasl.first = client_first;
    client->xsasl.next = client_next;
    client->stream = args->stream;
    client->sasl_conn = conn;
    client->decoded = vstring_alloc(20);
    client->callbacks = callbacks;
    // The client exists only now; the connection keeps using this same array, so it sees the
    // contexts set here.
    for (size_t n = 0; n < count; n++)
        callbacks[n].context = client;
    if (!xsasl_cyrus_set_security(client->sasl_conn, args->security_options,
                                  "set per-session SASL security properties: ")) {
        client_free(&client->xsasl);
        return nullptr;
    }
    return &client->xsasl;
}

// Clients are to be freed first, since this ends the library's client side.
void impl_done(XSASL_CLIENT_IMPL *impl) {
    myfree(impl);
    sasl_client_done();
}

} // namespace

XSASL_CLIENT_IMPL *xsasl_cyrus_client_init(const char *, const char *) {
    if (!xsasl_cyrus_version_ok())
        return nullptr;
    // The path has to be set before the library initialises. A refusal is only logged and
    // initialisation goes on.
    if (*var_cyrus_conf_path &&
        sasl_set_path(SASL_PATH_TYPE_CONFIG, var_cyrus_conf_path) != SASL_OK)
        msg_warn("failed to set Cyrus SASL configuration path: \"%s\"", var_cyrus_conf_path);
    int result = sasl_client_init(xsasl_cyrus_log_callbacks());
    if (result != SASL_OK) {
        msg_warn("SASL library initialization error: %s", sasl_errstring(result, nullptr, nullptr));
        return nullptr;
    }
    auto *impl = static_cast<XSASL_CLIENT_IMPL *>(mymalloc(sizeof(XSASL_CLIENT_IMPL)));
    impl->create = client_create;
    impl->done = impl_done;
    return impl;
}

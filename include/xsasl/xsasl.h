// xsasl.h - the SASL client adaptor: a table of client types, each with
// an initialisation function that returns an implementation; the
// implementation makes one client object per server connection, and the
// client runs the SASL exchange as text in and text out (the adaptor does
// the base64 coding).
#pragma once

#include "argv.h"
#include "vstream.h"
#include "vstring.h"

// Results of the client operations.
#define XSASL_AUTH_OK 1
#define XSASL_AUTH_FAIL 5 // the reply buffer holds the error text

struct XSASL_CLIENT;

// What a client is made for.
struct XSASL_CLIENT_CREATE_ARGS {
    VSTREAM *stream;              // the server connection
    const char *service;          // "smtp" or "lmtp"
    const char *server_name;      // the server's host name
    const char *security_options; // option words (see xsasl_cyrus.h)
};

// One client type's implementation. create() returns a client or null
// (with a warning logged); done() frees the implementation and shuts the
// library down.
struct XSASL_CLIENT_IMPL {
    XSASL_CLIENT *(*create)(XSASL_CLIENT_IMPL *impl, XSASL_CLIENT_CREATE_ARGS *args);
    void (*done)(XSASL_CLIENT_IMPL *impl);
};

// One exchange with one server. first() keeps copies of the user name and
// the password, lets the library pick a mechanism from mechanism_list and
// stores its name in *mechanism (valid as long as the client) and the
// base64 initial response (empty when none) in init_resp. next() decodes
// the server's base64 challenge and stores the base64 response in resp.
// Both return XSASL_AUTH_OK, or XSASL_AUTH_FAIL with the error text in the
// buffer. free() releases the client and every copy it holds.
struct XSASL_CLIENT {
    void (*free)(XSASL_CLIENT *client);
    int (*first)(XSASL_CLIENT *client, const char *mechanism_list, const char *username,
                 const char *password, const char **mechanism, VSTRING *init_resp);
    int (*next)(XSASL_CLIENT *client, const char *server_reply, VSTRING *resp);
};

// One row of the client type table.
struct XSASL_CLIENT_IMPL_INFO {
    const char *client_type;
    XSASL_CLIENT_IMPL *(*client_init)(const char *client_type, const char *path);
};

// The implementation of client_type (exact name), initialised with path;
// null after a warning for an unknown type or a failed initialisation.
XSASL_CLIENT_IMPL *xsasl_client_init(const char *client_type, const char *path);

// A new vector of every client type name; the caller frees it with
// argv_free().
ARGV *xsasl_client_types(void);

#define xsasl_client_create(impl, args) (impl)->create((impl), (args))
#define xsasl_client_impl_done(impl) (impl)->done(impl)
#define xsasl_client_free(client) (client)->free(client)
#define xsasl_client_first(client, mechs, user, pass, mech, buf)                                   \
    (client)->first((client), (mechs), (user), (pass), (mech), (buf))
#define xsasl_client_next(client, reply, buf) (client)->next((client), (reply), (buf))

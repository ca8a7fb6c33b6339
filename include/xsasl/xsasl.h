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

// ---- Server side ----
//
// One implementation per process makes one server object per SMTP
// session; the server runs the exchange as base64 text in and out.

// Results of the server's first() and next() (XSASL_AUTH_FAIL as above).
#define XSASL_AUTH_MORE 2 // the reply buffer holds a base64 challenge for 334
#define XSASL_AUTH_DONE 3 // authenticated
#define XSASL_AUTH_FORM 4 // the client's data did not decode; the buffer holds why

struct XSASL_SERVER;

// What a server is made for.
struct XSASL_SERVER_CREATE_ARGS {
    VSTREAM *stream;              // the client stream
    const char *server_addr;      // may be empty
    const char *client_addr;      // empty when unknown
    const char *service;          // "smtp"
    const char *user_realm;       // or null
    const char *security_options; // option words (see xsasl_cyrus.h)
    int tls_flag;                 // whether the session is encrypted
};

// create() returns a server or null (with a warning logged); done()
// frees the implementation and shuts its library down.
struct XSASL_SERVER_IMPL {
    XSASL_SERVER *(*create)(XSASL_SERVER_IMPL *impl, XSASL_SERVER_CREATE_ARGS *args);
    void (*done)(XSASL_SERVER_IMPL *impl);
};

// One session's exchange. first() takes the mechanism and the client's
// base64 initial response (null when none), next() one base64 response
// line; both return XSASL_AUTH_MORE, _DONE, _FORM or _FAIL with the
// challenge or the reason in reply. get_mechanism_list() gives the
// blank-separated mechanisms, get_username() the authenticated user
// (unprintable bytes as "?"); both null when there is none, and valid as
// long as the server. free() releases the server.
struct XSASL_SERVER {
    void (*free)(XSASL_SERVER *server);
    int (*first)(XSASL_SERVER *server, const char *mechanism, const char *init_response,
                 VSTRING *reply);
    int (*next)(XSASL_SERVER *server, const char *response, VSTRING *reply);
    const char *(*get_mechanism_list)(XSASL_SERVER *server);
    const char *(*get_username)(XSASL_SERVER *server);
};

// One row of the server type table.
struct XSASL_SERVER_IMPL_INFO {
    const char *server_type;
    XSASL_SERVER_IMPL *(*server_init)(const char *server_type, const char *path);
};

// The implementation of server_type (exact name), initialised with path;
// null after a warning for an unknown type or a failed initialisation.
XSASL_SERVER_IMPL *xsasl_server_init(const char *server_type, const char *path);

// A new vector of every server type name, in table order; the caller
// frees it with argv_free().
ARGV *xsasl_server_types(void);

#define xsasl_server_create(impl, args) (impl)->create((impl), (args))
#define xsasl_server_impl_done(impl) (impl)->done(impl)
#define xsasl_server_free(server) (server)->free(server)
#define xsasl_server_first(server, mech, init, reply)                                              \
    (server)->first((server), (mech), (init), (reply))
#define xsasl_server_next(server, resp, reply) (server)->next((server), (resp), (reply))
#define xsasl_server_get_mechanism_list(server) (server)->get_mechanism_list(server)
#define xsasl_server_get_username(server) (server)->get_username(server)

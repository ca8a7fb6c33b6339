// ingressd_sasl_glue.h - SMTP authentication in the server: the AUTH
// command and its exchange through the SASL server adaptor, the AUTH=
// parameter of MAIL, and who logged in.
#pragma once

#include "ingressd.h"

#include <strings.h>

extern char *var_ingressd_sasl_type;
extern char *var_ingressd_sasl_path;
extern char *var_ingressd_sasl_opts;
extern char *var_ingressd_sasl_realm;
extern char *var_ingressd_sasl_exceptions;
extern int var_broken_auth_clients;

// Once per process, when SASL is enabled: the adaptor of
// ingressd_sasl_type; failure is fatal.
void ingressd_sasl_initialize(void);

// The session's SASL server with the option words in value (name: their
// parameter). A server that cannot be made, or that offers no mechanism,
// leaves the session without AUTH after a warning: a back end that is
// down must not stop plain mail.
void ingressd_sasl_activate(INGRESSD_STATE *state, const char *name, const char *value);
void ingressd_sasl_deactivate(INGRESSD_STATE *state);

// No one logged in.
void ingressd_sasl_state_init(INGRESSD_STATE *state);

// The AUTH command: 0, or -1 after an error reply.
int ingressd_sasl_auth_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);

// Whether the client may see AUTH in the EHLO reply: 1 it is a SASL
// exception, 0 not, -1 the exception list could not be searched.
int ingressd_sasl_client_exception(INGRESSD_STATE *state);

// A login made elsewhere (XCLIENT LOGIN) and its end.
void ingressd_sasl_login(INGRESSD_STATE *state, const char *username, const char *method);
void ingressd_sasl_logout(INGRESSD_STATE *state);

// ok when the client logged in with a mechanism other than ANONYMOUS,
// else otherwise.
inline int permit_sasl_auth(INGRESSD_STATE *state, int ok, int otherwise) {
    return state->sasl_method && strcasecmp(state->sasl_method, "anonymous") != 0 ? ok : otherwise;
}

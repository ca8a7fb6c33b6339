// anvil_clnt.h - the client of the connection and rate counting service:
// the SMTP server reports each client's connections, messages,
// recipients and new TLS sessions and learns the counts kept for it.
//
// Every call names the caller's service and the SMTP client's address;
// the service keeps its counts per (service, address). A call fills its
// outputs only when it returns ANVIL_STATUS_OK.
#pragma once

#include "attr_clnt.h"

// The client: a request client under another name. The caller keeps it.
typedef ATTR_CLNT ANVIL_CLNT;

// Results of the requests.
#define ANVIL_STATUS_OK 0
#define ANVIL_STATUS_FAIL (-1) // the service failed or gave an incomplete reply

// Request names.
#define ANVIL_REQ_CONN "connect"
#define ANVIL_REQ_MAIL "message"
#define ANVIL_REQ_RCPT "recipient"
#define ANVIL_REQ_NTLS "newtls"
#define ANVIL_REQ_NTLS_STAT "newtls_status"
#define ANVIL_REQ_LOOKUP "lookup"
#define ANVIL_REQ_DISC "disconnect"

// Attribute names.
#define ANVIL_ATTR_IDENT "ident"
#define ANVIL_ATTR_COUNT "count"
#define ANVIL_ATTR_RATE "rate"
#define ANVIL_ATTR_MAIL "mail"
#define ANVIL_ATTR_RCPT "rcpt"
#define ANVIL_ATTR_NTLS "newtls"

// A client of "local:private/anvil" with the time limit ipc_timeout and
// no idle or lifetime limit; not connected yet. Free with
// anvil_clnt_free().
ANVIL_CLNT *anvil_clnt_create(void);
void anvil_clnt_free(ANVIL_CLNT *anvil_clnt);

// A new connection. OUT: the client's concurrent connection count and
// connection rate.
int anvil_clnt_connect(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *count,
                       int *rate);

// A new message, recipient, TLS session. OUT: the matching rate.
int anvil_clnt_mail(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *msgs);
int anvil_clnt_rcpt(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *rcpts);
int anvil_clnt_newtls(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *newtls);

// The new-TLS-session rate without counting a new session.
int anvil_clnt_newtls_stat(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr,
                           int *newtls);

// Every count kept for the client, without counting anything.
int anvil_clnt_lookup(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *count,
                      int *rate, int *msgs, int *rcpts, int *newtls);

// The end of a connection.
int anvil_clnt_disconnect(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr);

// ingressd_proxy.h - the before-queue content filter: a transaction that
// the server accepts is passed on as SMTP to the filter while the client
// waits, and the filter's verdict is the client's reply. With speed
// adjust the transaction is recorded first and replayed to the filter
// only after the client's final dot.
#pragma once

#include "vstream.h"
#include "vstring.h"

#include <sys/types.h>

struct INGRESSD_STATE;

// The reply a command expects.
#define INGRESSD_PROXY_WANT_NONE 0   // no reply
#define INGRESSD_PROXY_WANT_ANY '0'  // any reply
#define INGRESSD_PROXY_WANT_OK '2'   // a positive completion reply
#define INGRESSD_PROXY_WANT_MORE '3' // an intermediate reply

// ingressd_proxy_options words.
#define INGRESSD_PROXY_FLAG_SPEED_ADJUST (1 << 0)

struct INGRESSD_PROXY {
    VSTREAM *stream; // content goes here: the filter, or the speed-adjust log
    VSTRING *buffer; // the filter's last reply (lines joined by CR LF), or ours
    // Sends a command (a null format: read the greeting) and checks the
    // reply: 0, or -1 with the reply to send in buffer.
    int (*cmd)(INGRESSD_STATE *state, int want, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
    // Write content (REC_TYPE_NORM lines, REC_TYPE_CONT pieces): the type,
    // or REC_TYPE_ERROR with the reply to send in buffer.
    int (*rec_fprintf)(INGRESSD_STATE *state, int type, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
    int (*rec_put)(INGRESSD_STATE *state, int type, const char *data, ssize_t len);
    int flags;                // INGRESSD_PROXY_FLAG_*
    VSTREAM *service_stream;  // the connection to the filter, or null
    const char *service_name; // not owned
    int timeout;
    const char *ehlo_name; // not owned
    const char *mail_from; // the client's MAIL command line, not owned
};

// Whether this session passes its mail to a before-queue filter.
bool ingressd_proxy_wanted(const INGRESSD_STATE *state);
// Makes state->proxy, which must not exist. Without speed adjust it
// connects, sends EHLO, XFORWARD and MAIL and returns 0, or -1 with the
// reply to send in the proxy's buffer (the caller frees the proxy).
int ingressd_proxy_create(INGRESSD_STATE *state, int flags, const char *service, int timeout,
                          const char *ehlo_name, const char *mail_from);
// Closes the filter connection, if open; later commands of the transaction
// get the made-up 451 reply.
void ingressd_proxy_close(INGRESSD_STATE *state);
// Closes and frees state->proxy (null afterwards); the speed-adjust log
// is emptied for the next transaction.
void ingressd_proxy_free(INGRESSD_STATE *state);
// The option mask of ingressd_proxy_options; unknown words are fatal.
int ingressd_proxy_parse_opts(const char *param_name, const char *value);

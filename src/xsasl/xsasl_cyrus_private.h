// xsasl_cyrus_private.h - what the Cyrus client and server modules share
// inside the library.
#pragma once

#include "vstring.h"

#include <sasl/sasl.h>

// The library keeps every callback as int (*)(void) and calls it with its
// own type again; the detour through void (*)(void) says so to the
// compiler.
using xsasl_cyrus_proc_fn = int (*)(void);

template <typename Fn> xsasl_cyrus_proc_fn xsasl_cyrus_proc(Fn *fn) {
    return reinterpret_cast<xsasl_cyrus_proc_fn>(reinterpret_cast<void (*)(void)>(fn));
}

// The library's one process-wide callback list: the log callback.
const sasl_callback_t *xsasl_cyrus_log_callbacks(void);

// Replaces buf by the base64 form of len bytes of data (empty for none);
// what names the caller in the panic of an encoding failure.
void xsasl_cyrus_encode(const char *what, const char *data, unsigned len, VSTRING *buf);

// Replaces buf by the bytes that the base64 text in decodes to; the
// library's result code (SASL_OK on success).
int xsasl_cyrus_decode(const char *in, VSTRING *buf);

// Applies the security option words to conn: no security layer, the
// flags of the words (none for empty options). false after a warning: a
// word unknown ("bad per-session SASL security properties"), or the
// library's refusal, logged as refusal_prefix followed by its text.
bool xsasl_cyrus_set_security(sasl_conn_t *conn, const char *options, const char *refusal_prefix);

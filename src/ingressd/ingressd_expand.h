// ingressd_expand.h - reply-text macros ($client, $server_name, ...).
#pragma once

#include "ingressd.h"
#include "vstring.h"

// The reply macro lookup for mac_expand(); context is the session state.
// Null for a name that is not a reply macro (with a warning).
const char *ingressd_expand_lookup(const char *name, int mode, void *context);

// Expands template into result with the reply macros, keeping only the
// filter's characters in looked-up values; the mac_expand() status.
int ingressd_expand(INGRESSD_STATE *state, VSTRING *result, const char *template_text, int flags);

// The characters that looked-up values may keep: ingressd_expansion_filter
// with its backslash escapes converted by ingressd_expand_init(), or as
// written before that.
void ingressd_expand_init(void);
const char *ingressd_expand_filter(void);

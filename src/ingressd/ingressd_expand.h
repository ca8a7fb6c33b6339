// ingressd_expand.h - reply-text macros ($client, $server_name, ...).
#pragma once

#include "ingressd.h"

// The reply macro lookup for mac_expand(); context is the session state.
// Null for a name that is not a reply macro (with a warning).
const char *ingressd_expand_lookup(const char *name, int mode, void *context);

// The characters that looked-up values may keep (ingressd_expansion_filter
// with its backslash escapes converted); set by ingressd_expand_init().
extern const char *ingressd_expand_filter;
void ingressd_expand_init(void);

// ingressd_milter.h - the session's mail filters: the filter list of the
// process, the macros filters ask for, and the translation of a filter's
// verdict into what the session does.
#pragma once

#include "ingressd.h"

struct MILTERS;

// The filter list built by ingressd_milter_init(), or null when the
// server uses no filters.
extern MILTERS *ingressd_milters;

// Builds the list from ingressd_milters and the filter parameters unless
// receive_override_options switches filters off; true when a list exists.
bool ingressd_milter_init(void);

// Filters are configured and the session is not stand-alone.
bool ingressd_milter_configured(const INGRESSD_STATE *state);

// Configured, and the transaction is not marked for discarding.
bool ingressd_milter_active(const INGRESSD_STATE *state);

// The filter macro lookup: the value of name ("i" or "{i}"), or null.
// Built texts live in the state's expand_buf until the next lookup.
const char *ingressd_milter_eval(const char *name, void *context);

// What the session does with a filter's reply: the reply to send ("4xx",
// "5xx", or a 421 that hangs up), or null when nothing is sent (a discard
// or hold mark). Logs the verdict.
const char *check_milter_reply(INGRESSD_STATE *state, const char *reply);

// The texts of argv[0] .. argv[argc - 1], null-terminated, in the state's
// reusable filter argument array.
const char **milter_argv(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);

// Frees the filter argument array.
void milter_argv_free(INGRESSD_STATE *state);

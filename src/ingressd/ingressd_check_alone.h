// ingressd_check_alone.h - a session record for the engine on its own.
#pragma once

#include "ingressd.h"

// A session in the middle of RCPT from the client namaddr, with the
// sender a@example.test and the table codes' defaults.
void ingressd_check_alone_state(INGRESSD_STATE *state, char *namaddr);
// Frees what the state and the table actions allocated.
void ingressd_check_alone_free(INGRESSD_STATE *state);

// ingressd_check_alone - what the restriction engine takes from the rest
// of the server, for programs that link the engine on its own (its unit
// test and fuzz target): no client matches a host list, no session is
// stand-alone, and the server's settings have their defaults.
#include "ingressd_check_alone.h"

#include "ingressd_check_int.h"
#include "ingressd_params.h"
#include "mymalloc.h"

#include <initializer_list>
#include <sys/socket.h>

int var_ingressd_delay_reject = 1;
char *var_ingressd_proxy_filt = const_cast<char *>("");
int var_queue_minfree;
int var_ingressd_sasl_enable;
char *var_stress = const_cast<char *>("");
char *var_ingressd_exp_filter;
char *var_ingressd_milters = const_cast<char *>("");

int ingressd_match_client(INGRESSD_STATE *, MATCH_LIST *) {
    return 0;
}

bool ingressd_stand_alone(const INGRESSD_STATE *) {
    return false;
}

void ingressd_check_alone_state(INGRESSD_STATE *state, char *namaddr) {
    *state = INGRESSD_STATE{};
    var_access_map_code = 554;
    var_access_map_defer_code = 450;
    state->namaddr = namaddr;
    // The identity that the host checks read; namaddr names the same client.
    state->name = const_cast<char *>("client.example");
    state->reverse_name = state->name;
    state->addr = const_cast<char *>("192.0.2.7");
    state->rfc_addr = state->addr;
    state->port = const_cast<char *>("25");
    state->addr_family = AF_INET;
    state->where = "RCPT";
    state->sender = "a@example.test";
    for (INGRESSD_DEFER *defer : {&state->defer_if_reject, &state->defer_if_permit}) {
        defer->reason = vstring_alloc(10);
        defer->dsn = vstring_alloc(10);
    }
}

void ingressd_check_alone_free(INGRESSD_STATE *state) {
    for (INGRESSD_DEFER *defer : {&state->defer_if_reject, &state->defer_if_permit}) {
        vstring_free(defer->reason);
        vstring_free(defer->dsn);
    }
    for (char *saved : {state->saved_filter, state->saved_redirect})
        if (saved)
            myfree(saved);
    if (state->prepend)
        argv_free(state->prepend);
}

// ingressd_check_alone - what the restriction engine takes from the rest
// of the server, for programs that link the engine on its own (its unit
// test and fuzz target): no client matches a host list, no session is
// stand-alone, and the server's settings have their defaults.
#include "ingressd.h"
#include "ingressd_params.h"

int var_ingressd_delay_reject = 1;
char *var_ingressd_proxy_filt = const_cast<char *>("");
long var_queue_minfree;

int ingressd_match_client(INGRESSD_STATE *, MATCH_LIST *) {
    return 0;
}

bool ingressd_stand_alone(const INGRESSD_STATE *) {
    return false;
}

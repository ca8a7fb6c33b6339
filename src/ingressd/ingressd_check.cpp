// ingressd_check - access restriction engine. Every stage permits for now;
// the restriction lists come with the engine itself.
#include "ingressd_check.h"

void ingressd_check_init(void) {}

char *ingressd_check_client(INGRESSD_STATE *) {
    return nullptr;
}

char *ingressd_check_helo(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_mail(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_rcpt(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_etrn(INGRESSD_STATE *, char *) {
    return nullptr;
}

int ingressd_check_addr(INGRESSD_STATE *, const char *) {
    return 0;
}

void ingressd_check_rewrite(INGRESSD_STATE *state) {
    state->rewrite_context = "remote";
}

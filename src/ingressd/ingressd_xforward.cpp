// ingressd_xforward - the client attributes forwarded by a trusted sending
// server: their life cycle within a transaction.
#include "ingressd.h"
#include "mymalloc.h"

namespace {

constexpr char *INGRESSD_XFORWARD_ATTR::*string_fields[] = {
    &INGRESSD_XFORWARD_ATTR::name,      &INGRESSD_XFORWARD_ATTR::addr,
    &INGRESSD_XFORWARD_ATTR::port,      &INGRESSD_XFORWARD_ATTR::namaddr,
    &INGRESSD_XFORWARD_ATTR::rfc_addr,  &INGRESSD_XFORWARD_ATTR::protocol,
    &INGRESSD_XFORWARD_ATTR::helo_name, &INGRESSD_XFORWARD_ATTR::ident,
    &INGRESSD_XFORWARD_ATTR::domain,
};

} // namespace

void ingressd_xforward_init(INGRESSD_STATE *state) {
    state->xforward = INGRESSD_XFORWARD_ATTR{};
}

void ingressd_xforward_reset(INGRESSD_STATE *state) {
    for (char *INGRESSD_XFORWARD_ATTR::*field : string_fields)
        if (state->xforward.*field)
            myfree(state->xforward.*field);
    ingressd_xforward_init(state);
}

// ingressd_xforward - the client attributes forwarded by a trusted sending
// server: their life cycle within a transaction.
#include "ingressd.h"
#include "msg.h"
#include "mymalloc.h"

#include <initializer_list>

namespace {

// Keeps the forwarded client attributes in state->xforward, a record that owns its strings. Init
// only empties the record and frees nothing, so a record in use must go through reset, which walks
// this table first. A string member left out of the table would leak at each reset. Preset expects
// a record that init or reset has just emptied.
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

void ingressd_xforward_preset(INGRESSD_STATE *state) {
    INGRESSD_XFORWARD_ATTR *xp = &state->xforward;

    // A second preset would overwrite live pointers and lose their memory.
    if (xp->flags != 0)
        msg_panic("ingressd_xforward_preset: bad flags: 0x%x", xp->flags);
    xp->flags = INGRESSD_XFORWARD_FLAG_INIT;
    // The other three strings, helo_name, ident and domain, stay null until they are forwarded.
    for (char **field :
         {&xp->name, &xp->addr, &xp->port, &xp->namaddr, &xp->rfc_addr, &xp->protocol})
        *field = mystrdup("unknown");
}

// forward.cpp - forwarding of addresses that are not delivered here:
// new messages through the cleanup service are not written yet, so
// forwarding defers.
#include "local.h"
#include "msg.h"

namespace {
int forward_active;
}

int deliver_indirect(LOCAL_STATE state) {
    DELIVER_ATTR &attr = state.msg_attr;
    if (been_here(state.dup_filter, "indirect %s", attr.rcpt.address))
        return 0;
    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return local_sent(&state, "2.0.0", "forwards to %s", attr.rcpt.address);
    dsb_simple(attr.why, "4.3.0", "unable to forward message");
    return local_defer(&state);
}

void forward_init(void) {
    if (forward_active)
        msg_panic("forward_init: missing forward_finish call");
    forward_active = 1;
}

int forward_finish(DELIVER_REQUEST *, DELIVER_ATTR, int) {
    if (!forward_active)
        msg_panic("forward_finish: missing forward_init call");
    forward_active = 0;
    return 0;
}

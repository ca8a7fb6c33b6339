// screend_starttls.cpp - STARTTLS in the screening dialogue. TLS is not
// done here: the TLS proxy service takes over the client connection, and
// the dialogue then talks to the client through the proxy. Every failure
// leaves the client in the plain-text dialogue with one 454 reply.
#include "attr.h"
#include "ehlo_mask.h"
#include "events.h"
#include "iostuff.h"
#include "mail_proto.h"
#include "msg.h"
#include "screend.h"
#include "vstream.h"
#include "vstring.h"

#include <cstring>

namespace {

constexpr int GVS_STARTTLS_TIMEOUT = 10;
const char GVS_TLS_UNAVAILABLE[] = "454 4.7.0 TLS not available due to local problem\r\n";

// The request's attributes.
constexpr const char *GVS_ATTR_REMOTE_ENDPOINT = "remote_endpoint";
constexpr const char *GVS_ATTR_FLAGS = "flags";
constexpr const char *GVS_ATTR_TIMEOUT = "timeout";
constexpr const char *GVS_ATTR_SERVER_ID = "server_id";
constexpr int GVS_PROXY_FLAG_SERVER_ROLE = 1;
constexpr const char *GVS_PROXY_SERVER_ID = "ingressd";

// One hand-off in progress.
struct GVS_STARTTLS {
    VSTREAM *cryptrelay_stream;
    EVENT_NOTIFY_FN resume_event;
    GVS_STATE *smtp_state;
};

void gvs_starttls_finish(int event, void *context);

// The 454 now and the dialogue again at the next turn of the loop.
void gvs_starttls_abort(GVS_STATE *state, EVENT_NOTIFY_FN resume_event) {
    (void)gvs_send_reply(state, GVS_TLS_UNAVAILABLE);
    event_request_timer(resume_event, state, 0);
}

void gvs_starttls_open(GVS_STATE *state, EVENT_NOTIFY_FN resume_event) {
    VSTREAM *proxy = mail_connect(MAIL_CLASS_PRIVATE, var_cryptrelay_service, NON_BLOCKING);
    if (proxy == nullptr) {
        msg_warn("connect to %s service: %m", var_cryptrelay_service);
        gvs_starttls_abort(state, resume_event);
        return;
    }
    VSTRING *endpoint = vstring_alloc(100);
    vstring_sprintf(endpoint, "[%s]:%s", state->smtp_client_addr, state->smtp_client_port);
    int status = attr_print0(proxy, ATTR_FLAG_NONE,
                             SEND_ATTR_STR(GVS_ATTR_REMOTE_ENDPOINT, vstring_str(endpoint)),
                             SEND_ATTR_INT(GVS_ATTR_FLAGS, GVS_PROXY_FLAG_SERVER_ROLE),
                             SEND_ATTR_INT(GVS_ATTR_TIMEOUT, gvs_cmd_time_normal),
                             SEND_ATTR_STR(GVS_ATTR_SERVER_ID, GVS_PROXY_SERVER_ID), ATTR_TYPE_END);
    vstring_free(endpoint);
    if (status != 0 || vstream_fflush(proxy) != 0) {
        msg_warn("error sending request to %s service: %m", var_cryptrelay_service);
        (void)vstream_fclose(proxy);
        gvs_starttls_abort(state, resume_event);
        return;
    }
    GVS_STARTTLS *tls = new GVS_STARTTLS{proxy, resume_event, state};
    event_enable_read(vstream_fileno(proxy), gvs_starttls_finish, tls);
    event_request_timer(gvs_starttls_finish, tls, GVS_STARTTLS_TIMEOUT);
}

// The proxy's yes, and the client descriptor handed to it.
bool gvs_starttls_accepted(int event, GVS_STARTTLS *tls) {
    if (event != EVENT_READ)
        return false;
    int status = 0;
    if (attr_scan0(tls->cryptrelay_stream, ATTR_FLAG_STRICT, RECV_ATTR_INT("status", &status),
                   ATTR_TYPE_END) != 1 ||
        status == 0)
        return false;
    // A failed passing ends this hand-off only.
    return gvs_pass_fd(vstream_fileno(tls->cryptrelay_stream),
                       vstream_fileno(tls->smtp_state->smtp_client_stream)) == 0;
}

void gvs_starttls_finish(int event, void *context) {
    GVS_STARTTLS *tls = static_cast<GVS_STARTTLS *>(context);
    GVS_STATE *state = tls->smtp_state;
    if (event != EVENT_TIMEOUT)
        event_cancel_timer(gvs_starttls_finish, tls);
    event_disable_readwrite(vstream_fileno(tls->cryptrelay_stream));
    if (gvs_starttls_accepted(event, tls)) {
        // The reply still goes out in the clear; whatever the client sent
        // behind STARTTLS is not taken.
        (void)gvs_send_reply(state, "220 2.0.0 Ready to start TLS\r\n");
        gvs_ingressd_forget_buffers(state);
        (void)vstream_fpurge(state->smtp_client_stream, VSTREAM_PURGE_BOTH);
        // Descriptors move only between streams buffered alike.
        vstream_control(tls->cryptrelay_stream, CA_VSTREAM_CTL_DOUBLE, CA_VSTREAM_CTL_END);
        vstream_control(state->smtp_client_stream, CA_VSTREAM_CTL_DOUBLE,
                        CA_VSTREAM_CTL_SWAP_FD(tls->cryptrelay_stream), CA_VSTREAM_CTL_END);
        (void)non_blocking(vstream_fileno(state->smtp_client_stream), NON_BLOCKING);
        state->flags |= GVS_FLAG_USING_TLS;
    } else {
        (void)gvs_send_reply(state, GVS_TLS_UNAVAILABLE);
    }
    // After a swap this closes the plain client connection, which the
    // proxy now holds.
    (void)vstream_fclose(tls->cryptrelay_stream);
    tls->resume_event(event, state);
    delete tls;
}

void gvs_starttls_resume(int, void *context) {
    GVS_STATE *state = static_cast<GVS_STATE *>(context);
    // Over TLS the client starts again with EHLO.
    if (state->flags & GVS_FLAG_USING_TLS)
        gvs_ingressd_forget_session(state);
    gvs_ingressd_watch(state);
}

} // namespace

int gvs_starttls_cmd(GVS_STATE *state, char *args) {
    if (args != nullptr && *args)
        return gvs_send_reply(state, "501 5.5.4 Syntax: STARTTLS\r\n");
    if (state->flags & GVS_FLAG_USING_TLS)
        return gvs_send_reply(state, "554 5.5.1 Error: TLS already active\r\n");
    if (!var_gvs_use_tls || (state->ehlo_discard_mask & EHLO_MASK_STARTTLS))
        return gvs_send_reply(state, "502 5.5.1 Error: command not implemented\r\n");
    gvs_ingressd_stop(state);
    gvs_starttls_open(state, gvs_starttls_resume);
    return GVS_CMD_SUSPENDED;
}

// screend_early.cpp - the tests before the greeting: a client that talks
// before it is greeted, and the client's block-list score.
#include "escape.h"
#include "events.h"
#include "msg.h"
#include "screend.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

constexpr int GVS_PEEK_BYTES = 1023;
#define GVS_DNSBL_REPLY_FORMAT "%s 5.7.1 Service unavailable; client [%s] blocked using %s\r\n"

VSTRING *gvs_teaser; // null: the pregreet test is disabled
VSTRING *gvs_escaped;

int gvs_greet_wait(void) {
    return gvs_stress ? gvs_greet_wait_stress : gvs_greet_wait_normal;
}

// Every before-greeting test that is to be done is done.
bool gvs_early_all_done(int flags) {
    return (!(flags & GVS_FLAG_PREGR_TODO) || (flags & GVS_FLAG_PREGR_DONE)) &&
           (!(flags & GVS_FLAG_DNSBL_TODO) || (flags & GVS_FLAG_DNSBL_DONE));
}

void gvs_early_event(int event, void *context);

void gvs_early_release_score(GVS_STATE *state) {
    if (state->flags & GVS_FLAG_DNSBL_TODO) {
        const char *unused;
        (void)gvs_dnsbl_retrieve(state->smtp_client_addr, &unused, state->dnsbl_index);
        state->dnsbl_index = -1;
    }
}

void gvs_early_stop_watching(GVS_STATE *state) {
    if (state->flags & GVS_FLAG_PREGR_TODO)
        event_disable_readwrite(vstream_fileno(state->smtp_client_stream));
    event_cancel_timer(gvs_early_event, state);
}

// Returns false when the action concluded the session.
bool gvs_early_pregreet(GVS_STATE *state) {
    char buf[GVS_PEEK_BYTES];
    ssize_t got = recv(vstream_fileno(state->smtp_client_stream), buf, sizeof(buf), MSG_PEEK);
    if (got <= 0) {
        gvs_early_release_score(state);
        gvs_hangup_event(state);
        return false;
    }
    VSTRING *delta = vstring_alloc(20);
    escape(gvs_escaped, buf, got);
    msg_info("PREGREET %d after %s from [%s]:%s: %.100s", static_cast<int>(got),
             gvs_format_delta_time(delta, state->start_time, nullptr), state->smtp_client_addr,
             state->smtp_client_port, vstring_str(gvs_escaped));
    vstring_free(delta);
    state->flags |= GVS_FLAG_PREGR_FAIL;
    switch (gvs_greet_action) {
    case GVS_ACT_DROP:
        if (msg_verbose)
            msg_info("DROP [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
        gvs_early_release_score(state);
        state->flags |= GVS_FLAG_NOFORWARD;
        state->final_reply = "521 5.5.1 Protocol error\r\n";
        gvs_conclude(state);
        return false;
    case GVS_ACT_ENFORCE:
        if (msg_verbose)
            msg_info("ENFORCE [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
        state->flags |= GVS_FLAG_NOFORWARD;
        state->rcpt_reply = "550 5.5.1 Protocol error\r\n";
        break;
    case GVS_ACT_IGNORE:
        break;
    default:
        msg_panic("%s: unknown pregreet action value %d", "gvs_early_event", gvs_greet_action);
    }
    state->flags |= GVS_FLAG_PREGR_DONE;
    return true;
}

// The phase's verdict; false when the block-list action concluded.
bool gvs_early_verdict(GVS_STATE *state) {
    if ((state->flags & GVS_FLAG_PREGR_TODO) && !(state->flags & GVS_FLAG_PREGR_FAIL)) {
        state->pregr_stamp = event_time() + var_gvs_greet_ttl;
        state->flags |= GVS_FLAG_PREGR_PASS;
        if (msg_verbose)
            msg_info("PASS %s [%s]:%s", "pregreet test", state->smtp_client_addr,
                     state->smtp_client_port);
    }
    if ((state->flags & GVS_FLAG_PREGR_FAIL) && gvs_greet_action == GVS_ACT_IGNORE)
        state->flags &= ~GVS_FLAG_PREGR_FAIL;
    if (!(state->flags & GVS_FLAG_DNSBL_TODO))
        return true;

    const char *dnsbl_name = nullptr;
    int score = gvs_dnsbl_retrieve(state->smtp_client_addr, &dnsbl_name, state->dnsbl_index);
    state->dnsbl_index = -1;
    if (score < var_gvs_dnsbl_thresh) {
        state->dnsbl_stamp = event_time() + var_gvs_dnsbl_ttl;
        state->flags |= GVS_FLAG_DNSBL_PASS;
        if (msg_verbose)
            msg_info("PASS %s [%s]:%s", "dnsbl test", state->smtp_client_addr,
                     state->smtp_client_port);
        return true;
    }
    msg_info("DNSBL rank %d for [%s]:%s", score, state->smtp_client_addr, state->smtp_client_port);
    state->flags |= GVS_FLAG_DNSBL_FAIL;
    // At a threshold of 0 or below a client that no list names fails too.
    const char *name = dnsbl_name ? dnsbl_name : "local policy";
    state->dnsbl_reply = vstring_alloc(100);
    switch (gvs_dnsbl_action) {
    case GVS_ACT_DROP:
        vstring_sprintf(state->dnsbl_reply, GVS_DNSBL_REPLY_FORMAT, "521", state->smtp_client_addr,
                        name);
        state->flags |= GVS_FLAG_NOFORWARD;
        state->final_reply = vstring_str(state->dnsbl_reply);
        gvs_conclude(state);
        return false;
    case GVS_ACT_ENFORCE:
        vstring_sprintf(state->dnsbl_reply, GVS_DNSBL_REPLY_FORMAT, "550", state->smtp_client_addr,
                        name);
        state->flags |= GVS_FLAG_NOFORWARD;
        state->rcpt_reply = vstring_str(state->dnsbl_reply);
        return true;
    case GVS_ACT_IGNORE:
        state->flags &= ~GVS_FLAG_DNSBL_FAIL;
        return true;
    default:
        msg_panic("%s: unknown dnsbl action value %d", "gvs_early_event", gvs_dnsbl_action);
    }
}

void gvs_early_event(int event, void *context) {
    GVS_STATE *state = static_cast<GVS_STATE *>(context);
    gvs_early_stop_watching(state);

    if (event == EVENT_READ) {
        if (!gvs_early_pregreet(state))
            return;
        int elapsed;
        VSTRING *delta = vstring_alloc(20);
        (void)gvs_format_delta_time(delta, state->start_time, &elapsed);
        vstring_free(delta);
        int rest = gvs_greet_wait() - elapsed;
        // Not watched any more in this phase: the data stays for later.
        event_request_timer(gvs_early_event, state,
                            rest <= 0 || gvs_early_all_done(state->flags) ? 0 : rest);
        return;
    }
    if (!gvs_early_verdict(state))
        return;
    if (state->flags & GVS_FLAG_NEED_SMTP)
        gvs_ingressd_tests(state);
    else
        gvs_conclude(state);
}

void gvs_early_dnsbl_event(int, void *context) {
    GVS_STATE *state = static_cast<GVS_STATE *>(context);
    state->flags |= GVS_FLAG_DNSBL_DONE;
    if (gvs_early_all_done(state->flags)) {
        event_cancel_timer(gvs_early_event, state);
        event_request_timer(gvs_early_event, state, 0);
    }
}

} // namespace

void gvs_early_init(void) {
    if (*var_gvs_greet_banner) {
        gvs_teaser = vstring_alloc(100);
        vstring_sprintf(gvs_teaser, "220-%s\r\n", var_gvs_greet_banner);
    }
    gvs_escaped = vstring_alloc(100);
}

void gvs_early_tests(GVS_STATE *state) {
    state->test_name = "tests before SMTP handshake";
    gettimeofday(&state->start_time, nullptr);
    if ((state->flags & GVS_FLAG_PREGR_TODO) && gvs_teaser != nullptr &&
        gvs_send_reply(state, vstring_str(gvs_teaser)) != 0) {
        gvs_hangup_event(state);
        return;
    }
    if (state->flags & GVS_FLAG_DNSBL_TODO)
        state->dnsbl_index =
            gvs_dnsbl_request(state->smtp_client_addr, gvs_early_dnsbl_event, state);
    else
        state->dnsbl_index = -1;
    if (state->flags & GVS_FLAG_PREGR_TODO)
        event_enable_read(vstream_fileno(state->smtp_client_stream), gvs_early_event, state);
    event_request_timer(gvs_early_event, state, gvs_greet_wait());
}

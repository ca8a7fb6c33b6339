// screend_state.cpp - session records, the per-address and queue counts,
// stress mode, and replies to the client.
#include "events.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "screend.h"
#include "smtp_reply_footer.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>

// Keeps one record per client connection together with counts shared by the whole process:
// sessions per address, and the two queue lengths. gvs_init_state_tables must run first, since it
// sets the stress thresholds and creates the address map. gvs_new_session_state raises the counts
// and gvs_free_session_state lowers them, and each may switch stress mode as the check queue
// crosses a threshold. Replies gather in the session's send buffer, where they are softened, given
// a footer and written as far as the client accepts.
int gvs_stress;
int gvs_check_queue_length;
int gvs_post_queue_length;

namespace {

// Two thresholds rather than one, so that a queue hovering around a single length doesn't flip
// stress mode back and forth.
int gvs_lowat;
int gvs_hiwat;
std::unordered_map<std::string, int> *gvs_client_counts;

// The footer's macros.
const char *gvs_footer_lookup(const char *name, int, void *context) {
    // The context is the session that gvs_send_reply passes to smtp_reply_footer.
    auto *state = static_cast<GVS_STATE *>(context);

    if (strcmp(name, "server_name") == 0)
        return var_myhostname;
    if (strcmp(name, "client_address") == 0)
        return state->smtp_client_addr;
    if (strcmp(name, "client_port") == 0)
        return state->smtp_client_port;
    if (strcmp(name, "localtime") == 0)
        return smtp_reply_localtime();
    msg_warn("unknown macro name \"%s\" in expansion request", name);
    return nullptr;
}

} // namespace

char *gvs_footer_filter;

// With a limit of 100, stress mode starts at 90 connections and ends at 70. A limit of 1 truncates
// the low mark to 0 and panics.
void gvs_init_state_tables(void) {
    gvs_lowat = static_cast<int>(0.7 * var_gvs_pre_queue_limit);
    if (gvs_lowat == 0)
        msg_panic("compiler error: 0.7 * %d = %d", var_gvs_pre_queue_limit, gvs_lowat);
    gvs_hiwat = static_cast<int>(0.9 * var_gvs_pre_queue_limit);
    if (gvs_hiwat == 0)
        msg_panic("compiler error: 0.9 * %d = %d", var_gvs_pre_queue_limit, gvs_hiwat);
    gvs_client_counts = new std::unordered_map<std::string, int>;
}

// The address and port are copied, but the stream pointer is kept as it is.
GVS_STATE *gvs_new_session_state(VSTREAM *stream, const char *addr, const char *port) {
    GVS_STATE *state = new GVS_STATE{};
    state->smtp_client_stream = stream;
    // Zero is a valid descriptor, and gvs_free_session_state closes anything from zero up.
    state->smtp_server_fd = -1;
    state->smtp_client_addr = mystrdup(addr);
    state->smtp_client_port = mystrdup(port);
    // Both replies point at literals and are not released with the session.
    state->final_reply = "421 4.3.2 Service currently unavailable\r\n";
    state->rcpt_reply = "450 4.3.2 Service currently unavailable\r\n";
    state->send_buf = vstring_alloc(100);
    state->dnsbl_reply = nullptr;
    state->dnsbl_index = -1;
    state->test_name = "TEST NAME HERE";
    state->protocol = "SMTP";
    gettimeofday(&state->start_time, nullptr);

    if (++gvs_check_queue_length >= gvs_hiwat && !gvs_stress) {
        msg_info("entering STRESS mode with %d connections", gvs_check_queue_length);
        gvs_stress = 1;
    }
    // A new address starts at zero in the map, so its first session gets 1 and a third
    // simultaneous one gets 3.
    state->client_concurrency = ++(*gvs_client_counts)[addr];
    return state;
}

// The stream and the server descriptor show which queues the session still counts in. Code that
// clears either one beforehand has to lower the matching count itself.
void gvs_free_session_state(GVS_STATE *state) {
    auto it = gvs_client_counts->find(state->smtp_client_addr);
    if (it == gvs_client_counts->end())
        msg_panic("%s: unknown client address: %s", "gvs_free_session_state",
                  state->smtp_client_addr);
    // Dropping the entry at zero keeps the map limited to addresses with live sessions.
    if (--it->second == 0)
        gvs_client_counts->erase(it);

    if (state->smtp_client_stream != nullptr) {
        event_server_disconnect(state->smtp_client_stream);
        gvs_check_queue_length--;
    }
    if (state->smtp_server_fd >= 0) {
        (void)close(state->smtp_server_fd);
        gvs_post_queue_length--;
    }
    if (gvs_check_queue_length < 0 || gvs_post_queue_length < 0)
        msg_panic("bad queue length: check_queue=%d, post_queue=%d", gvs_check_queue_length,
                  gvs_post_queue_length);
    if (gvs_stress && gvs_check_queue_length <= gvs_lowat) {
        msg_info("leaving STRESS mode with %d connections", gvs_check_queue_length);
        gvs_stress = 0;
    }
    myfree(state->smtp_client_addr);
    myfree(state->smtp_client_port);
    vstring_free(state->send_buf);
    if (state->dnsbl_reply)
        vstring_free(state->dnsbl_reply);
    if (state->cmd_buffer)
        vstring_free(state->cmd_buffer);
    if (state->read_buf)
        vstring_free(state->read_buf);
    if (state->helo_name)
        myfree(state->helo_name);
    if (state->sender)
        myfree(state->sender);
    delete state;
}

const char *gvs_format_delta_time(VSTRING *buf, struct timeval start, int *elapsed) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative: from 10.9 to 12.1 gives 2 - 0.8 = 1.2, printed as
    // "1.2" with 1 in elapsed.
    double delta = (now.tv_sec - start.tv_sec) + (now.tv_usec - start.tv_usec) / 1e6;
    // The wall clock can be set back during a session.
    if (delta < 0)
        delta = 0;
    if (elapsed)
        *elapsed = static_cast<int>(delta);
    // Two significant digits, no finer than the delay logging resolution.
    int decimals = delta >= 10 ? 0 : delta >= 1 ? 1 : delta >= 0.1 ? 2 : 3;
    vstring_sprintf(buf, "%.*f", decimals, delta);
    return vstring_str(buf);
}

// Works in place without changing the length: "550 5.7.1" becomes "450 4.7.1".
void gvs_soften_reply(char *reply) {
    if (!var_soft_bounce)
        return;
    size_t len = strlen(reply);
    if (len > 0 && reply[0] == '5')
        reply[0] = '4';
    if (len > 4 && reply[4] == '5')
        reply[4] = '4';
}

// Returns 0 even when part or all of the reply is still waiting, and -1 when the write fails for a
// reason other than EAGAIN.
int gvs_send_reply(GVS_STATE *state, const char *reply) {
    if (msg_verbose)
        msg_info("> [%s]:%s: %.*s", state->smtp_client_addr, state->smtp_client_port,
                 static_cast<int>(strcspn(reply, "\r\n")), reply);
    ssize_t start = VSTRING_LEN(state->send_buf);
    vstring_strcat(state->send_buf, reply);
    // Starts past any unsent older text, and takes the buffer address only after the append, which
    // may have moved it.
    gvs_soften_reply(vstring_str(state->send_buf) + start);
    if (*var_gvs_rej_footer && (*reply == '4' || *reply == '5'))
        (void)smtp_reply_footer(state->send_buf, start, var_gvs_rej_footer, gvs_footer_filter,
                                gvs_footer_lookup, state);

    // Write what the client takes now; keep the rest for the next reply.
    int fd = vstream_fileno(state->smtp_client_stream);
    ssize_t left = VSTRING_LEN(state->send_buf);
    ssize_t done = write(fd, vstring_str(state->send_buf), static_cast<size_t>(left));
    if (done < 0) {
        if (errno == EAGAIN)
            return 0;
        // A client that has gone away is routine and not logged.
        if (errno != EPIPE && errno != ECONNRESET)
            msg_warn("write [%s]:%s: %m", state->smtp_client_addr, state->smtp_client_port);
        return -1;
    }
    // The copy is needed because the remainder lies inside the buffer being overwritten. If 25 of
    // 40 bytes went out, the last 15 move to the front.
    std::string rest(vstring_str(state->send_buf) + done, static_cast<size_t>(left - done));
    vstring_strcpy(state->send_buf, rest.c_str());
    return 0;
}

void gvs_hangup_event(GVS_STATE *state) {
    VSTRING *buf = vstring_alloc(20);
    // The flags are set before gvs_conclude so that it sees them.
    state->flags |= GVS_FLAG_HANGUP | GVS_FLAG_NOFORWARD;
    msg_info("HANGUP after %s from [%s]:%s in %s",
             gvs_format_delta_time(buf, state->start_time, nullptr), state->smtp_client_addr,
             state->smtp_client_port, state->test_name);
    vstring_free(buf);
    gvs_conclude(state);
}

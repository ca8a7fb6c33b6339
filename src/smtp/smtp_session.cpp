// smtp_session - one connection to one server, and the end of a session:
// a good session is parked in the connection cache, any other closed.
#include "debug_peer.h"
#include "msg.h"
#include "mymalloc.h"
#include "smtp.h"
#include "smtp_reuse.h"
#include "smtp_sasl.h"
#include "stringops.h"

#include <ctime>

namespace {

void forget_logical_destination(SMTP_STATE *state) {
    myfree_and_null(&state->nexthop_domain);
}

// A null stream counts as unsound, as does one with a past error, end of file or timeout. Parking
// such a connection would hand the trouble to a later delivery.
bool stream_is_sound(VSTREAM *stream) {
    return stream != nullptr && !vstream_ferror(stream) && !vstream_feof(stream) &&
           !vstream_ftimeout(stream);
}

// Parks the session or frees it. Only a session that failed at site
// level leaves the logical destination for a later good session.
void end_session(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    // Both kinds are closed at once and never parked. They differ in one point: a dead session
    // also drops the logical destination, while a negative expire_time alone keeps it.
    if (session->dead || session->expire_time < 0) {
        if (session->dead)
            forget_logical_destination(state);
        smtp_session_free(session);
        state->session = nullptr;
        return;
    }
    if (session->expire_time > 0 && session->expire_time < time(nullptr))
        (void)smtp_quit(state);
    // An expire_time of 0 means that the session was not opened for storing, so it is closed. The
    // stream is tested after the QUIT above, so one that broke there is not parked.
    if (session->expire_time > 0 && stream_is_sound(session->stream) &&
        smtp_conn_cache != nullptr) {
        smtp_save_session(state);
    } else {
        smtp_session_free(session);
        state->session = nullptr;
    }
    forget_logical_destination(state);
}

} // namespace

SMTP_SESSION *smtp_session_alloc(VSTREAM *stream, const char *dest, const char *host,
                                 const char *addr, unsigned port, time_t start, int flags) {
    // mymalloc returns raw memory. The assignment sets every field, which smtp_session_free needs
    // to tell an unset helo or stream from a real one.
    auto *session = static_cast<SMTP_SESSION *>(mymalloc(sizeof(SMTP_SESSION)));
    *session = SMTP_SESSION{};
    session->stream = stream;
    session->dest = mystrdup(dest);
    session->host = mystrdup(host);
    session->addr = mystrdup(addr);
    session->namaddr = concatenate(host, "[", addr, "]", (char *)nullptr);
    session->port = port;
    VSTRING *buf = vstring_alloc(100);
    if (port != 0)
        vstring_sprintf(buf, "%s:%u", session->namaddr, port);
    else
        vstring_strcpy(buf, session->namaddr);
    session->namaddrport = vstring_export(buf);
    session->buffer = vstring_alloc(100);
    session->scratch = vstring_alloc(100);
    session->scratch2 = vstring_alloc(100);
    // The lifetime counts from start, not from the last use, so reuse does not extend it.
    session->expire_time = (flags & SMTP_MISC_FLAG_CONN_STORE) ? start + var_smtp_reuse_time : 0;
    smtp_sasl_connect(session);
    debug_peer_check(host, addr);
    return session;
}

void smtp_session_free(SMTP_SESSION *session) {
    if (session->stream)
        vstream_fclose(session->stream);
    myfree(session->dest);
    myfree(session->host);
    myfree(session->addr);
    myfree(session->namaddr);
    myfree(session->namaddrport);
    if (session->helo)
        myfree(session->helo);
    vstring_free(session->buffer);
    vstring_free(session->scratch);
    vstring_free(session->scratch2);
    smtp_chat_reset(session);
    smtp_sasl_cleanup(session);
    // Undoes the debug_peer_check of smtp_session_alloc, so the two calls come in pairs.
    debug_peer_restore();
    myfree(session);
}

void smtp_cleanup_session(SMTP_STATE *state) {
    if (state->session != nullptr) {
        // Must come before end_session, which may free the session.
        smtp_chat_notify_if_due(state->session);
        end_session(state);
    } else {
        forget_logical_destination(state);
    }
    smtp_rcpt_cleanup(state);
    DELIVER_REQUEST *request = state->request;
    // Clears the figures of this session, so that the next one for the same request does not
    // report them as its own.
    request->msg_stats.conn_setup_done = MSG_TIME{};
    request->msg_stats.deliver_done = MSG_TIME{};
    request->msg_stats.reuse_count = 0;
}

// milter8_handover.cpp - hands one live filter connection to another
// process over the cleanup stream: the filter's negotiated state as an
// attribute list, then its descriptor.
#include "attr.h"
#include "milter8.h"
#include "milter8_private.h"
#include "msg.h"
#include "scoped.h"
#include "stream_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr unsigned MILTER8_KNOWN_ACTIONS = SMFIF_ALL_ACTIONS;
constexpr unsigned MILTER8_KNOWN_EVENTS = 0x1fffff;
constexpr unsigned MILTER8_KNOWN_NON_EVENTS = 0x37f;
constexpr unsigned MILTER8_LOWEST_VERSION = 2;
constexpr unsigned MILTER8_HIGHEST_VERSION = 6;

// Reads the one-attribute acknowledgement of the receiver.
bool read_dummy(VSTREAM *stream) {
    vstring_ptr dummy(vstring_alloc(10));
    return attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_STR("dummy", dummy.get()),
                      ATTR_TYPE_END) == 1;
}

// Flushed at once, because the sender waits in read_dummy and would hang while the reply sat in
// this buffer.
bool write_dummy(VSTREAM *stream) {
    return attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR("dummy", ""), ATTR_TYPE_END) == 0 &&
           vstream_fflush(stream) == 0;
}

// Only what a sender's active filter can be, so that nothing received
// reaches a later state panic or a mask outside the protocol.
bool received_values_ok(unsigned version, unsigned actions, unsigned events, unsigned non_events,
                        unsigned state, unsigned conn_timeout, unsigned cmd_timeout,
                        unsigned msg_timeout) {
    // Each mask test looks for bits outside the known set: 0x37f lacks bit 7, so non-events of
    // 0x80 leave 0x80 after masking and are refused. The two states are those for which active()
    // is true.
    return version >= MILTER8_LOWEST_VERSION && version <= MILTER8_HIGHEST_VERSION &&
           (actions & ~MILTER8_KNOWN_ACTIONS) == 0 && (events & ~MILTER8_KNOWN_EVENTS) == 0 &&
           (non_events & ~MILTER8_KNOWN_NON_EVENTS) == 0 &&
           (state == MILTER8_STAT_READY || state == MILTER8_STAT_ENVELOPE) && conn_timeout > 0 &&
           cmd_timeout > 0 && msg_timeout > 0;
}

} // namespace

// Returns 0 after the receiver confirmed the descriptor, -1 after a failure. The connection must
// exist, so callers need to ask active() first. This side keeps its own descriptor either way;
// free_milter later closes it without shutdown, so the receiver can go on using the connection.
int milter8_send(MILTER *m, VSTREAM *stream) {
    static const char myname[] = "milter8_send";
    auto *milter = reinterpret_cast<MILTER8 *>(m);
    if (milter->fp == nullptr)
        msg_panic("%s: milter %s: no connection", myname, m->name);
    if (msg_verbose)
        msg_info("%s: milter %s", myname, m->name);
    // Bytes still in this process's buffer would not travel with the descriptor, so they have to
    // go to the filter first.
    if (vstream_fflush(milter->fp) != 0) {
        msg_warn("%s: error sending milter %s: %m", myname, m->name);
        return -1;
    }
    int has_macros = m->macros != nullptr;
    // ATTR_FLAG_MORE leaves the list open for the macros. Names and order must match the scan in
    // milter8_receive.
    if (attr_print0(stream, ATTR_FLAG_MORE, SEND_ATTR_STR("milter_name", m->name),
                    SEND_ATTR_INT("milter_version", milter->version),
                    SEND_ATTR_INT("milter_actions", milter->rq_mask),
                    SEND_ATTR_INT("milter_events", milter->ev_mask),
                    SEND_ATTR_INT("milter_non_events", milter->np_mask),
                    SEND_ATTR_INT("milter_state", milter->state),
                    SEND_ATTR_INT("milter_conn_timeout", milter->conn_timeout),
                    SEND_ATTR_INT("milter_cmd_timeout", milter->cmd_timeout),
                    SEND_ATTR_INT("milter_msg_timeout", milter->msg_timeout),
                    SEND_ATTR_STR("milter_action", milter->def_action),
                    SEND_ATTR_INT("milter_macro_list", has_macros), ATTR_TYPE_END) != 0)
        return -1;
    // Without macros the empty call is still needed: it sends the end of the list that the first
    // call left open.
    int status = has_macros
                     ? attr_print0(stream, ATTR_FLAG_NONE,
                                   SEND_ATTR_FUNC(milter_macros_print, m->macros), ATTR_TYPE_END)
                     : attr_print0(stream, ATTR_FLAG_NONE, ATTR_TYPE_END);
    // The order of these tests is the protocol: flush, wait for the acknowledgement, pass the
    // descriptor, wait again. The first wait keeps the descriptor out of the receiver's buffered
    // read of the attributes, which could swallow it; the second confirms that it arrived.
    if (status != 0 || vstream_fflush(stream) != 0 || !read_dummy(stream) ||
        stream_send_fd(vstream_fileno(stream), vstream_fileno(milter->fp)) < 0 ||
        !read_dummy(stream)) {
        msg_warn("%s: error sending milter %s", myname, m->name);
        return -1;
    }
    return 0;
}

// Takes the steps of milter8_send from the other side and returns null on failure, after releasing
// what it had received. On success the caller owns the filter.
MILTER *milter8_receive(VSTREAM *stream, MILTERS *parent) {
    static const char myname[] = "milter8_receive";
    vstring_ptr name(vstring_alloc(100));
    vstring_ptr action(vstring_alloc(100));
    unsigned version, actions, events, non_events, state;
    unsigned conn_timeout, cmd_timeout, msg_timeout, has_macros;
    // Name, version, three masks, state, three timeouts, action and macro flag: 1+1+3+1+3+1+1 =
    // 11. A new attribute must change this count and the sender together.
    constexpr int expected = 11;
    if (attr_scan0(
            stream, ATTR_FLAG_STRICT | ATTR_FLAG_MORE, RECV_ATTR_STR("milter_name", name.get()),
            RECV_ATTR_INT("milter_version", &version), RECV_ATTR_INT("milter_actions", &actions),
            RECV_ATTR_INT("milter_events", &events),
            RECV_ATTR_INT("milter_non_events", &non_events), RECV_ATTR_INT("milter_state", &state),
            RECV_ATTR_INT("milter_conn_timeout", &conn_timeout),
            RECV_ATTR_INT("milter_cmd_timeout", &cmd_timeout),
            RECV_ATTR_INT("milter_msg_timeout", &msg_timeout),
            RECV_ATTR_STR("milter_action", action.get()),
            RECV_ATTR_INT("milter_macro_list", &has_macros), ATTR_TYPE_END) != expected) {
        msg_warn("%s: cannot read milter attributes", myname);
        return nullptr;
    }
    using macros_ptr = std::unique_ptr<MILTER_MACROS, free_with<milter_macros_free>>;
    // Owns the macros until release() hands them to the filter, so the early returns below free
    // them.
    macros_ptr macros;
    int status;
    if (has_macros) {
        macros.reset(milter_macros_alloc(MILTER_MACROS_ALLOC_ZERO));
        status = attr_scan0(stream, ATTR_FLAG_STRICT,
                            RECV_ATTR_FUNC(milter_macros_scan, macros.get()), ATTR_TYPE_END) == 1
                     ? 0
                     : -1;
    } else {
        status = attr_scan0(stream, ATTR_FLAG_STRICT, ATTR_TYPE_END) == 0 ? 0 : -1;
    }
    if (status < 0) {
        msg_warn("%s: milter %s: cannot read macro lists", myname, vstring_str(name.get()));
        return nullptr;
    }
    // Checked before the acknowledgement, so the sender of a refused filter never gets as far as
    // passing its descriptor.
    if (!received_values_ok(version, actions, events, non_events, state, conn_timeout, cmd_timeout,
                            msg_timeout)) {
        msg_warn("%s: milter %s: bad received value: version %u actions 0x%x events 0x%x "
                 "non-events 0x%x state %u timeouts %u/%u/%u",
                 myname, vstring_str(name.get()), version, actions, events, non_events, state,
                 conn_timeout, cmd_timeout, msg_timeout);
        return nullptr;
    }
    if (!write_dummy(stream))
        return nullptr;
    int fd = stream_recv_fd(vstream_fileno(stream));
    if (fd < 0) {
        msg_warn("%s: milter %s: no descriptor received", myname, vstring_str(name.get()));
        return nullptr;
    }
    // The descriptor belongs to this function until vstream_fdopen takes it, so a failed
    // acknowledgement has to close it.
    if (!write_dummy(stream)) {
        (void)close(fd);
        return nullptr;
    }
    // The negotiation is already done, so no protocol is given and the sender's results are copied
    // in below. conn_event must not be called on this filter: with the state set to envelope it
    // would panic.
    MILTER8 *milter = milter8_alloc(vstring_str(name.get()), conn_timeout, cmd_timeout, msg_timeout,
                                    nullptr, vstring_str(action.get()), parent);
    milter->version = version;
    milter->rq_mask = actions;
    milter->ev_mask = events;
    milter->np_mask = non_events;
    // A connection that was ready for its first event is, to its new
    // owner, ready for a message.
    milter->state = MILTER8_STAT_ENVELOPE;
    // The flag isn't sent on its own; it follows from the event mask.
    if (events & SMFIP_RCPT_REJ)
        milter->m.flags |= MILTER_FLAG_WANT_RCPT_REJ;
    milter->m.macros = macros.release();
    // No time limit until the first content transfer sets one.
    milter->fp = vstream_fdopen(fd, O_RDWR);
    vstream_control(milter->fp, CA_VSTREAM_CTL_DOUBLE, CA_VSTREAM_CTL_PATH(milter->m.name),
                    CA_VSTREAM_CTL_END);
    return &milter->m;
}

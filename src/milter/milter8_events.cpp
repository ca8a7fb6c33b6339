// milter8_events.cpp - the operations of one milter protocol filter: which
// state admits which event, the packet of each event, and the message
// content sent as headers, end of headers, body chunks and end of body.
#include "milter8.h"
#include "milter8_private.h"
#include "mime_state.h"
#include "msg.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "stringops.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

// The cast is right only when m is the first member of MILTER8 and the pointer came from a
// MILTER8, as milter8_create and milter8_receive return it.
MILTER8 *milter8_of(MILTER *m) {
    return reinterpret_cast<MILTER8 *>(m);
}

// What a state lets an event do.
enum class admit { send, skip };

// The states that answer every event with the default reply.
bool is_skip_state(int state) {
    return state == MILTER8_STAT_ERROR || state == MILTER8_STAT_ACCEPT_CON ||
           state == MILTER8_STAT_REJECT_CON;
}

// Never returns, since msg_panic ends the process; check_state relies on this to finish without a
// return value.
[[noreturn]] void bad_state(const char *myname, MILTER8 *milter) {
    msg_panic("%s: milter %s: bad state %d", myname, milter->m.name, milter->state);
}

// The envelope events: HELO also in accept-message; RCPT, DATA, unknown
// command and the message are skipped in accept-message; MAIL is not
// allowed there.
admit check_state(const char *myname, MILTER8 *milter, bool send_in_accept_msg,
                  bool skip_in_accept_msg) {
    int state = milter->state;
    if (state == MILTER8_STAT_ENVELOPE || (state == MILTER8_STAT_ACCEPT_MSG && send_in_accept_msg))
        return admit::send;
    // MAIL passes false for both flags, so in accept-message it fits neither test and panics. A
    // closed filter, or one in the middle of a message, panics whatever the flags are.
    if (is_skip_state(state) || (state == MILTER8_STAT_ACCEPT_MSG && skip_in_accept_msg)) {
        msg_info("%s: skip milter %s", myname, milter->m.name);
        return admit::skip;
    }
    bad_state(myname, milter);
}

// ---- The operations ----

const char *conn_event(MILTER *m, const char *client_name, const char *client_addr,
                       const char *client_port, unsigned addr_family, ARGV *macros) {
    static const char myname[] = "milter8_conn_event";
    MILTER8 *milter = milter8_of(m);
    if (is_skip_state(milter->state)) {
        msg_info("%s: skip milter %s", myname, m->name);
        return milter->def_reply;
    }
    // Only a closed filter may connect: a second connect event needs disc_event in between, which
    // returns the state to closed.
    if (milter->state != MILTER8_STAT_CLOSED)
        bad_state(myname, milter);
    if (milter8_connect(milter) < 0)
        return milter->def_reply;
    // Set before the packet goes out, because milter8_event may move the filter to another state
    // on the reply, and that state must stand.
    milter->state = MILTER8_STAT_ENVELOPE;

    // The filter's own connect macros are known only now, after the
    // negotiation: they replace the list-wide values the list looked up.
    argv_ptr own_macros;
    const char *own_names = m->macros ? m->macros->conn_macros : nullptr;
    // With a null or empty own list, or without a parent, the caller's macros stay in use.
    // Otherwise own_macros keeps the looked-up list alive until after the milter8_event call.
    if (own_names != nullptr && *own_names != 0 && m->parent != nullptr) {
        own_macros.reset(milter_macro_lookup(m->parent, own_names));
        macros = own_macros.get();
    }

    // Port 0 stands for a missing or bad port. The length test comes before atoi, so the number is
    // at most 99999 and can't overflow: "25" gives 25, while "70000" passes the length test, fails
    // the range test and gives 0 with a warning.
    unsigned port = 0;
    if (client_port && alldig(client_port) && strlen(client_port) <= 5 &&
        atoi(client_port) <= 65535)
        port = static_cast<unsigned>(atoi(client_port));
    else
        msg_warn("milter %s: bad client port number %s", m->name,
                 client_port ? client_port : "(null)");
    if (client_addr == nullptr)
        client_addr = "";
    // A client without a name but with a usable address is shown as the address in square
    // brackets; when both are unknown, the name stays "unknown".
    bool known_addr = *client_addr && strcmp(client_addr, "unknown") != 0;
    vstring_ptr name(vstring_alloc(100));
    if (strcmp(client_name, "unknown") == 0 && known_addr)
        vstring_sprintf(name.get(), "[%s]", client_addr);
    else
        vstring_strcpy(name.get(), client_name);

    VSTRING *buf = milter->buf;
    milter8_packet_start(buf, SMFIC_CONNECT);
    milter8_packet_string(buf, vstring_str(name.get()));
    switch (addr_family) {
    case AF_INET:
    case AF_INET6:
        VSTRING_ADDCH(buf, addr_family == AF_INET ? '4' : '6');
        milter8_packet_uint16(buf, port);
        milter8_packet_string(buf, client_addr);
        break;
    case AF_UNIX:
        VSTRING_ADDCH(buf, 'L');
        milter8_packet_uint16(buf, 0);
        milter8_packet_string(buf, client_addr);
        break;
    default:
        VSTRING_ADDCH(buf, 'U');
        break;
    }
    return milter8_event(milter, SMFIC_CONNECT, SMFIP_NOCONNECT, SMFIP_NR_CONN, macros, buf);
}

const char *helo_event(MILTER *m, const char *helo_name, int, ARGV *macros) {
    MILTER8 *milter = milter8_of(m);
    if (check_state("milter8_helo_event", milter, true, false) == admit::skip)
        return milter->def_reply;
    milter8_packet_start(milter->buf, SMFIC_HELO);
    milter8_packet_string(milter->buf, helo_name);
    return milter8_event(milter, SMFIC_HELO, SMFIP_NOHELO, SMFIP_NR_HELO, macros, milter->buf);
}

void put_vector(VSTRING *buf, const char **argv) {
    for (const char **cpp = argv; *cpp; ++cpp)
        milter8_packet_string(buf, *cpp);
}

// A filter still in accept-message makes this panic. When the message itself was skipped in that
// state, message() leaves the state alone, so abort_event has to bring the filter back to envelope
// before the next MAIL.
const char *mail_event(MILTER *m, const char **argv, ARGV *macros) {
    MILTER8 *milter = milter8_of(m);
    if (check_state("milter8_mail_event", milter, false, false) == admit::skip)
        return milter->def_reply;
    milter8_packet_start(milter->buf, SMFIC_MAIL);
    put_vector(milter->buf, argv);
    return milter8_event(milter, SMFIC_MAIL, SMFIP_NOMAIL, SMFIP_NR_MAIL, macros, milter->buf);
}

const char *rcpt_event(MILTER *m, const char **argv, ARGV *macros) {
    MILTER8 *milter = milter8_of(m);
    if (check_state("milter8_rcpt_event", milter, false, true) == admit::skip)
        return milter->def_reply;
    milter8_packet_start(milter->buf, SMFIC_RCPT);
    put_vector(milter->buf, argv);
    return milter8_event(milter, SMFIC_RCPT, SMFIP_NORCPT, SMFIP_NR_RCPT, macros, milter->buf);
}

const char *data_event(MILTER *m, ARGV *macros) {
    MILTER8 *milter = milter8_of(m);
    if (check_state("milter8_data_event", milter, false, true) == admit::skip)
        return milter->def_reply;
    milter8_packet_start(milter->buf, SMFIC_DATA);
    return milter8_event(milter, SMFIC_DATA, SMFIP_NODATA, SMFIP_NR_DATA, macros, milter->buf);
}

const char *unknown_event(MILTER *m, const char *command, ARGV *macros) {
    MILTER8 *milter = milter8_of(m);
    if (check_state("milter8_unknown_event", milter, false, true) == admit::skip)
        return milter->def_reply;
    milter8_packet_start(milter->buf, SMFIC_UNKNOWN);
    milter8_packet_string(milter->buf, command);
    return milter8_event(milter, SMFIC_UNKNOWN, SMFIP_NOUNKNOWN, SMFIP_NR_UNKN, macros,
                         milter->buf);
}

const char *other_event(MILTER *m) {
    return milter8_of(m)->def_reply;
}

bool in_transaction(int state) {
    return state == MILTER8_STAT_ENVELOPE || state == MILTER8_STAT_MESSAGE ||
           state == MILTER8_STAT_ACCEPT_MSG;
}

// A command that expects no reply; false after a communication error.
bool send_plain(MILTER8 *milter, int cmd) {
    if (milter->fp == nullptr)
        return false;
    milter8_packet_start(milter->buf, cmd);
    return milter8_write_packet(milter, milter->buf) == 0 && milter8_flush(milter) == 0;
}

// Accept-message becomes envelope again, so the filter sees the next message, while a decision for
// the whole connection is kept. When the send fails, the state is not set back here.
void abort_event(MILTER *m) {
    MILTER8 *milter = milter8_of(m);
    if (!in_transaction(milter->state))
        return;
    if (send_plain(milter, SMFIC_ABORT))
        milter->state = MILTER8_STAT_ENVELOPE;
}

// The result of the quit is ignored because the connection is closed next in any case. The closed
// state and the dropped default reply let conn_event start the filter afresh.
void disc_event(MILTER *m) {
    MILTER8 *milter = milter8_of(m);
    if (in_transaction(milter->state))
        (void)send_plain(milter, SMFIC_QUIT);
    milter8_close(milter, true);
    milter->state = MILTER8_STAT_CLOSED;
    myfree_and_null(&milter->def_reply);
    milter->skip_event_type = 0;
}

// True only between messages with a live connection. These are the two states that milter8_receive
// accepts from a sender.
int active(MILTER *m) {
    MILTER8 *milter = milter8_of(m);
    return milter->fp != nullptr &&
           (milter->state == MILTER8_STAT_READY || milter->state == MILTER8_STAT_ENVELOPE);
}

void free_milter(MILTER *m) {
    MILTER8 *milter = milter8_of(m);
    // A handed-over connection may still serve the process that sent it:
    // close without shutdown.
    milter8_close(milter, false);
    if (m->macros)
        milter_macros_free(m->macros);
    myfree(m->name);
    if (milter->protocol)
        myfree(milter->protocol);
    // No null test is needed here, as milter8_alloc copies def_action without a condition, while
    // protocol is null for a received filter. The parent isn't freed, since the filter only points
    // to it.
    myfree(milter->def_action);
    if (milter->def_reply)
        myfree(milter->def_reply);
    vstring_free(milter->buf);
    vstring_free(milter->body);
    vstring_free(milter->mac_buf);
    vstring_free(milter->reply);
    vstring_free(milter->edit_reply);
    vstring_free(milter->body_line);
    myfree(milter);
}

// ---- The message content ----

struct content_state {
    MILTER8 *milter;
    ARGV *eoh_macros;
    ARGV *eod_macros;
    bool first_header = true;
    bool first_body = true;
    // The first reply that isn't null; it ends the transfer.
    const char *result = nullptr;
};

// The parser can call back again after the outcome is known, so each callback asks this first. A
// reply ends the transfer, and so does a state change without a reply, such as the filter
// accepting the message early.
bool content_done(const content_state &cs) {
    return cs.result != nullptr || cs.milter->state != MILTER8_STAT_MESSAGE;
}

// A null reply means go on and leaves result alone. Callers test content_done before each call, so
// a later event can't replace an earlier reply.
void content_event(content_state &cs, int event, int skip_flag, int no_reply_flag, ARGV *macros,
                   VSTRING *packet) {
    if (const char *reply =
            milter8_event(cs.milter, event, skip_flag, no_reply_flag, macros, packet))
        cs.result = reply;
}

void header_out(void *context, int, const HEADER_OPTS *, VSTRING *buf, off_t) {
    static const char myname[] = "milter8_header";
    auto &cs = *static_cast<content_state *>(context);
    if (content_done(cs))
        return;
    // The receiving service's own first header is not shown.
    if (cs.first_header) {
        cs.first_header = false;
        return;
    }
    MILTER8 *milter = cs.milter;
    if (milter->ev_mask & SMFIP_NOHDRS)
        return;
    const char *text = vstring_str(buf);
    const char *cp = text;
    // Finds the end of the name at a colon or white space, then steps over blanks to the colon:
    // "Subject : x" gives the name "Subject". The parser is expected to pass only text with a
    // header label, so a missing colon is a panic rather than a mail error.
    while (*cp && *cp != ':' && !ascii_isspace(*cp))
        ++cp;
    const char *name_end = cp;
    while (*cp == ' ' || *cp == '\t')
        ++cp;
    if (*cp != ':')
        msg_panic("%s: header label not followed by ':'", myname);
    ++cp;
    // Takes off one blank at most, and only when the filter didn't ask for leading space:
    // "Subject:  x" gives " x", or "  x" with SMFIP_HDR_LEADSPC.
    if (!(milter->ev_mask & SMFIP_HDR_LEADSPC) && (*cp == ' ' || *cp == '\t'))
        ++cp;
    vstring_ptr name(vstring_alloc(50));
    vstring_strncpy(name.get(), text, name_end - text);
    milter8_packet_start(milter->buf, SMFIC_HEADER);
    milter8_packet_string(milter->buf, vstring_str(name.get()));
    milter8_packet_string(milter->buf, cp);
    content_event(cs, SMFIC_HEADER, SMFIP_NOHDRS, SMFIP_NR_HDR, cs.eoh_macros, milter->buf);
}

void header_end(void *context) {
    auto &cs = *static_cast<content_state *>(context);
    if (content_done(cs))
        return;
    MILTER8 *milter = cs.milter;
    milter8_packet_start(milter->buf, SMFIC_EOH);
    content_event(cs, SMFIC_EOH, SMFIP_NOEOH, SMFIP_NR_EOH, cs.eoh_macros, milter->buf);
}

// Sends the first len bytes of the collected body as one chunk.
void body_chunk(content_state &cs, ssize_t len) {
    MILTER8 *milter = cs.milter;
    milter8_packet_start(milter->buf, SMFIC_BODY);
    vstring_memcat(milter->buf, vstring_str(milter->body), len);
    content_event(cs, SMFIC_BODY, SMFIP_NOBODY, SMFIP_NR_BODY, cs.eod_macros, milter->buf);
    // The unsent tail moves to the front and stays for the next chunk. The two ranges overlap when
    // the tail is longer than len, hence memmove.
    ssize_t rest = VSTRING_LEN(milter->body) - len;
    memmove(vstring_str(milter->body), vstring_str(milter->body) + len, rest);
    vstring_truncate(milter->body, rest);
}

void body_out(void *context, int rec_type, const char *text, ssize_t len, off_t) {
    auto &cs = *static_cast<content_state *>(context);
    if (content_done(cs))
        return;
    // The empty line between header and body is not shown.
    if (cs.first_body) {
        cs.first_body = false;
        return;
    }
    MILTER8 *milter = cs.milter;
    if (milter->ev_mask & SMFIP_NOBODY)
        return;
    vstring_memcat(milter->body, text, len);
    // Only a normal record ends a line; a continued one is followed by more of the same line.
    // "abc" as REC_TYPE_CONT and "de" as REC_TYPE_NORM collect as "abcde" and one CRLF.
    if (rec_type == REC_TYPE_NORM)
        vstring_memcat(milter->body, "\r\n", 2);
    // One long record can fill more than one chunk. With 2n+5 bytes collected and a chunk size of
    // n, two chunks go out and 5 bytes wait; the loop also stops when a chunk brings a decision.
    while (!content_done(cs) && VSTRING_LEN(milter->body) >= MILTER8_CHUNK_SIZE)
        body_chunk(cs, MILTER8_CHUNK_SIZE);
}

void body_end(void *context) {
    auto &cs = *static_cast<content_state *>(context);
    if (content_done(cs))
        return;
    MILTER8 *milter = cs.milter;
    // The remainder is shorter than a full chunk, as body_out has sent the full ones. An empty
    // body sends no chunk at all.
    if (VSTRING_LEN(milter->body) > 0)
        body_chunk(cs, VSTRING_LEN(milter->body));
    if (content_done(cs))
        return;
    // The zero masks mean that no negotiated flag can suppress this event or its reply.
    milter8_packet_start(milter->buf, SMFIC_BODYEOB);
    content_event(cs, SMFIC_BODYEOB, 0, 0, cs.eod_macros, milter->buf);
}

constexpr const char *REPLY_TOO_BIG = "552 5.3.4 Message file too big";
constexpr const char *REPLY_WRITE_ERROR = "451 4.3.0 Queue file write error";
constexpr const char *REPLY_READ_ERROR = "450 4.3.0 Queue file write error";

// Feeds the content records to the parser; null, or a reply after a read
// or MIME error.
const char *send_content(content_state &cs, VSTREAM *qfile) {
    static const char myname[] = "milter8_message";
    using mime_ptr = std::unique_ptr<MIME_STATE, free_with<mime_state_free>>;
    mime_ptr mime(mime_state_alloc(MIME_OPTION_NO_MIME, header_out, header_end, body_out, body_end,
                                   nullptr, &cs));
    vstring_ptr rec(vstring_alloc(100));
    for (;;) {
        int type = rec_get_raw(qfile, rec.get(), 0, REC_FLAG_FOLLOW_PTR | REC_FLAG_SKIP_DTXT);
        if (type < 0) {
            msg_warn("%s: error reading %s: %m", myname, VSTREAM_PATH(qfile));
            return REPLY_READ_ERROR;
        }
        // The parser gets the record before its type is examined. A record that isn't text tells
        // it that the content has ended, which is what makes it call body_end; with the test
        // first, the end of body would never be sent.
        if (int err = mime_state_update(mime.get(), type, vstring_str(rec.get()),
                                        VSTRING_LEN(rec.get()))) {
            msg_warn("%s: MIME problem %s in %s", myname, mime_state_error(err),
                     VSTREAM_PATH(qfile));
            return REPLY_READ_ERROR;
        }
        if (type != REC_TYPE_NORM && type != REC_TYPE_CONT)
            return nullptr;
        if (content_done(cs))
            return nullptr;
    }
}

const char *message(MILTER *m, VSTREAM *qfile, off_t data_offset, ARGV *eoh_macros,
                    ARGV *eod_macros) {
    static const char myname[] = "milter8_message";
    MILTER8 *milter = milter8_of(m);
    if (check_state(myname, milter, false, true) == admit::skip)
        return milter->def_reply;
    if (milter->fp == nullptr || milter->def_reply != nullptr) {
        msg_info("milter8_event: attempt to send event %s to milter %s after error", "SMFIC_HEADER",
                 m->name);
        return milter->def_reply;
    }
    if (vstream_fseek(qfile, data_offset, SEEK_SET) < 0) {
        // Kept because the logging call may change errno before the comparison below.
        int saved_errno = errno;
        msg_warn("%s: vstream_fseek %s: %m", myname, VSTREAM_PATH(qfile));
        return saved_errno == EFBIG ? REPLY_TOO_BIG : REPLY_WRITE_ERROR;
    }
    // Content events run under the message time limit; the command limit is put back after the
    // transfer, if the stream survived it.
    vstream_control(milter->fp, CA_VSTREAM_CTL_TIMEOUT(milter->msg_timeout), CA_VSTREAM_CTL_END);
    milter->state = MILTER8_STAT_MESSAGE;
    // An earlier message that was decided early can leave unsent bytes here.
    VSTRING_RESET(milter->body);
    content_state cs{.milter = milter, .eoh_macros = eoh_macros, .eod_macros = eod_macros};
    const char *error = send_content(cs, qfile);
    if (milter->fp)
        vstream_control(milter->fp, CA_VSTREAM_CTL_TIMEOUT(milter->cmd_timeout),
                        CA_VSTREAM_CTL_END);
    // Accepting a message holds for that message only, so both states return to envelope. Error
    // and the whole-connection states stay and make later events skip.
    if (milter->state == MILTER8_STAT_MESSAGE || milter->state == MILTER8_STAT_ACCEPT_MSG)
        milter->state = MILTER8_STAT_ENVELOPE;
    // A read or parse error outranks the filter's reply, because the content was not delivered in
    // full.
    return error ? error : cs.result;
}

} // namespace

void milter8_set_operations(MILTER8 *milter) {
    MILTER *m = &milter->m;
    m->conn_event = conn_event;
    m->helo_event = helo_event;
    m->mail_event = mail_event;
    m->rcpt_event = rcpt_event;
    m->data_event = data_event;
    m->message = message;
    m->unknown_event = unknown_event;
    m->other_event = other_event;
    m->abort = abort_event;
    m->disc_event = disc_event;
    m->active = active;
    m->send = milter8_send;
    m->free = free_milter;
}

// The caller owns the result and releases it through m.free. The strings are copied, but parent is
// only pointed to and must stay valid while the filter uses it.
MILTER8 *milter8_alloc(const char *name, int conn_timeout, int cmd_timeout, int msg_timeout,
                       const char *protocol, const char *def_action, MILTERS *parent) {
    auto *milter = static_cast<MILTER8 *>(mymalloc(sizeof(MILTER8)));
    // Zeroed memory gives null fp, def_reply and macros, which the operations test for.
    memset(static_cast<void *>(milter), 0, sizeof(*milter));
    milter->m.name = mystrdup(name);
    milter->m.parent = parent;
    milter8_set_operations(milter);
    milter->conn_timeout = conn_timeout;
    milter->cmd_timeout = cmd_timeout;
    milter->msg_timeout = msg_timeout;
    milter->protocol = protocol ? mystrdup(protocol) : nullptr;
    milter->def_action = mystrdup(def_action);
    milter->buf = vstring_alloc(100);
    milter->body = vstring_alloc(100);
    milter->mac_buf = vstring_alloc(100);
    milter->reply = vstring_alloc(100);
    milter->edit_reply = vstring_alloc(100);
    milter->body_line = vstring_alloc(100);
    milter->state = MILTER8_STAT_CLOSED;
    return milter;
}

MILTER *milter8_create(const char *name, int conn_timeout, int cmd_timeout, int msg_timeout,
                       const char *protocol, const char *def_action, MILTERS *parent) {
    return &milter8_alloc(name, conn_timeout, cmd_timeout, msg_timeout, protocol, def_action,
                          parent)
                ->m;
}

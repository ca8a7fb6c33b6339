// milter8.cpp - one mail filter over the milter protocol: connection and
// negotiation, the SMTP events, the message content, the filter's replies
// and modification requests, the default reply after any failure, and the
// hand-over of a live connection to another process.
//
// Every failure ends in milter8_comm_error() or milter8_conf_error(),
// which close the connection and set the default reply that every later
// event returns: a broken filter costs one reply, never the caller.
#include "milter8.h"

#include "attr.h"
#include "connect.h"
#include "host_port.h"
#include "inet_proto.h"
#include "mail_params.h"
#include "milter8_private.h"
#include "mime_state.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "stream_fd.h"
#include "stringops.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// ---- Names for the logs ----

struct code_name {
    int code;
    const char *name;
};

constexpr code_name command_names[] = {
    {SMFIC_ABORT, "SMFIC_ABORT"},     {SMFIC_BODY, "SMFIC_BODY"},
    {SMFIC_CONNECT, "SMFIC_CONNECT"}, {SMFIC_MACRO, "SMFIC_MACRO"},
    {SMFIC_BODYEOB, "SMFIC_BODYEOB"}, {SMFIC_HELO, "SMFIC_HELO"},
    {SMFIC_QUIT_NC, "SMFIC_QUIT_NC"}, {SMFIC_HEADER, "SMFIC_HEADER"},
    {SMFIC_MAIL, "SMFIC_MAIL"},       {SMFIC_EOH, "SMFIC_EOH"},
    {SMFIC_OPTNEG, "SMFIC_OPTNEG"},   {SMFIC_QUIT, "SMFIC_QUIT"},
    {SMFIC_RCPT, "SMFIC_RCPT"},       {SMFIC_DATA, "SMFIC_DATA"},
    {SMFIC_UNKNOWN, "SMFIC_UNKNOWN"},
};

constexpr code_name reply_names[] = {
    {SMFIR_ADDRCPT, "SMFIR_ADDRCPT"},         {SMFIR_DELRCPT, "SMFIR_DELRCPT"},
    {SMFIR_ADDRCPT_PAR, "SMFIR_ADDRCPT_PAR"}, {SMFIR_SHUTDOWN, "SMFIR_SHUTDOWN"},
    {SMFIR_ACCEPT, "SMFIR_ACCEPT"},           {SMFIR_REPLBODY, "SMFIR_REPLBODY"},
    {SMFIR_CONTINUE, "SMFIR_CONTINUE"},       {SMFIR_DISCARD, "SMFIR_DISCARD"},
    {SMFIR_CHGFROM, "SMFIR_CHGFROM"},         {SMFIR_CONN_FAIL, "SMFIR_CONN_FAIL"},
    {SMFIR_ADDHEADER, "SMFIR_ADDHEADER"},     {SMFIR_INSHEADER, "SMFIR_INSHEADER"},
    {SMFIR_SETSYMLIST, "SMFIR_SETSYMLIST"},   {SMFIR_CHGHEADER, "SMFIR_CHGHEADER"},
    {SMFIR_PROGRESS, "SMFIR_PROGRESS"},       {SMFIR_QUARANTINE, "SMFIR_QUARANTINE"},
    {SMFIR_REJECT, "SMFIR_REJECT"},           {SMFIR_SKIP, "SMFIR_SKIP"},
    {SMFIR_TEMPFAIL, "SMFIR_TEMPFAIL"},       {SMFIR_REPLYCODE, "SMFIR_REPLYCODE"},
};

template <size_t N> const char *code_to_name(const code_name (&table)[N], int code) {
    for (const auto &entry : table)
        if (entry.code == code)
            return entry.name;
    static char unknown[sizeof("0x00")];
    snprintf(unknown, sizeof(unknown), "0x%02x", code & 0xff);
    return unknown;
}

const char *event_name(int cmd) {
    return code_to_name(command_names, cmd);
}

const char *reply_name(int cmd) {
    return code_to_name(reply_names, cmd);
}

// ---- Protocol versions and the options each offers ----

constexpr int MILTER8_V2_MASK = 0x7f;
constexpr int MILTER8_V3_MASK = 0x17f;
constexpr int MILTER8_V4_MASK = 0x37f;
constexpr int MILTER8_V6_MASK = 0x1fffff;
constexpr int MILTER8_KNOWN_OPTIONS = MILTER8_V6_MASK;

struct version_options {
    int version;
    int mask;
};

constexpr version_options version_table[] = {
    {.version = 2, .mask = MILTER8_V2_MASK},
    {.version = 3, .mask = MILTER8_V3_MASK},
    {.version = 4, .mask = MILTER8_V4_MASK},
    {.version = 6, .mask = MILTER8_V6_MASK},
};

// The options of the highest listed version not above version, or -1.
int version_mask(int version) {
    int mask = -1;
    for (const auto &entry : version_table)
        if (entry.version <= version)
            mask = entry.mask;
    return mask;
}

constexpr const char *PROTOCOL_SEPARATORS = " ,\t\r\n";

// ---- Fixed reply texts ----

constexpr const char *REPLY_REJECT = "550 5.7.1 Command rejected";
constexpr const char *REPLY_TEMPFAIL = "451 4.7.1 Service unavailable - try again later";
constexpr const char *REPLY_COMM_REJECT = "550 5.5.0 Service unavailable";
constexpr const char *REPLY_CONF_PROBLEM =
    "451 4.3.5 Server configuration problem - try again later";
constexpr const char *REPLY_DISCARD = "D";
constexpr const char *REPLY_HOLD = "H";
constexpr const char *REPLY_SHUTDOWN = "S";

// Longest path of a UNIX-domain socket address.
constexpr size_t UNIX_PATH_LIMIT = sizeof(((struct sockaddr_un *)nullptr)->sun_path) - 1;

// Raw body data are read from the wire in pieces of this size, so that a
// long packet costs memory only as its data arrive.
constexpr ssize_t RAW_READ_PIECE = 65536;

// ---- Errors, state and the connection ----

void set_def_reply(MILTER8 *milter, const char *reply) {
    if (milter->def_reply)
        myfree(milter->def_reply);
    milter->def_reply = reply ? mystrdup(reply) : nullptr;
}

void close_stream(MILTER8 *milter, bool shutdown_too) {
    milter8_close(milter, shutdown_too);
}

} // namespace

void milter8_close(MILTER8 *milter, bool shutdown_too) {
    if (milter->fp == nullptr)
        return;
    if (shutdown_too)
        (void)shutdown(vstream_fileno(milter->fp), SHUT_RDWR);
    (void)vstream_fclose(milter->fp);
    milter->fp = nullptr;
}

const char *milter8_comm_error(MILTER8 *milter) {
    close_stream(milter, true);
    milter->state = MILTER8_STAT_ERROR;
    const char *action = milter->def_action;
    if (strcasecmp(action, "accept") == 0) {
        set_def_reply(milter, nullptr);
    } else if (strcasecmp(action, "reject") == 0) {
        set_def_reply(milter, REPLY_COMM_REJECT);
    } else if (strcasecmp(action, "tempfail") == 0) {
        set_def_reply(milter, REPLY_TEMPFAIL);
    } else if (strcasecmp(action, "quarantine") == 0) {
        set_def_reply(milter, REPLY_HOLD);
    } else {
        msg_warn("milter %s: unrecognized default action: %s", milter->m.name, action);
        set_def_reply(milter, REPLY_CONF_PROBLEM);
    }
    return milter->def_reply;
}

const char *milter8_conf_error(MILTER8 *milter) {
    close_stream(milter, true);
    milter->state = MILTER8_STAT_ERROR;
    if (strcasecmp(milter->def_action, "accept") == 0)
        set_def_reply(milter, nullptr);
    else if (strcasecmp(milter->def_action, "quarantine") == 0)
        set_def_reply(milter, REPLY_HOLD);
    else
        set_def_reply(milter, REPLY_CONF_PROBLEM);
    return milter->def_reply;
}

namespace {

[[gnu::format(printf, 2, 3)]] int comm_error(MILTER8 *milter, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmsg_warn(fmt, ap);
    va_end(ap);
    milter8_comm_error(milter);
    return -1;
}

[[gnu::format(printf, 2, 3)]] int conf_error(MILTER8 *milter, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmsg_warn(fmt, ap);
    va_end(ap);
    milter8_conf_error(milter);
    return -1;
}

// ---- Writing packets ----
//
// A packet is built whole in milter->buf and written with one call; the
// stream is flushed before each read of a reply and at the end of every
// event, so that events whose replies are waived cost no extra system
// call.

void put_uint32(VSTRING *buf, unsigned long value) {
    uint32_t net = htonl(static_cast<uint32_t>(value));
    vstring_memcat(buf, reinterpret_cast<const char *>(&net), sizeof(net));
}

void put_uint16(VSTRING *buf, unsigned value) {
    uint16_t net = htons(static_cast<uint16_t>(value));
    vstring_memcat(buf, reinterpret_cast<const char *>(&net), sizeof(net));
}

void put_string(VSTRING *buf, const char *text) {
    vstring_memcat(buf, text, strlen(text) + 1);
}

// Starts a packet: room for the length, then the command letter.
void packet_start(VSTRING *buf, int cmd) {
    VSTRING_RESET(buf);
    put_uint32(buf, 0);
    VSTRING_ADDCH(buf, cmd);
}

// Fills in the length and writes the packet; 0 or -1 (communication error).
int packet_write(MILTER8 *milter, VSTRING *buf) {
    uint32_t net = htonl(static_cast<uint32_t>(VSTRING_LEN(buf) - sizeof(uint32_t)));
    memcpy(vstring_str(buf), &net, sizeof(net));
    if (msg_verbose)
        msg_info("milter %s: send %s, %ld bytes", milter->m.name,
                 event_name(static_cast<unsigned char>(vstring_str(buf)[sizeof(net)])),
                 static_cast<long>(VSTRING_LEN(buf)));
    if (vstream_fwrite(milter->fp, vstring_str(buf), VSTRING_LEN(buf)) !=
            static_cast<ssize_t>(VSTRING_LEN(buf)) ||
        vstream_ferror(milter->fp))
        return comm_error(milter, "milter %s: error writing command: %m", milter->m.name);
    return 0;
}

int flush_stream(MILTER8 *milter) {
    if (milter->fp && vstream_fflush(milter->fp) != 0)
        return comm_error(milter, "milter %s: error writing command: %m", milter->m.name);
    return 0;
}

// ---- Reading replies ----

// The largest packet accepted: below the protocol's limit, and not above
// message_size_limit when that is set.
long packet_limit() {
    long limit = MILTER8_PACKET_LIMIT - 1;
    if (var_message_limit > 0 && var_message_limit < limit)
        limit = var_message_limit;
    return limit;
}

} // namespace

int milter8_read_resp(MILTER8 *milter, int event, int *command, ssize_t *data_len) {
    uint32_t net;
    if (flush_stream(milter) < 0)
        return -1;
    if (vstream_fread(milter->fp, &net, sizeof(net)) != static_cast<ssize_t>(sizeof(net)))
        return comm_error(milter, "milter %s: can't read %s reply packet header: %m",
                          milter->m.name, event_name(event));
    long len = static_cast<long>(ntohl(net));
    if (len < 1)
        return comm_error(milter, "milter %s: bad packet length: %ld", milter->m.name, len);
    if (len > packet_limit())
        return comm_error(milter, "milter %s: unreasonable packet length: %ld > %ld",
                          milter->m.name, len, packet_limit());
    int ch = VSTREAM_GETC(milter->fp);
    if (ch == VSTREAM_EOF)
        return comm_error(milter, "milter %s: EOF while reading command code: %m", milter->m.name);
    *command = ch;
    *data_len = len - 1;
    return 0;
}

int milter8_read_uint32(MILTER8 *milter, ssize_t *data_len, unsigned long *value) {
    uint32_t net;
    if (*data_len < static_cast<ssize_t>(sizeof(net)))
        return comm_error(milter, "milter %s: input packet too short for network long",
                          milter->m.name);
    if (vstream_fread(milter->fp, &net, sizeof(net)) != static_cast<ssize_t>(sizeof(net)))
        return comm_error(milter, "milter %s: EOF while reading network long: %m", milter->m.name);
    *data_len -= sizeof(net);
    *value = ntohl(net);
    return 0;
}

int milter8_read_string(MILTER8 *milter, ssize_t *data_len, VSTRING *buf) {
    static const char myname[] = "milter8_read_data";
    VSTRING_RESET(buf);
    if (*data_len < 1)
        return comm_error(milter, "milter %s: packet too short for string", milter->m.name);
    for (;;) {
        int ch = VSTREAM_GETC(milter->fp);
        if (ch == VSTREAM_EOF)
            return comm_error(milter, "%s: milter %s: EOF while reading string: %m", myname,
                              milter->m.name);
        *data_len -= 1;
        if (ch == 0)
            break;
        VSTRING_ADDCH(buf, ch);
        if (*data_len <= 0)
            return comm_error(milter, "%s: milter %s: missing string null termimator", myname,
                              milter->m.name);
    }
    VSTRING_TERMINATE(buf);
    return 0;
}

int milter8_read_raw(MILTER8 *milter, ssize_t *data_len, VSTRING *buf) {
    VSTRING_RESET(buf);
    if (*data_len < 1)
        return comm_error(milter, "milter %s: no data in input packet", milter->m.name);
    while (*data_len > 0) {
        ssize_t want = std::min(*data_len, RAW_READ_PIECE);
        VSTRING_SPACE(buf, want);
        if (vstream_fread(milter->fp, vstring_end(buf), want) != want)
            return comm_error(milter, "milter %s: EOF while reading data: %m", milter->m.name);
        VSTRING_AT_OFFSET(buf, VSTRING_LEN(buf) + want);
        *data_len -= want;
    }
    VSTRING_TERMINATE(buf);
    return 0;
}

int milter8_read_end(MILTER8 *milter, ssize_t data_len) {
    if (data_len > 0)
        return comm_error(milter, "%s: left-over data %ld bytes", milter->m.name,
                          static_cast<long>(data_len));
    return 0;
}

namespace {

// ---- Replies to one event ----

bool is_connection_level(int event) {
    return event == SMFIC_CONNECT || event == SMFIC_HELO;
}

// A reply that carries no data must have none.
int expect_no_data(MILTER8 *milter, int cmd, ssize_t data_len) {
    if (data_len > 0)
        return comm_error(milter, "milter %s: reply %s was followed by %ld data bytes",
                          milter->m.name, reply_name(cmd), static_cast<long>(data_len));
    return 0;
}

// A connection-level decision closes the connection and answers every
// later event of the session.
const char *reject_connection(MILTER8 *milter, const char *reply) {
    close_stream(milter, true);
    milter->state = MILTER8_STAT_REJECT_CON;
    set_def_reply(milter, reply);
    return milter->def_reply;
}

// "4nn " or "5nn-" with an enhanced code, if any, of the same class.
bool reply_code_ok(const char *text) {
    if ((text[0] != '4' && text[0] != '5') || !ascii_isdigit(text[1]) || !ascii_isdigit(text[2]) ||
        (text[3] != ' ' && text[3] != '-'))
        return false;
    return !ascii_isdigit(text[4]) || text[4] == text[0];
}

// Removes each "%" and keeps the character after it; with soft_bounce,
// turns every "5" reply line into "4", with its enhanced code.
void fix_reply_code(VSTRING *reply, const char *text) {
    VSTRING_RESET(reply);
    for (const char *cp = text; *cp; ++cp) {
        if (*cp == '%' && cp[1] != 0)
            ++cp;
        VSTRING_ADDCH(reply, *cp);
    }
    VSTRING_TERMINATE(reply);
    if (!var_soft_bounce)
        return;
    char *line = vstring_str(reply);
    while (line != nullptr && *line) {
        if (line[0] == '5') {
            line[0] = '4';
            if (strlen(line) > 4 && line[4] == '5')
                line[4] = '4';
        }
        char *next = strstr(line, "\r\n");
        line = next ? next + 2 : nullptr;
    }
}

// Body replacement in progress: lines split across SMFIR_REPLBODY packets
// wait in milter->body_line until their line feed arrives.
enum class body_edit { none, started, finished };

struct reply_state {
    MILTER8 *milter;
    int event;
    const char *edit_resp = nullptr; // the first failing edit's reply
    body_edit body = body_edit::none;
};

// Calls an edit function unless an earlier one failed.
void apply_edit(reply_state &rs, const char *resp) {
    if (resp != nullptr && rs.edit_resp == nullptr) {
        vstring_strcpy(rs.milter->edit_reply, resp);
        rs.edit_resp = vstring_str(rs.milter->edit_reply);
    }
}

#define EDIT_CALL(rs, fn, ...)                                                                     \
    do {                                                                                           \
        MILTERS *parent_ = (rs).milter->m.parent;                                                  \
        if ((rs).edit_resp == nullptr && parent_ != nullptr && parent_->fn != nullptr)             \
            apply_edit((rs), parent_->fn(parent_->chg_context, __VA_ARGS__));                      \
    } while (0)

void body_line_out(reply_state &rs, VSTRING *line) {
    EDIT_CALL(rs, repl_body, MILTER_BODY_LINE, line);
}

// Splits replacement data at line feeds; a CR before an LF goes.
int body_data(reply_state &rs, const char *data, ssize_t len) {
    MILTER8 *milter = rs.milter;
    VSTRING *line = milter->body_line;
    for (const char *cp = data, *end = data + len; cp < end;) {
        const char *lf = static_cast<const char *>(memchr(cp, '\n', end - cp));
        if (lf == nullptr) {
            vstring_memcat(line, cp, end - cp);
            if (static_cast<long>(VSTRING_LEN(line)) > packet_limit())
                return comm_error(milter, "milter %s: unreasonable packet length: %ld > %ld",
                                  milter->m.name, static_cast<long>(VSTRING_LEN(line)),
                                  packet_limit());
            break;
        }
        vstring_memcat(line, cp, lf - cp);
        if (VSTRING_LEN(line) > 0 && vstring_end(line)[-1] == '\r')
            vstring_truncate(line, VSTRING_LEN(line) - 1);
        VSTRING_TERMINATE(line);
        body_line_out(rs, line);
        VSTRING_RESET(line);
        cp = lf + 1;
    }
    VSTRING_TERMINATE(line);
    return 0;
}

// A reply other than SMFIR_REPLBODY ends a body replacement.
void body_finish(reply_state &rs) {
    if (rs.body != body_edit::started)
        return;
    VSTRING *line = rs.milter->body_line;
    if (VSTRING_LEN(line) > 0) {
        body_line_out(rs, line);
        VSTRING_RESET(line);
        VSTRING_TERMINATE(line);
    }
    EDIT_CALL(rs, repl_body, MILTER_BODY_END, nullptr);
    rs.body = body_edit::finished;
}

int body_replace(reply_state &rs, ssize_t data_len) {
    MILTER8 *milter = rs.milter;
    if (rs.body == body_edit::finished)
        return conf_error(milter,
                          "milter %s: body replacement requests can't currently be mixed with "
                          "other requests",
                          milter->m.name);
    if (milter8_read_raw(milter, &data_len, milter->buf) < 0)
        return -1;
    if (rs.body == body_edit::none) {
        VSTRING_RESET(milter->body_line);
        VSTRING_TERMINATE(milter->body_line);
        EDIT_CALL(rs, repl_body, MILTER_BODY_START, nullptr);
        rs.body = body_edit::started;
    }
    return body_data(rs, vstring_str(milter->buf), VSTRING_LEN(milter->buf));
}

// Reads the rest of a request that may lack its last string.
int read_optional_string(MILTER8 *milter, ssize_t *data_len, VSTRING *buf) {
    if (*data_len > 0)
        return milter8_read_string(milter, data_len, buf);
    VSTRING_RESET(buf);
    VSTRING_TERMINATE(buf);
    return 0;
}

// One modification request; 0, or -1 after an error.
int modification(reply_state &rs, int cmd, ssize_t data_len) {
    MILTER8 *milter = rs.milter;
    if (rs.event != SMFIC_BODYEOB)
        return comm_error(milter, "milter %s: unexpected filter response %s after event %s",
                          milter->m.name, reply_name(cmd), event_name(rs.event));
    if (cmd == SMFIR_REPLBODY)
        return body_replace(rs, data_len);
    body_finish(rs);

    vstring_ptr arg1(vstring_alloc(100));
    vstring_ptr arg2(vstring_alloc(100));
    unsigned long position = 0;
    const char *space = (milter->ev_mask & SMFIP_HDR_LEADSPC) ? "" : " ";
    switch (cmd) {
    case SMFIR_ADDHEADER:
        if (milter8_read_string(milter, &data_len, arg1.get()) < 0 ||
            milter8_read_string(milter, &data_len, arg2.get()) < 0 ||
            milter8_read_end(milter, data_len) < 0)
            return -1;
        EDIT_CALL(rs, add_header, vstring_str(arg1.get()), space, vstring_str(arg2.get()));
        return 0;
    case SMFIR_INSHEADER:
    case SMFIR_CHGHEADER:
        if (milter8_read_uint32(milter, &data_len, &position) < 0 ||
            milter8_read_string(milter, &data_len, arg1.get()) < 0 ||
            milter8_read_string(milter, &data_len, arg2.get()) < 0 ||
            milter8_read_end(milter, data_len) < 0)
            return -1;
        if (cmd == SMFIR_INSHEADER) {
            // The receiving service's own first header is hidden from filters.
            EDIT_CALL(rs, ins_header, static_cast<long>(position) + 1, vstring_str(arg1.get()),
                      space, vstring_str(arg2.get()));
            return 0;
        }
        if (position == 0)
            position = 1;
        if (VSTRING_LEN(arg1.get()) == 0)
            return conf_error(milter, "milter %s: null change header name", milter->m.name);
        if (VSTRING_LEN(arg2.get()) == 0)
            EDIT_CALL(rs, del_header, static_cast<long>(position), vstring_str(arg1.get()));
        else
            EDIT_CALL(rs, upd_header, static_cast<long>(position), vstring_str(arg1.get()), space,
                      vstring_str(arg2.get()));
        return 0;
    case SMFIR_CHGFROM:
    case SMFIR_ADDRCPT_PAR:
        if (milter8_read_string(milter, &data_len, arg1.get()) < 0 ||
            read_optional_string(milter, &data_len, arg2.get()) < 0 ||
            milter8_read_end(milter, data_len) < 0)
            return -1;
        if (cmd == SMFIR_CHGFROM)
            EDIT_CALL(rs, chg_from, vstring_str(arg1.get()), vstring_str(arg2.get()));
        else
            EDIT_CALL(rs, add_rcpt_par, vstring_str(arg1.get()), vstring_str(arg2.get()));
        return 0;
    case SMFIR_ADDRCPT:
    case SMFIR_DELRCPT:
        if (milter8_read_string(milter, &data_len, arg1.get()) < 0 ||
            milter8_read_end(milter, data_len) < 0)
            return -1;
        if (cmd == SMFIR_ADDRCPT)
            EDIT_CALL(rs, add_rcpt, vstring_str(arg1.get()));
        else
            EDIT_CALL(rs, del_rcpt, vstring_str(arg1.get()));
        return 0;
    }
    msg_panic("milter %s: modification %s", milter->m.name, reply_name(cmd));
}

bool is_modification(int cmd) {
    switch (cmd) {
    case SMFIR_ADDHEADER:
    case SMFIR_INSHEADER:
    case SMFIR_CHGHEADER:
    case SMFIR_CHGFROM:
    case SMFIR_ADDRCPT:
    case SMFIR_ADDRCPT_PAR:
    case SMFIR_DELRCPT:
    case SMFIR_REPLBODY:
        return true;
    default:
        return false;
    }
}

// Reads replies until one decides the event; the event's result.
const char *read_replies(MILTER8 *milter, int event) {
    reply_state rs{.milter = milter, .event = event};
    const char *result = nullptr;
    for (;;) {
        int cmd;
        ssize_t data_len;
        if (milter8_read_resp(milter, event, &cmd, &data_len) < 0)
            return milter->def_reply;
        if (msg_verbose)
            msg_info("reply: %s data %ld bytes", reply_name(cmd), static_cast<long>(data_len));
        if (cmd != SMFIR_REPLBODY)
            body_finish(rs);
        if (is_modification(cmd)) {
            if (modification(rs, cmd, data_len) < 0)
                return milter->def_reply;
            continue;
        }
        switch (cmd) {
        case SMFIR_PROGRESS:
            if (expect_no_data(milter, cmd, data_len) < 0)
                return milter->def_reply;
            continue;
        case SMFIR_QUARANTINE:
            if (milter8_read_string(milter, &data_len, milter->buf) < 0 ||
                milter8_read_end(milter, data_len) < 0)
                return milter->def_reply;
            set_def_reply(milter, REPLY_HOLD);
            continue;
        case SMFIR_REPLYCODE:
            if (milter8_read_string(milter, &data_len, milter->buf) < 0 ||
                milter8_read_end(milter, data_len) < 0)
                return milter->def_reply;
            if (!reply_code_ok(vstring_str(milter->buf))) {
                conf_error(milter, "milter %s: malformed reply: %s", milter->m.name,
                           vstring_str(milter->buf));
                return milter->def_reply;
            }
            fix_reply_code(milter->reply, vstring_str(milter->buf));
            result = is_connection_level(event)
                         ? reject_connection(milter, vstring_str(milter->reply))
                         : vstring_str(milter->reply);
            break;
        case SMFIR_CONTINUE:
        case SMFIR_ACCEPT:
        case SMFIR_REJECT:
        case SMFIR_TEMPFAIL:
        case SMFIR_DISCARD:
        case SMFIR_SHUTDOWN:
        case SMFIR_SKIP:
            if (expect_no_data(milter, cmd, data_len) < 0)
                return milter->def_reply;
            if (cmd == SMFIR_CONTINUE) {
                result = milter->def_reply;
            } else if (cmd == SMFIR_ACCEPT) {
                if (is_connection_level(event)) {
                    close_stream(milter, true);
                    milter->state = MILTER8_STAT_ACCEPT_CON;
                } else {
                    milter->state = MILTER8_STAT_ACCEPT_MSG;
                }
                result = milter->def_reply;
            } else if (cmd == SMFIR_REJECT || cmd == SMFIR_TEMPFAIL) {
                const char *reply = cmd == SMFIR_REJECT ? REPLY_REJECT : REPLY_TEMPFAIL;
                result = is_connection_level(event) ? reject_connection(milter, reply) : reply;
            } else if (cmd == SMFIR_DISCARD) {
                if (is_connection_level(event)) {
                    msg_warn("milter %s: DISCARD action is not allowed for connect or helo",
                             milter->m.name);
                    result = nullptr;
                } else {
                    milter->state = MILTER8_STAT_ACCEPT_MSG;
                    result = REPLY_DISCARD;
                }
            } else if (cmd == SMFIR_SHUTDOWN) {
                result = reject_connection(milter, REPLY_SHUTDOWN);
            } else {
                milter->skip_event_type = event;
                result = milter->def_reply;
            }
            break;
        default:
            comm_error(milter, "milter %s: unexpected filter response %s after event %s",
                       milter->m.name, reply_name(cmd), event_name(event));
            return milter->def_reply;
        }
        if (rs.edit_resp != nullptr &&
            !(result != nullptr && (result[0] == 'D' || result[0] == 'S' || result[0] == '4')))
            return rs.edit_resp;
        return result;
    }
}

} // namespace

const char *milter8_event(MILTER8 *milter, int event, int skip_flag, int no_reply_flag,
                          ARGV *macros, VSTRING *packet) {
    static const char myname[] = "milter8_event";
    if (milter->fp == nullptr || milter->def_reply != nullptr) {
        msg_info("%s: attempt to send event %s to milter %s after error", myname, event_name(event),
                 milter->m.name);
        return milter->def_reply;
    }
    if (milter->np_mask & skip_flag)
        return milter->def_reply;
    if (milter->skip_event_type != 0) {
        if (milter->skip_event_type == event) {
            msg_info("skipping event %s after SMFIR_SKIP from milter %s", event_name(event),
                     milter->m.name);
            return milter->def_reply;
        }
        milter->skip_event_type = 0;
    }
    if (macros != nullptr && macros->argc > 0) {
        VSTRING *buf = milter->mac_buf;
        packet_start(buf, SMFIC_MACRO);
        VSTRING_ADDCH(buf, event);
        for (ssize_t n = 0; n < macros->argc; ++n)
            put_string(buf, macros->argv[n]);
        if (packet_write(milter, buf) < 0)
            return milter->def_reply;
    }
    if (milter->ev_mask & skip_flag)
        return milter->def_reply;
    if (packet_write(milter, packet) < 0)
        return milter->def_reply;
    if (milter->ev_mask & no_reply_flag) {
        if (flush_stream(milter) < 0)
            return milter->def_reply;
        return milter->def_reply;
    }
    return read_replies(milter, event);
}

namespace {

// ---- Connect and negotiate ----

// The option mask that milter_protocol offers, and its version; -1 after
// a configuration error.
int parse_protocol(MILTER8 *milter, int *version, int *mask) {
    std::unique_ptr<char, free_with<myfree>> saved(mystrdup(milter->protocol));
    char *cp = saved.get();
    *version = 0;
    bool no_header_reply = false;
    while (char *word = mystrtok(&cp, PROTOCOL_SEPARATORS)) {
        int word_version = 0;
        for (const auto &entry : version_table)
            if (strlen(word) == 1 && word[0] == '0' + entry.version)
                word_version = entry.version;
        if (word_version != 0 && *version == 0)
            *version = word_version;
        else if (word_version == 0 && strcasecmp(word, "no_header_reply") == 0)
            no_header_reply = true;
        else
            return conf_error(milter, "milter %s: bad protocol information: %s", milter->m.name,
                              milter->protocol);
    }
    if (*version == 0)
        return conf_error(milter, "milter %s: no protocol version information", milter->m.name);
    *mask = version_mask(*version) | (no_header_reply ? SMFIP_NR_HDR : 0);
    return 0;
}

// The endpoint checks that the connect functions would otherwise end the
// process on: an unknown host, a bad address, a path too long.
int check_endpoint(MILTER8 *milter, const char *transport, const char *endpoint) {
    if (strcmp(transport, "inet") != 0) {
        if (strlen(endpoint) > UNIX_PATH_LIMIT)
            return conf_error(milter, "milter %s: unix-domain name too long: %s", milter->m.name,
                              endpoint);
        return 0;
    }
    std::unique_ptr<char, free_with<myfree>> buf(mystrdup(endpoint));
    const char *host;
    const char *port;
    if (const char *err = host_port(buf.get(), &host, "localhost", &port, nullptr))
        return conf_error(milter, "milter %s: bad address %s: %s", milter->m.name, endpoint, err);
    struct addrinfo *res0;
    if (int aierr = hostname_to_sockaddr_pf(host, PF_UNSPEC, port, SOCK_STREAM, &res0)) {
        if (aierr == EAI_AGAIN) {
            errno = EAGAIN;
            return comm_error(milter, "connect to Milter service %s: %m", milter->m.name);
        }
        return conf_error(milter, "milter %s: host/service %s/%s not found: %s", milter->m.name,
                          host, port, MAI_STRERROR(aierr));
    }
    bool usable = false;
    const INET_PROTO_INFO *proto_info = inet_proto_info();
    for (const struct addrinfo *res = res0; res != nullptr; res = res->ai_next)
        for (const unsigned char *fp = proto_info->sa_family_list; *fp; ++fp)
            usable = usable || *fp == res->ai_family;
    freeaddrinfo(res0);
    if (!usable)
        return conf_error(milter, "milter %s: host not found: %s", milter->m.name, endpoint);
    return 0;
}

// The macro stages of a negotiation reply and the lists they replace.
struct macro_stage {
    unsigned long stage;
    char *MILTER_MACROS::*member;
    const char *name;
};

constexpr macro_stage macro_stages[] = {
    {.stage = SMFIM_CONNECT, .member = &MILTER_MACROS::conn_macros, .name = "connect"},
    {.stage = SMFIM_HELO, .member = &MILTER_MACROS::helo_macros, .name = "helo"},
    {.stage = SMFIM_ENVFROM, .member = &MILTER_MACROS::mail_macros, .name = "mail"},
    {.stage = SMFIM_ENVRCPT, .member = &MILTER_MACROS::rcpt_macros, .name = "rcpt"},
    {.stage = SMFIM_DATA, .member = &MILTER_MACROS::data_macros, .name = "data"},
    {.stage = SMFIM_EOM, .member = &MILTER_MACROS::eod_macros, .name = "eom"},
    {.stage = SMFIM_EOH, .member = &MILTER_MACROS::eoh_macros, .name = "eoh"},
};

// The filter's own macro lists, from the rest of the negotiation reply.
int read_macro_lists(MILTER8 *milter, ssize_t data_len) {
    vstring_ptr names(vstring_alloc(100));
    while (data_len > 0) {
        unsigned long stage;
        if (milter8_read_uint32(milter, &data_len, &stage) < 0 ||
            milter8_read_string(milter, &data_len, names.get()) < 0)
            return -1;
        if (milter->m.macros == nullptr)
            milter->m.macros = milter_macros_alloc(MILTER_MACROS_ALLOC_EMPTY);
        const macro_stage *entry = nullptr;
        for (const auto &candidate : macro_stages)
            if (candidate.stage == stage)
                entry = &candidate;
        if (entry == nullptr) {
            msg_warn("milter %s: ignoring unknown macro type %u", milter->m.name,
                     static_cast<unsigned>(stage));
            continue;
        }
        char **target = &(milter->m.macros->*entry->member);
        if (msg_verbose)
            msg_info("override %s macro list with \"%s\"", entry->name, vstring_str(names.get()));
        myfree(*target);
        *target = mystrdup(vstring_str(names.get()));
    }
    return 0;
}

int negotiate(MILTER8 *milter, int version, int offered_mask) {
    packet_start(milter->buf, SMFIC_OPTNEG);
    put_uint32(milter->buf, version);
    put_uint32(milter->buf, SMFIF_ALL_ACTIONS);
    put_uint32(milter->buf, offered_mask);
    uint32_t net = htonl(static_cast<uint32_t>(VSTRING_LEN(milter->buf) - sizeof(uint32_t)));
    memcpy(vstring_str(milter->buf), &net, sizeof(net));
    if (vstream_fwrite(milter->fp, vstring_str(milter->buf), VSTRING_LEN(milter->buf)) !=
            static_cast<ssize_t>(VSTRING_LEN(milter->buf)) ||
        vstream_fflush(milter->fp) != 0)
        return comm_error(milter, "milter %s: write error in initial handshake", milter->m.name);

    int cmd;
    ssize_t data_len;
    if (milter8_read_resp(milter, SMFIC_OPTNEG, &cmd, &data_len) < 0) {
        msg_warn("milter %s: read error in initial handshake", milter->m.name);
        return -1;
    }
    if (cmd != SMFIC_OPTNEG)
        return comm_error(milter, "milter %s: unexpected reply \"%c\" in initial handshake",
                          milter->m.name, cmd);
    unsigned long their_version, actions, options;
    if (milter8_read_uint32(milter, &data_len, &their_version) < 0 ||
        milter8_read_uint32(milter, &data_len, &actions) < 0 ||
        milter8_read_uint32(milter, &data_len, &options) < 0) {
        msg_warn("milter %s: read error in initial handshake", milter->m.name);
        return -1;
    }
    if (their_version > static_cast<unsigned long>(version))
        return comm_error(milter,
                          "milter %s: protocol version %d conflict with MTA protocol version %d",
                          milter->m.name, static_cast<int>(their_version), version);
    if ((actions | SMFIF_ALL_ACTIONS) != SMFIF_ALL_ACTIONS)
        return comm_error(milter,
                          "milter %s: request mask 0x%x conflict with MTA request mask 0x%lx",
                          milter->m.name, static_cast<unsigned>(actions),
                          static_cast<unsigned long>(SMFIF_ALL_ACTIONS));
    milter->version = static_cast<int>(their_version);
    milter->rq_mask = static_cast<int>(actions);
    milter->ev_mask = static_cast<int>(options & MILTER8_KNOWN_OPTIONS);
    if (milter->ev_mask & SMFIP_RCPT_REJ)
        milter->m.flags |= MILTER_FLAG_WANT_RCPT_REJ;
    if (milter->version < version) {
        int mask = version_mask(milter->version);
        if (mask < 0)
            return comm_error(milter, "milter %s: unexpected protocol version %d", milter->m.name,
                              milter->version);
        milter->np_mask |= MILTER8_V4_MASK & ~mask;
    }
    milter->state = MILTER8_STAT_READY;
    set_def_reply(milter, nullptr);
    milter->skip_event_type = 0;
    return read_macro_lists(milter, data_len);
}

} // namespace

int milter8_handshake(MILTER8 *milter) {
    int version;
    int offered_mask;
    if (parse_protocol(milter, &version, &offered_mask) < 0)
        return -1;
    milter->np_mask = MILTER8_V4_MASK & ~offered_mask;
    return negotiate(milter, version, offered_mask);
}

int milter8_connect(MILTER8 *milter) {
    static const char myname[] = "milter8_connect";
    if (milter->fp != nullptr)
        msg_panic("%s: milter %s: socket is not closed", myname, milter->m.name);
    if (milter->m.macros) {
        milter_macros_free(milter->m.macros);
        milter->m.macros = nullptr;
    }
    milter->m.flags &= ~MILTER_FLAG_WANT_RCPT_REJ;

    int version;
    int offered_mask;
    if (parse_protocol(milter, &version, &offered_mask) < 0)
        return -1;

    std::unique_ptr<char, free_with<myfree>> saved(mystrdup(milter->m.name));
    char *endpoint = strchr(saved.get(), ':');
    if (endpoint == nullptr || endpoint == saved.get() || endpoint[1] == 0)
        return conf_error(milter, "Milter service needs transport:endpoint instead of \"%s\"",
                          milter->m.name);
    *endpoint++ = 0;
    const char *transport = saved.get();
    int (*connect_fn)(const char *, int, int);
    if (strcmp(transport, "inet") == 0)
        connect_fn = inet_connect;
    else if (strcmp(transport, "unix") == 0)
        connect_fn = unix_connect;
    else if (strcmp(transport, "local") == 0)
        connect_fn = stream_connect;
    else
        return conf_error(milter, "invalid transport name: %s in Milter service: %s", transport,
                          milter->m.name);
    if (check_endpoint(milter, transport, endpoint) < 0)
        return -1;
    int fd = connect_fn(endpoint, BLOCKING, milter->conn_timeout);
    if (fd < 0)
        return comm_error(milter, "connect to Milter service %s: %m", milter->m.name);
    milter->fp = vstream_fdopen(fd, O_RDWR);
    vstream_control(milter->fp, CA_VSTREAM_CTL_DOUBLE, CA_VSTREAM_CTL_TIMEOUT(milter->cmd_timeout),
                    CA_VSTREAM_CTL_PATH(milter->m.name), CA_VSTREAM_CTL_END);
    if (strcmp(transport, "inet") == 0)
        (void)vstream_tweak_tcp(milter->fp);
    return milter8_handshake(milter);
}

int milter8_write_packet(MILTER8 *milter, VSTRING *buf) {
    return packet_write(milter, buf);
}

int milter8_flush(MILTER8 *milter) {
    return flush_stream(milter);
}

void milter8_packet_start(VSTRING *buf, int cmd) {
    packet_start(buf, cmd);
}

void milter8_packet_uint32(VSTRING *buf, unsigned long value) {
    put_uint32(buf, value);
}

void milter8_packet_uint16(VSTRING *buf, unsigned value) {
    put_uint16(buf, value);
}

void milter8_packet_string(VSTRING *buf, const char *text) {
    put_string(buf, text);
}

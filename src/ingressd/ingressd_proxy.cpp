// ingressd_proxy - the before-queue content filter client.
#include "ingressd_proxy.h"

#include "argv.h"
#include "cleanup_user.h"
#include "connect.h"
#include "fd_mode.h"
#include "ingressd.h"
#include "ingressd_params.h"
#include "mail_error.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "mymalloc.h"
#include "name_mask.h"
#include "rec_type.h"
#include "record.h"
#include "smtp_stream.h"
#include "stringops.h"
#include "vstring.h"
#include "xtext.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Kinds of filter connection errors.
constexpr int PROXY_ERR_KNOWN = 0; // already reported
// This and PROXY_ERR_TIME come from jump_kind() and are logged by ingressd_proxy_rdwr_error().
constexpr int PROXY_ERR_EOF = 1;
constexpr int PROXY_ERR_TIME = 2;

// An XFORWARD command longer than this breaks the SMTP line limit.
constexpr size_t xforward_line_limit = 498;

// Record types of the speed-adjust log.
constexpr int SAVED_WANT = REC_TYPE_RCPT; // the reply the next command expects
constexpr int SAVED_CMD = REC_TYPE_FROM;  // a command (empty: the greeting)
constexpr int SAVED_END = REC_TYPE_END;
// ingressd_proxy_replay_send() panics when a logged reply type has this value.
constexpr int SAVED_WANT_INVALID = 255;

// The speed-adjust log: one per process, nameless, reused.
VSTREAM *speed_adjust_log;

// Feature bits of the filter's XFORWARD EHLO line, in sending order.
constexpr struct {
    // Compared without regard to case with the words of the EHLO reply, and sent to the filter as
    // spelled here.
    const char *name;
    // Needs only to be distinct. The order of the entries, not of the bits, decides the sending
    // order.
    int bit;
} xforward_features[] = {
    {.name = "NAME", .bit = 1 << 0},   {.name = "ADDR", .bit = 1 << 1},
    {.name = "PORT", .bit = 1 << 6},   {.name = "HELO", .bit = 1 << 3},
    {.name = "IDENT", .bit = 1 << 4},  {.name = "PROTO", .bit = 1 << 2},
    {.name = "SOURCE", .bit = 1 << 5},
};

// These four are declared ahead of their definitions to carry the printf attribute, which lets the
// compiler check the arguments of each call against its format.
int ingressd_proxy_cmd(INGRESSD_STATE *state, int want, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int ingressd_proxy_rec_fprintf(INGRESSD_STATE *state, int type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int ingressd_proxy_save_cmd(INGRESSD_STATE *state, int want, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int ingressd_proxy_save_rec_fprintf(INGRESSD_STATE *state, int type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Overwrites the buffer as if the filter had sent this text, so a caller that passes the buffer on
// to the client needs no separate path for local failures.
void fake_server_reply(INGRESSD_STATE *state) {
    const CLEANUP_STAT_DETAIL *detail = cleanup_stat_detail(CLEANUP_STAT_PROXY);

    vstring_sprintf(state->proxy->buffer, "%d %s Error: %s", detail->smtp, detail->dsn,
                    detail->text);
}

// The common exit for a broken filter connection: it logs by kind, marks the session and leaves a
// reply in the buffer. The result is always -1, so callers can return it directly. PROXY_ERR_KNOWN
// skips just the logging.
int ingressd_proxy_rdwr_error(INGRESSD_STATE *state, int kind) {
    const char *myname = "ingressd_proxy_rdwr_error";
    INGRESSD_PROXY *proxy = state->proxy;

    if (proxy == nullptr)
        msg_panic("%s: proxy error %d without proxy handle", myname, kind);
    switch (kind) {
    case PROXY_ERR_EOF:
        msg_warn("lost connection with proxy %s", proxy->service_name);
        break;
    case PROXY_ERR_TIME:
        msg_warn("timeout talking to proxy %s", proxy->service_name);
        break;
    case PROXY_ERR_KNOWN:
        break;
    default:
        msg_panic("%s: unknown proxy %s error %d", myname, proxy->service_name, kind);
    }
    state->error_mask |= MAIL_ERROR_SOFTWARE;
    state->err |= CLEANUP_STAT_PROXY;
    fake_server_reply(state);
    return -1;
}

// A null stream counts as failed, so a command after ingressd_proxy_close() ends in an error
// instead of a crash.
bool stream_failed(VSTREAM *fp) {
    return fp == nullptr || vstream_ferror(fp) || vstream_feof(fp);
}

// A status that is not a timeout is treated as a lost connection.
int jump_kind(int status) {
    return status == SMTP_ERR_TIME ? PROXY_ERR_TIME : PROXY_ERR_EOF;
}

// Accepts "250", "250 ok" and "250-ok" but not "2500". The tests run left to right and stop at the
// terminator of a short line, so nothing behind it is read.
bool is_reply_line(const char *line) {
    return ascii_isdigit(line[0]) && ascii_isdigit(line[1]) && ascii_isdigit(line[2]) &&
           (line[3] == 0 || line[3] == ' ' || line[3] == '-');
}

// Reads one reply into the proxy's buffer.
void read_reply(INGRESSD_PROXY *proxy) {
    VSTREAM *fp = proxy->service_stream;
    VSTRING *line = vstring_alloc(100);

    VSTRING_RESET(proxy->buffer);
    VSTRING_TERMINATE(proxy->buffer);
    for (;;) {
        // Input beyond the line limit is discarded by the flag, so the rest of a long line is not
        // taken for the next reply line. The shortened text is still used.
        int last = smtp_get(line, fp, var_line_limit, SMTP_GET_FLAG_SKIP);
        char *text = printable(vstring_str(line), '?');
        if (last != '\n')
            msg_warn("%s: response longer than %d: %.30s...", proxy->service_name, var_line_limit,
                     text);
        if (msg_verbose)
            msg_info("< %s: %.100s", proxy->service_name, text);
        // The length is tested before the line is added, so the buffer may pass the limit by one
        // line. With 2040 bytes held and a limit of 2048, one more line still goes in; later ones
        // are read but not stored.
        if (VSTRING_LEN(proxy->buffer) < (ssize_t)var_line_limit) {
            if (VSTRING_LEN(proxy->buffer) > 0)
                vstring_strcat(proxy->buffer, "\r\n");
            vstring_strcat(proxy->buffer, text);
        }
        // Garbage does not end the reply; reading goes on until a well-formed final line. A
        // timeout or lost connection leaves the loop through the vstream_setjmp() in send_cmd().
        if (!is_reply_line(text)) {
            msg_warn("received garbage from proxy %s: %.100s", proxy->service_name, text);
            continue;
        }
        // A hyphen after the code announces another line: "250-SIZE" continues, while "250 OK" and
        // a bare "250" end the reply.
        if (text[3] != '-')
            break;
    }
    vstring_free(line);
}

// A command to the filter; a null command reads the greeting.
int send_cmd(INGRESSD_STATE *state, int want, const char *command) {
    INGRESSD_PROXY *proxy = state->proxy;
    VSTREAM *fp = proxy->service_stream;

    // The failure was reported when it happened, or the stream was closed, hence no second log
    // line.
    if (stream_failed(fp))
        return ingressd_proxy_rdwr_error(state, PROXY_ERR_KNOWN);
    // Writing the command and reading the reply share one guard, so an I/O error or timeout in
    // either comes back as a nonzero status.
    int status = vstream_setjmp(fp, [&] {
        if (command) {
            if (msg_verbose)
                msg_info("> %s: %s", proxy->service_name, command);
            smtp_fputs(command, (ssize_t)strlen(command), fp);
        }
        // When no reply is read, the command could stay in the output buffer, so it is flushed
        // explicitly.
        if (want != INGRESSD_PROXY_WANT_NONE)
            read_reply(proxy);
        else
            smtp_flush(fp);
    });
    if (status != 0)
        return ingressd_proxy_rdwr_error(state, jump_kind(status));
    // With INGRESSD_PROXY_WANT_ANY the reply is left in the buffer for the caller to judge.
    if (want == INGRESSD_PROXY_WANT_NONE || want == INGRESSD_PROXY_WANT_ANY)
        return 0;
    const char *reply = vstring_str(proxy->buffer);
    // Only the first character counts: a want of '2' accepts 220 and 250 alike.
    if (reply[0] == want)
        return 0;
    msg_warn("proxy %s rejected \"%s\": \"%s\"", proxy->service_name,
             command ? command : "connection request", reply);
    // A proper refusal keeps the filter's own text in the buffer and does not mark the session as
    // failed. Another mismatch, such as 354 where '2' was wanted, means that the two sides are out
    // of step; it gets the generic error reply.
    if (reply[0] == '4' || reply[0] == '5')
        return -1;
    return ingressd_proxy_rdwr_error(state, PROXY_ERR_KNOWN);
}

// The zero in the attribute says that the arguments come as a va_list, so the compiler checks the
// format alone.
std::string vformat(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));

std::string vformat(const char *format, va_list ap) {
    VSTRING *buf = vstring_alloc(100);
    vstring_vsprintf(buf, format, ap);
    std::string text(vstring_str(buf));
    vstring_free(buf);
    return text;
}

int ingressd_proxy_cmd(INGRESSD_STATE *state, int want, const char *format, ...) {
    // Without a format there is nothing to expand; send_cmd() takes the null command as a request
    // to read the greeting.
    if (format == nullptr)
        return send_cmd(state, want, nullptr);
    va_list ap;
    va_start(ap, format);
    std::string command = vformat(format, ap);
    va_end(ap);
    return send_cmd(state, want, command.c_str());
}

// Sends message content and reads no reply. Success is reported by returning the same type, as a
// record writer does, and failure by REC_TYPE_ERROR, so callers compare the result with the type
// they passed.
int ingressd_proxy_rec_put(INGRESSD_STATE *state, int type, const char *data, ssize_t len) {
    INGRESSD_PROXY *proxy = state->proxy;
    VSTREAM *fp = proxy->service_stream;

    if (type != REC_TYPE_NORM && type != REC_TYPE_CONT)
        msg_panic("%s: need REC_TYPE_NORM or REC_TYPE_CONT", "ingressd_proxy_rec_put");
    if (stream_failed(fp)) {
        (void)ingressd_proxy_rdwr_error(state, PROXY_ERR_KNOWN);
        return REC_TYPE_ERROR;
    }
    int status = vstream_setjmp(fp, [&] {
        // REC_TYPE_NORM is a whole line and gets its line ending here. REC_TYPE_CONT is a piece of
        // a longer line and is written without one.
        if (type == REC_TYPE_NORM)
            smtp_fputs(data, len, fp);
        else
            smtp_fwrite(data, len, fp);
    });
    if (status != 0) {
        (void)ingressd_proxy_rdwr_error(state, jump_kind(status));
        return REC_TYPE_ERROR;
    }
    return type;
}

int ingressd_proxy_rec_fprintf(INGRESSD_STATE *state, int type, const char *format, ...) {
    // Formatted text is a complete line, so a continuation type makes no sense here.
    if (type != REC_TYPE_NORM)
        msg_panic("%s: need REC_TYPE_NORM", "ingressd_proxy_rec_fprintf");
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    return ingressd_proxy_rec_put(state, type, text.data(), (ssize_t)text.size());
}

// The XFORWARD protocol has its own word for a missing value, so null and the internal "unknown"
// are both translated to it.
const char *or_unavailable(const char *value) {
    return value == nullptr || strcmp(value, "unknown") == 0 ? "[UNAVAILABLE]" : value;
}

// The value of one XFORWARD attribute: what a front end forwarded to us,
// else what we know of the client.
const char *xforward_value(INGRESSD_STATE *state, const char *name) {
    const INGRESSD_XFORWARD_ATTR *xp = &state->xforward;
    // One forwarded client attribute switches name, address, port, HELO and protocol together. If
    // the front end gave a name but no port, the port is reported as "[UNAVAILABLE]" rather than
    // taken from the front end's own connection.
    bool forwarded = (xp->flags & INGRESSD_XFORWARD_FLAG_CLIENT_MASK) != 0;

    if (strcmp(name, "NAME") == 0)
        return or_unavailable(forwarded ? xp->name : state->name);
    if (strcmp(name, "ADDR") == 0)
        return or_unavailable(forwarded ? xp->rfc_addr : state->rfc_addr);
    if (strcmp(name, "PORT") == 0)
        return or_unavailable(forwarded ? xp->port : state->port);
    // Only null counts as missing here; a HELO text of "unknown" is passed on as it is.
    if (strcmp(name, "HELO") == 0) {
        const char *helo = forwarded ? xp->helo_name : state->helo_name;
        return helo ? helo : "[UNAVAILABLE]";
    }
    // Does not depend on the client attributes: a forwarded identifier wins, then our queue ID if
    // there is one yet.
    if (strcmp(name, "IDENT") == 0)
        return xp->ident ? xp->ident : state->queue_id ? state->queue_id : "[UNAVAILABLE]";
    if (strcmp(name, "PROTO") == 0)
        return or_unavailable(forwarded ? xp->protocol : state->protocol);
    // What remains of the feature table is SOURCE. A null context or one other than "local" is
    // reported as REMOTE.
    const char *context =
        (xp->flags & INGRESSD_XFORWARD_FLAG_DOMAIN) ? xp->domain : state->rewrite_context;
    return context && strcmp(context, "local") == 0 ? "LOCAL" : "REMOTE";
}

// The filter's XFORWARD features, from its EHLO reply.
int xforward_announced(const char *reply) {
    // Works on the lines that read_reply() joined with CRLF. The line "250-XFORWARD NAME ADDR"
    // gives bits 1 and 2, so a mask of 3; unknown words add nothing.
    int mask = 0;
    std::string text(reply);
    size_t pos = 0;

    while (pos < text.size()) {
        size_t eol = text.find("\r\n", pos);
        std::string line = text.substr(pos, eol == std::string::npos ? eol : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 2;
        // A bare "250" has no text, and the step over code and separator below needs four
        // characters.
        if (line.size() < 4)
            continue;
        ARGV *words = argv_split(line.c_str() + 4, " \t");
        if (words->argc > 0 && strcasecmp(words->argv[0], "XFORWARD") == 0)
            for (int n = 1; n < words->argc; n++)
                for (const auto &feature : xforward_features)
                    if (strcasecmp(words->argv[n], feature.name) == 0)
                        mask |= feature.bit;
        argv_free(words);
    }
    return mask;
}

// Each piece begins with a space, so none stands after the command name in the format.
int send_xforward(INGRESSD_STATE *state, const std::string &pieces) {
    return ingressd_proxy_cmd(state, INGRESSD_PROXY_WANT_OK, "XFORWARD%s", pieces.c_str());
}

// The attributes that the filter supports, in pieces " NAME=value", as
// few commands as the line limit allows.
int forward_attributes(INGRESSD_STATE *state, int features) {
    const size_t command_len = strlen("XFORWARD");
    VSTRING *quoted = vstring_alloc(100);
    std::string pieces;
    int status = 0;

    for (const auto &feature : xforward_features) {
        if ((features & feature.bit) == 0)
            continue;
        // The xtext form writes a space as "+20", so a value cannot break up the words of the
        // command.
        xtext_quote(quoted, xforward_value(state, feature.name), "");
        std::string piece = std::string(" ") + feature.name + "=" + vstring_str(quoted);
        if (piece.size() > xforward_line_limit)
            msg_warn("%s command payload %s=%.10s... exceeds SMTP protocol limit", "XFORWARD",
                     feature.name, vstring_str(quoted));
        // The 8 characters of "XFORWARD" count too. With 300 characters collected, a piece of 190
        // makes 498 and still fits; one of 200 makes 508, so the 300 are sent first. The test for
        // empty pieces keeps an oversized first piece from causing a command without attributes.
        if (!pieces.empty() && command_len + pieces.size() + piece.size() > xforward_line_limit) {
            // After a failure the rest is not sent: the status also blocks the final send below,
            // and the quoting buffer is still freed.
            if ((status = send_xforward(state, pieces)) != 0)
                break;
            pieces.clear();
        }
        pieces += piece;
    }
    if (status == 0 && !pieces.empty())
        status = send_xforward(state, pieces);
    vstring_free(quoted);
    return status;
}

// Runs the SMTP dialogue up to and including the sender: greeting, EHLO, XFORWARD if announced,
// then the MAIL command. A result of -1 leaves a reply in the proxy's buffer for the client.
// Speed-adjust mode calls this at the final dot, otherwise it runs when the handle is created.
int ingressd_proxy_connect(INGRESSD_STATE *state) {
    INGRESSD_PROXY *proxy = state->proxy;
    const char *endpoint = proxy->service_name;
    // Without "unix:" the endpoint is TCP, and there the "inet:" prefix is optional.
    bool tcp = strncmp(endpoint, "unix:", 5) != 0;
    int fd;

    if (!tcp)
        fd = unix_connect(endpoint + 5, BLOCKING, proxy->timeout);
    else
        fd = inet_connect(strncmp(endpoint, "inet:", 5) == 0 ? endpoint + 5 : endpoint, BLOCKING,
                          proxy->timeout);
    if (fd < 0) {
        msg_warn("connect to proxy filter %s: %m", proxy->service_name);
        fake_server_reply(state);
        return -1;
    }
    proxy->service_stream = vstream_fdopen(fd, O_RDWR);
    if (tcp)
        (void)vstream_tweak_tcp(proxy->service_stream);
    smtp_stream_setup(proxy->service_stream, proxy->timeout, 0);
    if (ingressd_proxy_cmd(state, INGRESSD_PROXY_WANT_OK, nullptr) != 0 ||
        ingressd_proxy_cmd(state, INGRESSD_PROXY_WANT_OK, "EHLO %s", proxy->ehlo_name) != 0) {
        // A refused greeting or EHLO concerns us and not the client, so the filter's words are
        // replaced by the generic error.
        fake_server_reply(state);
        ingressd_proxy_close(state);
        return -1;
    }
    // Taken from the EHLO reply right away, because the next command overwrites the buffer.
    int features = xforward_announced(vstring_str(proxy->buffer));
    if (features != 0 && forward_attributes(state, features) != 0) {
        fake_server_reply(state);
        ingressd_proxy_close(state);
        return -1;
    }
    // The command is passed as an argument, since an address may contain percent signs. Unlike the
    // steps before, a refusal is kept in the buffer: it is the filter's verdict on this sender.
    if (ingressd_proxy_cmd(state, INGRESSD_PROXY_WANT_OK, "%s", proxy->mail_from) != 0) {
        ingressd_proxy_close(state);
        return -1;
    }
    return 0;
}

// Speed adjust: the transaction is recorded in the log until the dot.

int ingressd_proxy_replay_rdwr_error(INGRESSD_STATE *state) {
    // The counterpart of ingressd_proxy_rdwr_error() for the log file: the same reply and session
    // mark, but the error is classed as a resource problem.
    msg_warn("proxy speed-adjust log I/O error: %m");
    state->error_mask |= MAIL_ERROR_RESOURCE;
    state->err |= CLEANUP_STAT_PROXY;
    fake_server_reply(state);
    return -1;
}

void ingressd_proxy_replay_setup(INGRESSD_STATE *state) {
    const char *myname = "ingressd_proxy_replay_setup";

    if (speed_adjust_log != nullptr) {
        // replay_reset() rewinds the log after each transaction. Another offset means that this
        // was skipped and old records could mix with new mail.
        off_t offset = vstream_ftell(speed_adjust_log);
        if (offset != 0)
            msg_panic("%s: bad before-queue filter speed-adjust log offset %lu", myname,
                      (unsigned long)offset);
        // Clears the error and end-of-file marks that earlier use may have left on the stream.
        vstream_clearerr(speed_adjust_log);
        if (msg_verbose)
            msg_info("%s: reuse speed-adjust stream fd=%d", myname,
                     vstream_fileno(speed_adjust_log));
    } else {
        speed_adjust_log = mail_queue_enter(MAIL_QUEUE_INCOMING, 0600, nullptr);
        // Only the descriptor remains: nothing in the queue to clean up.
        if (unlink(VSTREAM_PATH(speed_adjust_log)) < 0)
            msg_warn("remove before-queue filter speed-adjust log %s: %m",
                     VSTREAM_PATH(speed_adjust_log));
        if (msg_verbose)
            msg_info("%s: new speed-adjust stream fd=%d", myname, vstream_fileno(speed_adjust_log));
    }
    // From here on the save functions write through proxy->stream, which ingressd_proxy_close()
    // sets to null without closing the log.
    state->proxy->stream = speed_adjust_log;
}

int ingressd_proxy_replay_send(INGRESSD_STATE *state) {
    const char *myname = "ingressd_proxy_replay_send";
    INGRESSD_PROXY *proxy = state->proxy;
    VSTREAM *log = proxy->stream;

    if (log == nullptr)
        msg_panic("%s: no before-queue filter speed-adjust log", myname);
    // The end mark is written and flushed before the filter is contacted, so a full disk shows up
    // without opening a connection.
    if (rec_fputs(log, SAVED_END, "") < 0 || vstream_fflush(log) != 0)
        return ingressd_proxy_replay_rdwr_error(state);
    if (ingressd_proxy_connect(state) < 0)
        return -1;
    if (vstream_fseek(log, 0, SEEK_SET) < 0)
        return ingressd_proxy_replay_rdwr_error(state);
    VSTRING *buf = vstring_alloc(100);
    int want = -1;
    int status = 0;
    for (;;) {
        int type = rec_get(log, buf, 0);
        const char *text = vstring_str(buf);
        // The expected reply is logged as a decimal character code: '2' is stored as "50" and read
        // back as 50.
        if (type == SAVED_WANT) {
            if (!*text || strspn(text, "0123456789") != strlen(text) ||
                (want = atoi(text)) == SAVED_WANT_INVALID)
                msg_panic("%s: malformed server reply type: %s", myname, text);
        } else if (type == SAVED_CMD) {
            if (want < 0)
                msg_panic("%s: missing server reply type", myname);
            // An empty record stands for the greeting. Other text goes through "%s", so percent
            // signs in it are not expanded a second time.
            status = *text ? ingressd_proxy_cmd(state, want, "%s", text)
                           : ingressd_proxy_cmd(state, want, nullptr);
            // Forces each logged command to bring its own expected reply; a leftover one would
            // hide a damaged log.
            want = -1;
        } else if (type == REC_TYPE_NORM || type == REC_TYPE_CONT) {
            // The record length is used rather than the string length, so null bytes in the
            // message survive.
            status = ingressd_proxy_rec_put(state, type, text, VSTRING_LEN(buf)) == type ? 0 : -1;
        } else if (type == SAVED_END) {
            // The last command before this mark is the dot, so the buffer now holds the filter's
            // answer to the whole message.
            break;
        } else if (type < 0) {
            // A read error, or a log that stops before its end mark.
            status = ingressd_proxy_replay_rdwr_error(state);
        } else {
            msg_panic("%s: unexpected record type; %d", myname, type);
        }
        // The first refusal or error stops the replay, with the matching reply in the buffer.
        if (status != 0)
            break;
    }
    vstring_free(buf);
    return status;
}

// Until the dot, 0 means only that the command was logged: no filter has seen it and the buffer
// holds no reply to it. The result for the dot is that of the whole replay, so an early refusal by
// the filter surfaces only there.
int ingressd_proxy_save_cmd(INGRESSD_STATE *state, int want, const char *format, ...) {
    VSTREAM *log = state->proxy->stream;
    std::string command;

    // Closed after a refusal at the end of the message: no more commands.
    if (log == nullptr)
        return ingressd_proxy_rdwr_error(state, PROXY_ERR_KNOWN);
    if (vstream_ferror(log))
        return ingressd_proxy_replay_rdwr_error(state);
    // A null format leaves the command empty, which the replay takes as the greeting.
    if (format) {
        va_list ap;
        va_start(ap, format);
        command = vformat(format, ap);
        va_end(ap);
    }
    // The expected reply goes in first, because the replay must know it by the time it reaches the
    // command.
    if (rec_fprintf(log, SAVED_WANT, "%d", want) < 0 ||
        rec_put(log, SAVED_CMD, command.data(), (ssize_t)command.size()) < 0)
        return ingressd_proxy_replay_rdwr_error(state);
    // The dot ends the transaction: now the filter gets all of it.
    if (command == ".")
        return ingressd_proxy_replay_send(state);
    return 0;
}

int ingressd_proxy_save_rec_put(INGRESSD_STATE *state, int type, const char *data, ssize_t len) {
    const char *myname = "ingressd_proxy_save_rec_put";
    VSTREAM *log = state->proxy->stream;

    // The other types serve as marks in the log, so content written with one of them would be
    // replayed as a command or as the end.
    if (type != REC_TYPE_NORM && type != REC_TYPE_CONT)
        msg_panic("%s: need REC_TYPE_NORM or REC_TYPE_CONT", myname);
    // Stricter than ingressd_proxy_save_cmd(), which answers a closed stream with an error:
    // content at this point is a mistake of the caller.
    if (log == nullptr)
        msg_panic("%s: attempt to use closed stream", myname);
    if (rec_put(log, type, data, len) < 0) {
        (void)ingressd_proxy_replay_rdwr_error(state);
        return REC_TYPE_ERROR;
    }
    return type;
}

int ingressd_proxy_save_rec_fprintf(INGRESSD_STATE *state, int type, const char *format, ...) {
    if (type != REC_TYPE_NORM)
        msg_panic("%s: need REC_TYPE_NORM", "ingressd_proxy_save_rec_fprintf");
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    return ingressd_proxy_save_rec_put(state, type, text.data(), (ssize_t)text.size());
}

// Empties the log for the next transaction, or gives it up.
void replay_reset() {
    VSTREAM *log = speed_adjust_log;

    if (log == nullptr)
        return;
    if (!vstream_ferror(log)) {
        // The rewind gives the zero offset that the setup insists on, and the truncation drops the
        // records of the finished transaction. If either fails, the log is closed below.
        if (vstream_fseek(log, 0, SEEK_SET) < 0) {
            msg_warn("seek before-queue filter speed-adjust log: %m");
        } else if (ftruncate(vstream_fileno(log), 0) < 0) {
            msg_warn("truncate before-queue filter speed-adjust log: %m");
        } else {
            return;
        }
    }
    (void)vstream_fclose(log);
    // Makes the next setup create a new file.
    speed_adjust_log = nullptr;
}

} // namespace

bool ingressd_proxy_wanted(const INGRESSD_STATE *state) {
    return *var_ingressd_proxy_filt && !ingressd_stand_alone(state);
}

// The service, EHLO and sender strings are stored as pointers and must outlive the handle. On -1
// the handle stays in place so that the caller can read the reply from its buffer; it still has to
// be released with ingressd_proxy_free().
int ingressd_proxy_create(INGRESSD_STATE *state, int flags, const char *service, int timeout,
                          const char *ehlo_name, const char *mail_from) {
    if (state->proxy != nullptr)
        msg_panic("ingressd_proxy_create: handle still exists");
    INGRESSD_PROXY *proxy = static_cast<INGRESSD_PROXY *>(mymalloc(sizeof(*proxy)));
    *proxy = INGRESSD_PROXY{};
    proxy->buffer = vstring_alloc(100);
    proxy->flags = flags;
    proxy->service_name = service;
    proxy->timeout = timeout;
    proxy->ehlo_name = ehlo_name;
    proxy->mail_from = mail_from;
    // Set before the log setup and the connection, since both find the handle through the state.
    state->proxy = proxy;
    // In this mode creation succeeds without contacting the filter, so an unreachable filter is
    // noticed only at the dot.
    if (flags & INGRESSD_PROXY_FLAG_SPEED_ADJUST) {
        proxy->cmd = ingressd_proxy_save_cmd;
        proxy->rec_fprintf = ingressd_proxy_save_rec_fprintf;
        proxy->rec_put = ingressd_proxy_save_rec_put;
        ingressd_proxy_replay_setup(state);
        return 0;
    }
    proxy->cmd = ingressd_proxy_cmd;
    proxy->rec_fprintf = ingressd_proxy_rec_fprintf;
    proxy->rec_put = ingressd_proxy_rec_put;
    if (ingressd_proxy_connect(state) < 0)
        return -1;
    // In direct mode commands and content share the connection, and ingressd_proxy_close() clears
    // both pointers.
    proxy->stream = proxy->service_stream;
    return 0;
}

// Ends the connection but keeps the handle and its buffer, so the last reply can still be read. A
// second call finds null pointers and does nothing more.
void ingressd_proxy_close(INGRESSD_STATE *state) {
    INGRESSD_PROXY *proxy = state->proxy;

    // The log stays open for the process; this transaction is done with it.
    if (proxy->flags & INGRESSD_PROXY_FLAG_SPEED_ADJUST)
        proxy->stream = nullptr;
    if (proxy->service_stream) {
        (void)vstream_fclose(proxy->service_stream);
        if (proxy->stream == proxy->service_stream)
            proxy->stream = nullptr;
        proxy->service_stream = nullptr;
    }
}

// Needs an existing handle. The log is reset while the flags can still be read, and the null
// pointer at the end is what lets ingressd_proxy_create() run again.
void ingressd_proxy_free(INGRESSD_STATE *state) {
    INGRESSD_PROXY *proxy = state->proxy;

    ingressd_proxy_close(state);
    vstring_free(proxy->buffer);
    if (proxy->flags & INGRESSD_PROXY_FLAG_SPEED_ADJUST)
        replay_reset();
    myfree(proxy);
    state->proxy = nullptr;
}

// Turns the option list into the flags for ingressd_proxy_create(). Case is ignored, and an
// unknown option is a fatal error, so a misspelt setting does not pass unnoticed.
int ingressd_proxy_parse_opts(const char *param_name, const char *value) {
    static const NAME_MASK proxy_opts[] = {
        {"speed_adjust", INGRESSD_PROXY_FLAG_SPEED_ADJUST},
        {nullptr, 0},
    };
    return name_mask_delim_opt(param_name, proxy_opts, value, NAME_MASK_DEFAULT_DELIM,
                               NAME_MASK_FATAL | NAME_MASK_CASELESS);
}

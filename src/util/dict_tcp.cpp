// dict_tcp.cpp - the "tcp" table type: client of a line-oriented lookup
// server.
#include "dict_tcp.h"

#include "connect.h"
#include "dict_tcp_private.h"
#include "doze.h"
#include "fd_mode.h"
#include "hex_quote.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring_get.h"

// Pause between two tries of one lookup, in microseconds. Ten tries have nine pauses between them,
// so a lookup that fails throughout spends 9 seconds pausing at this value.
unsigned dict_tcp_retry_pause_usec = 1000000;

namespace {

constexpr int DICT_TCP_MAXTRY = 10;
constexpr int DICT_TCP_TMOUT = 100;   // seconds, to connect and for each read and write
constexpr int DICT_TCP_MAXLEN = 4096; // reply line bytes, the newline included

// The DICT head must stay first, as the methods cast between the two types. The buffers are null
// until the first connection succeeds and then last until close, across reconnects.
struct DICT_TCP {
    DICT dict;
    VSTRING *raw_buf; // decoded reply value
    VSTRING *hex_buf; // encoded request, then the reply line
    VSTREAM *fp;      // null while disconnected
};

// On failure fp stays null, so the next try connects again.
bool dict_tcp_connect(DICT_TCP *dict_tcp) {
    int fd = inet_connect(dict_tcp->dict.name, NON_BLOCKING, DICT_TCP_TMOUT);

    if (fd < 0) {
        msg_warn("connect to TCP map %s: %m", dict_tcp->dict.name);
        return false;
    }
    close_on_exec(fd, CLOSE_ON_EXEC);
    dict_tcp->fp = vstream_fdopen(fd, O_RDWR);
    vstream_control(dict_tcp->fp, CA_VSTREAM_CTL_PATH(dict_tcp->dict.name),
                    CA_VSTREAM_CTL_TIMEOUT(DICT_TCP_TMOUT), CA_VSTREAM_CTL_END);
    // Both buffers are allocated together, so testing one stands for both; a reconnect finds them
    // in place.
    if (dict_tcp->raw_buf == nullptr) {
        dict_tcp->raw_buf = vstring_alloc(10);
        dict_tcp->hex_buf = vstring_alloc(10);
    }
    return true;
}

void dict_tcp_disconnect(DICT_TCP *dict_tcp) {
    (void)vstream_fclose(dict_tcp->fp);
    dict_tcp->fp = nullptr;
}

// The reply line with unprintable bytes shown as "_", for messages.
const char *shown(VSTRING *line) {
    return printable(vstring_str(line), '_');
}

// "done" ends the lookup, even when the outcome is an error; "retry" lets dict_tcp_lookup() pause
// and try again on a new connection.
enum class attempt { done, retry };

// One exchange on the connection; sets *value and dict.error when done.
attempt dict_tcp_exchange(DICT_TCP *dict_tcp, const char *key, const char **value) {
    const char *myname = "dict_tcp_lookup";
    DICT *dict = &dict_tcp->dict;

    if (dict_tcp->fp == nullptr && !dict_tcp_connect(dict_tcp))
        return attempt::retry;

    // The key is encoded so that its bytes cannot break the one-line request. The same buffer
    // takes the reply below, after which the encoded request is gone.
    hex_quote(dict_tcp->hex_buf, key);
    vstream_fprintf(dict_tcp->fp, "get %s\n", vstring_str(dict_tcp->hex_buf));
    if (msg_verbose)
        msg_info("%s: send: get %s", myname, vstring_str(dict_tcp->hex_buf));
    // A failed write shows as end of input below.
    (void)vstream_fflush(dict_tcp->fp);

    int last = vstring_get_nonl_bound(dict_tcp->hex_buf, dict_tcp->fp, DICT_TCP_MAXLEN);
    if (last == VSTREAM_EOF) {
        msg_warn("read TCP map reply from %s: unexpected EOF (%m)", dict->name);
        dict_tcp_disconnect(dict_tcp);
        return attempt::retry;
    }
    // Reading stopped at the length limit. The rest of the line is still unread and would be taken
    // for the next reply, so the connection cannot be kept.
    if (last != '\n') {
        msg_warn("read TCP map reply from %s: text longer than %d", dict->name, DICT_TCP_MAXLEN);
        dict_tcp_disconnect(dict_tcp);
        return attempt::retry;
    }
    if (msg_verbose)
        msg_info("%s: recv: %s", myname, vstring_str(dict_tcp->hex_buf));

    const char *line = vstring_str(dict_tcp->hex_buf);
    *value = nullptr;
    // Retry is the default outcome; just the '2' and '5' replies below clear it.
    dict->error = DICT_ERR_RETRY;
    // The tests run left to right and stop at the terminator of a short line: for "20" the third
    // test fails on the null byte and line[3] is not read. The last test also decodes the value
    // into raw_buf.
    if (!ascii_isdigit(static_cast<unsigned char>(line[0])) ||
        !ascii_isdigit(static_cast<unsigned char>(line[1])) ||
        !ascii_isdigit(static_cast<unsigned char>(line[2])) ||
        !ascii_isspace(static_cast<unsigned char>(line[3])) ||
        hex_unquote(dict_tcp->raw_buf, line + 4) == nullptr) {
        msg_warn("read TCP map reply from %s: malformed reply: %.100s", dict->name,
                 shown(dict_tcp->hex_buf));
        dict_tcp_disconnect(dict_tcp);
        return attempt::done;
    }
    // The first digit alone decides. "200 abc" yields "abc" and "500 abc" yields null without an
    // error; both keep the connection for the next lookup. A '4' or another digit yields null with
    // the retry error and drops it.
    switch (line[0]) {
    case '4':
        if (msg_verbose)
            msg_info("%s: soft error: %s", myname, shown(dict_tcp->hex_buf));
        dict_tcp_disconnect(dict_tcp);
        break;
    case '5':
        if (msg_verbose)
            msg_info("%s: not found: %s", myname, shown(dict_tcp->hex_buf));
        dict->error = DICT_ERR_NONE;
        break;
    case '2':
        if (msg_verbose)
            msg_info("%s: found: %s", myname, shown(dict_tcp->hex_buf));
        dict->error = DICT_ERR_NONE;
        *value = vstring_str(dict_tcp->raw_buf);
        break;
    default:
        msg_warn("read TCP map reply from %s: bad status code: %.100s", dict->name, line);
        dict_tcp_disconnect(dict_tcp);
        break;
    }
    return attempt::done;
}

// A found value points into raw_buf, so it holds until a later lookup decodes another reply or the
// table is closed.
const char *dict_tcp_lookup(DICT *dict, const char *key) {
    auto *dict_tcp = reinterpret_cast<DICT_TCP *>(dict);
    const char *value = nullptr;

    dict->error = DICT_ERR_NONE;
    if (msg_verbose)
        msg_info("%s: key %s", "dict_tcp_lookup", key);
    // Folded once, before the loop, so that every try sends the same key.
    if (dict->flags & DICT_FLAG_FOLD_MUL)
        key = dict_fold_key(dict, key);

    for (int tries = 0; tries < DICT_TCP_MAXTRY; tries++) {
        if (tries > 0)
            doze(dict_tcp_retry_pause_usec);
        if (dict_tcp_exchange(dict_tcp, key, &value) == attempt::done)
            return value;
    }
    dict->error = DICT_ERR_RETRY;
    return nullptr;
}

void dict_tcp_close(DICT *dict) {
    auto *dict_tcp = reinterpret_cast<DICT_TCP *>(dict);

    // A table may be closed before it ever connected, or after a disconnect that left the buffers
    // allocated, so each member is tested by itself.
    if (dict_tcp->fp)
        (void)vstream_fclose(dict_tcp->fp);
    if (dict_tcp->raw_buf)
        vstring_free(dict_tcp->raw_buf);
    if (dict_tcp->hex_buf)
        vstring_free(dict_tcp->hex_buf);
    dict_free(dict);
}

} // namespace

// Does not contact the server: the first lookup connects. A refused use returns a surrogate, which
// still has to be closed by the caller.
DICT *dict_tcp_open(const char *endpoint, int open_flags, int dict_flags) {
    if (dict_flags & DICT_FLAG_NO_UNAUTH)
        return dict_surrogate(DICT_TYPE_TCP, endpoint, open_flags, dict_flags,
                              "%s:%s map is not allowed for security sensitive data", DICT_TYPE_TCP,
                              endpoint);
    if ((open_flags & O_ACCMODE) != O_RDONLY)
        return dict_surrogate(DICT_TYPE_TCP, endpoint, open_flags, dict_flags,
                              "%s:%s map requires O_RDONLY access mode", DICT_TYPE_TCP, endpoint);

    auto *dict_tcp =
        reinterpret_cast<DICT_TCP *>(dict_alloc(DICT_TYPE_TCP, endpoint, sizeof(DICT_TCP)));
    dict_tcp->dict.lookup = dict_tcp_lookup;
    dict_tcp->dict.close = dict_tcp_close;
    dict_tcp->dict.flags = dict_flags | DICT_FLAG_PATTERN;
    if (dict_flags & DICT_FLAG_FOLD_MUL)
        dict_tcp->dict.fold_buf = vstring_alloc(10);
    dict_tcp->raw_buf = nullptr;
    dict_tcp->hex_buf = nullptr;
    dict_tcp->fp = nullptr;
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(&dict_tcp->dict);
    return &dict_tcp->dict;
}

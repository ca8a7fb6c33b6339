// dict_proxy.cpp - tables answered by the table-proxy service.
#include "dict_proxy.h"

#include "attr.h"
#include "clnt_stream.h"
#include "clnt_stream_private.h"
#include "exact_reply.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace {

struct DICT_PROXY {
    DICT dict;         // "proxy", with the proxied "type:name" as name
    CLNT_STREAM *clnt; // the shared connection to the service
    const char *service;
    int inst_flags;  // the caller's flags within DICT_FLAG_INST_MASK
    VSTRING *reskey; // key of a sequence reply
    VSTRING *result; // value of a lookup or sequence reply
};

// One connection per service, shared by every table of the process.
CLNT_STREAM *tablegate_stream;
CLNT_STREAM *tablewrite_stream;

// When a failed exchange is not worth a warning: the ordinary signs of a
// connection that the service closed or of a service that restarted.
enum class quiet_rule {
    open,    // EPIPE or ENOENT, always
    request, // 0, EPIPE or ENOENT, on the first attempt only
};

bool is_quiet(quiet_rule rule, int attempts) {
    if (msg_verbose)
        return false;
    if (rule == quiet_rule::open)
        return errno == EPIPE || errno == ENOENT;
    return attempts == 1 && (errno == 0 || errno == EPIPE || errno == ENOENT);
}

// The attribute layer logs every name and value at verbose level: for a
// table that holds secrets it stays silent during the exchange.
class secret_guard {
public:
    explicit secret_guard(bool secret) : saved_(msg_verbose) {
        if (secret)
            msg_verbose = 0;
    }

    ~secret_guard() { msg_verbose = saved_; }

    secret_guard(const secret_guard &) = delete;
    secret_guard &operator=(const secret_guard &) = delete;

private:
    int saved_;
};

// Runs exchange(stream) until it converts a whole reply; after each
// failure a warning (unless quiet), a fresh connection and a pause.
template <typename Exchange>
void proxy_exchange(DICT_PROXY *dict_proxy, const char *myname, quiet_rule rule, int &attempts,
                    Exchange exchange) {
    for (;;) {
        VSTREAM *stream = clnt_stream_access(dict_proxy->clnt);
        errno = 0;
        attempts += 1;
        bool done;
        {
            secret_guard guard(dict_proxy->dict.flags & DICT_FLAG_SECRET);
            done = exchange(stream);
        }
        if (done)
            return;
        if (!is_quiet(rule, attempts))
            msg_warn("%s: service %s: %m", myname, VSTREAM_PATH(stream));
        clnt_stream_recover(dict_proxy->clnt);
        clnt_stream_retry_sleep();
    }
}

// The rules of one request for the statuses of its replies.
struct proxy_request {
    const char *myname; // names the function in warnings about the exchange
    quiet_rule rule;
    bool is_open;   // a table status (no key, retry) is unexpected here
    bool is_change; // a refusal concerns update access
};

// Runs exchange(stream, &status) until the service gives a status that
// the caller acts on: done, and (but for "open") no key or retry. A
// malformed request or a refused table ends the process; another status
// is warned about and asked again after a pause. report(status) is the
// verbose line; what() names the request in messages, as in "lookup
// failed for table "t" key "k"".
template <typename Exchange, typename Report, typename What>
int proxy_status(DICT_PROXY *dict_proxy, const proxy_request &request, Exchange exchange,
                 Report report, What what) {
    const char *service = dict_proxy->service;
    const char *table = dict_proxy->dict.name;

    for (int attempts = 0;;) {
        int status = -1;
        proxy_exchange(dict_proxy, request.myname, request.rule, attempts,
                       [&](VSTREAM *stream) { return exchange(stream, &status); });
        if (msg_verbose)
            report(status);
        if (status == PROXY_STAT_OK ||
            (!request.is_open && (status == PROXY_STAT_NOKEY || status == PROXY_STAT_RETRY)))
            return status;
        if (status == PROXY_STAT_BAD)
            msg_fatal("%s %s: invalid request", service, what().c_str());
        if (status == PROXY_STAT_DENY && request.is_change)
            msg_fatal("%s update access is not configured for table \"%s\"", service, table);
        if (status == PROXY_STAT_DENY)
            msg_fatal("%s service is not configured for table \"%s\"", service, table);
        msg_warn("%s %s: unexpected %s %d", service, what().c_str(),
                 request.is_open ? "status" : "reply status", status);
        clnt_stream_retry_sleep();
    }
}

// "<request> failed for table "<table>"" and what follows.
std::string failed_text(const char *request, DICT *dict, const std::string &rest = "") {
    return std::string(request) + " failed for table \"" + dict->name + "\"" + rest;
}

std::string key_text(const char *key) {
    return std::string(" key \"") + key + "\"";
}

void reset(VSTRING *buf) {
    VSTRING_RESET(buf);
    VSTRING_TERMINATE(buf);
}

int request_flags(DICT_PROXY *dict_proxy) {
    return dict_proxy->inst_flags | (dict_proxy->dict.flags & DICT_FLAG_RQST_MASK);
}

// The result of update, delete and sequence for a table status.
int proxy_stat_result(DICT *dict, int status) {
    switch (status) {
    case PROXY_STAT_OK:
        return DICT_STAT_SUCCESS;
    case PROXY_STAT_NOKEY:
        return DICT_STAT_FAIL;
    default:
        dict->error = DICT_ERR_RETRY;
        return DICT_STAT_ERROR;
    }
}

const char *dict_proxy_lookup(DICT *dict, const char *key) {
    const char *myname = "dict_proxy_lookup";
    auto *dict_proxy = reinterpret_cast<DICT_PROXY *>(dict);
    int flags = request_flags(dict_proxy);

    dict->error = DICT_ERR_NONE;
    int status = proxy_status(
        dict_proxy,
        {.myname = myname, .rule = quiet_rule::request, .is_open = false, .is_change = false},
        [&](VSTREAM *stream, int *statusp) {
            reset(dict_proxy->result);
            return attr_print0(stream, ATTR_FLAG_NONE,
                               SEND_ATTR_STR(MAIL_ATTR_REQ, PROXY_REQ_LOOKUP),
                               SEND_ATTR_STR(MAIL_ATTR_TABLE, dict->name),
                               SEND_ATTR_INT(MAIL_ATTR_FLAGS, flags),
                               SEND_ATTR_STR(MAIL_ATTR_KEY, key), ATTR_TYPE_END) == 0 &&
                   vstream_fflush(stream) == 0 &&
                   attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_STATUS, statusp),
                              RECV_ATTR_STR(MAIL_ATTR_VALUE, dict_proxy->result),
                              ATTR_TYPE_END) == 2 &&
                   exact_reply_ends(stream);
        },
        [&](int st) {
            msg_info("%s: table=%s flags=%s key=%s -> status=%d result=%s", myname, dict->name,
                     dict_flags_str(flags), key, st,
                     dict_log_value(dict, vstring_str(dict_proxy->result)));
        },
        [&] { return failed_text(PROXY_REQ_LOOKUP, dict, key_text(key)); });
    if (status == PROXY_STAT_OK)
        return vstring_str(dict_proxy->result);
    if (status == PROXY_STAT_RETRY)
        dict->error = DICT_ERR_RETRY;
    return nullptr;
}

// Update and delete share everything but the value and the texts.
int dict_proxy_change(DICT *dict, const char *myname, const char *request, const char *key,
                      const char *value) {
    auto *dict_proxy = reinterpret_cast<DICT_PROXY *>(dict);
    int flags = request_flags(dict_proxy);

    dict->error = DICT_ERR_NONE;
    int status = proxy_status(
        dict_proxy,
        {.myname = myname, .rule = quiet_rule::request, .is_open = false, .is_change = true},
        [&](VSTREAM *stream, int *statusp) {
            int sent =
                value != nullptr
                    ? attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, request),
                                  SEND_ATTR_STR(MAIL_ATTR_TABLE, dict->name),
                                  SEND_ATTR_INT(MAIL_ATTR_FLAGS, flags),
                                  SEND_ATTR_STR(MAIL_ATTR_KEY, key),
                                  SEND_ATTR_STR(MAIL_ATTR_VALUE, value), ATTR_TYPE_END)
                    : attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, request),
                                  SEND_ATTR_STR(MAIL_ATTR_TABLE, dict->name),
                                  SEND_ATTR_INT(MAIL_ATTR_FLAGS, flags),
                                  SEND_ATTR_STR(MAIL_ATTR_KEY, key), ATTR_TYPE_END);
            return sent == 0 && vstream_fflush(stream) == 0 &&
                   attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_STATUS, statusp),
                              ATTR_TYPE_END) == 1 &&
                   exact_reply_ends(stream);
        },
        [&](int st) {
            if (value != nullptr)
                msg_info("%s: table=%s flags=%s key=%s value=%s -> status=%d", myname, dict->name,
                         dict_flags_str(flags), key, dict_log_value(dict, value), st);
            else
                msg_info("%s: table=%s flags=%s key=%s -> status=%d", myname, dict->name,
                         dict_flags_str(flags), key, st);
        },
        [&] { return failed_text(request, dict, key_text(key)); });
    return proxy_stat_result(dict, status);
}

int dict_proxy_update(DICT *dict, const char *key, const char *value) {
    return dict_proxy_change(dict, "dict_proxy_update", PROXY_REQ_UPDATE, key, value);
}

int dict_proxy_delete(DICT *dict, const char *key) {
    return dict_proxy_change(dict, "dict_proxy_delete", PROXY_REQ_DELETE, key, nullptr);
}

int dict_proxy_sequence(DICT *dict, int function, const char **key, const char **value) {
    const char *myname = "dict_proxy_sequence";
    auto *dict_proxy = reinterpret_cast<DICT_PROXY *>(dict);
    int flags = request_flags(dict_proxy);

    dict->error = DICT_ERR_NONE;
    int status = proxy_status(
        dict_proxy,
        {.myname = myname, .rule = quiet_rule::request, .is_open = false, .is_change = false},
        [&](VSTREAM *stream, int *statusp) {
            reset(dict_proxy->reskey);
            reset(dict_proxy->result);
            return attr_print0(stream, ATTR_FLAG_NONE,
                               SEND_ATTR_STR(MAIL_ATTR_REQ, PROXY_REQ_SEQUENCE),
                               SEND_ATTR_STR(MAIL_ATTR_TABLE, dict->name),
                               SEND_ATTR_INT(MAIL_ATTR_FLAGS, flags),
                               SEND_ATTR_INT(MAIL_ATTR_FUNC, function), ATTR_TYPE_END) == 0 &&
                   vstream_fflush(stream) == 0 &&
                   attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_STATUS, statusp),
                              RECV_ATTR_STR(MAIL_ATTR_KEY, dict_proxy->reskey),
                              RECV_ATTR_STR(MAIL_ATTR_VALUE, dict_proxy->result),
                              ATTR_TYPE_END) == 3 &&
                   exact_reply_ends(stream);
        },
        [&](int st) {
            msg_info("%s: table=%s flags=%s func=%d -> status=%d key=%s val=%s", myname, dict->name,
                     dict_flags_str(flags), function, st, vstring_str(dict_proxy->reskey),
                     dict_log_value(dict, vstring_str(dict_proxy->result)));
        },
        [&] {
            return failed_text(PROXY_REQ_SEQUENCE, dict, " function " + std::to_string(function));
        });
    if (status == PROXY_STAT_OK) {
        *key = vstring_str(dict_proxy->reskey);
        *value = vstring_str(dict_proxy->result);
    } else {
        *key = *value = nullptr;
    }
    return proxy_stat_result(dict, status);
}

void dict_proxy_close(DICT *dict) {
    auto *dict_proxy = reinterpret_cast<DICT_PROXY *>(dict);

    vstring_free(dict_proxy->reskey);
    vstring_free(dict_proxy->result);
    dict_free(dict);
}

// The connection to service, made on first need. A process in the queue
// directory names the endpoint relative to it; a command that runs
// elsewhere names it by the absolute path.
CLNT_STREAM *proxy_stream(CLNT_STREAM **stream, const char *service) {
    if (*stream == nullptr) {
        char *relative = mail_pathname(MAIL_CLASS_PRIVATE, service);
        char *service_class =
            access(relative, F_OK) == 0
                ? mystrdup(MAIL_CLASS_PRIVATE)
                : concatenate(var_queue_dir, "/", MAIL_CLASS_PRIVATE, static_cast<char *>(nullptr));
        *stream = clnt_stream_create(service_class, service, var_ipc_idle_limit, var_ipc_ttl_limit);
        myfree(service_class);
        myfree(relative);
    }
    return *stream;
}

// The open exchange: the service checks that it may open the table and
// tells how the table matches.
void dict_proxy_connect(DICT_PROXY *dict_proxy, int dict_flags) {
    const char *myname = "dict_proxy_open";
    DICT *dict = &dict_proxy->dict;
    int server_flags = 0;

    proxy_status(
        dict_proxy,
        {.myname = myname, .rule = quiet_rule::open, .is_open = true, .is_change = false},
        [&](VSTREAM *stream, int *statusp) {
            return attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, PROXY_REQ_OPEN),
                               SEND_ATTR_STR(MAIL_ATTR_TABLE, dict->name),
                               SEND_ATTR_INT(MAIL_ATTR_FLAGS, dict_proxy->inst_flags),
                               ATTR_TYPE_END) == 0 &&
                   vstream_fflush(stream) == 0 &&
                   attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_STATUS, statusp),
                              RECV_ATTR_INT(MAIL_ATTR_FLAGS, &server_flags), ATTR_TYPE_END) == 2 &&
                   exact_reply_ends(stream);
        },
        [&](int st) {
            if (st == PROXY_STAT_OK)
                msg_info("%s: connect to map=%s status=%d server_flags=%s", myname, dict->name, st,
                         dict_flags_str(server_flags));
        },
        [&] { return failed_text(PROXY_REQ_OPEN, dict); });
    dict->flags = (dict_flags & ~(DICT_FLAG_FIXED | DICT_FLAG_PATTERN)) |
                  (server_flags & (DICT_FLAG_FIXED | DICT_FLAG_PATTERN));
}

} // namespace

DICT *dict_proxy_open(const char *map, int open_flags, int dict_flags) {
    if (dict_flags & DICT_FLAG_NO_PROXY) {
        if (msg_verbose)
            msg_info("dict_proxy_open(%s, 0%o, 0%o) called from internal routine", map,
                     static_cast<unsigned>(open_flags), static_cast<unsigned>(dict_flags));
        return dict_open(map, open_flags, dict_flags);
    }

    CLNT_STREAM *clnt;
    const char *service;
    switch (open_flags & O_ACCMODE) {
    case O_RDONLY:
        service = var_tablegate_service;
        clnt = proxy_stream(&tablegate_stream, service);
        break;
    case O_RDWR:
        service = var_tablewrite_service;
        clnt = proxy_stream(&tablewrite_stream, service);
        break;
    default:
        msg_fatal("%s: %s map open requires O_RDONLY or O_RDWR mode", map, DICT_TYPE_PROXY);
    }

    auto *dict_proxy =
        reinterpret_cast<DICT_PROXY *>(dict_alloc(DICT_TYPE_PROXY, map, sizeof(DICT_PROXY)));
    dict_proxy->dict.lookup = dict_proxy_lookup;
    dict_proxy->dict.update = dict_proxy_update;
    dict_proxy->dict.del = dict_proxy_delete;
    dict_proxy->dict.sequence = dict_proxy_sequence;
    dict_proxy->dict.close = dict_proxy_close;
    dict_proxy->clnt = clnt;
    dict_proxy->service = service;
    dict_proxy->inst_flags = dict_flags & DICT_FLAG_INST_MASK;
    dict_proxy->reskey = vstring_alloc(10);
    dict_proxy->result = vstring_alloc(10);
    dict_proxy_connect(dict_proxy, dict_flags);

    if (dict_proxy->dict.flags & DICT_FLAG_DEBUG)
        return dict_debug(&dict_proxy->dict);
    return &dict_proxy->dict;
}

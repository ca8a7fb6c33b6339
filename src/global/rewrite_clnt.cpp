// rewrite_clnt.cpp - address rewriting requests, and the connection that
// the rewrite and resolve clients share.
#include "rewrite_clnt.h"

#include "attr.h"
#include "clnt_stream.h"
#include "clnt_stream_private.h"
#include "exact_reply.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "quote_822_local.h"
#include "rewrite_clnt_private.h"
#include "vstream.h"

#include <cerrno>
#include <cstring>

CLNT_STREAM *rewrite_clnt_stream;

namespace {

// While this is null, rewrite_clnt_now uses time().
REWRITE_CLNT_CLOCK_FN cache_clock;

// The last request and its answer.
struct rewrite_cache {
    // The three strings are allocated together after the first successful answer, so a non-null
    // addr means that the other two can be read as well.
    VSTRING *rule = nullptr;
    VSTRING *addr = nullptr;
    VSTRING *result = nullptr;
    time_t expire = 0;
} last;

constexpr int cache_life_sec = 30;

} // namespace

REWRITE_CLNT_CLOCK_FN rewrite_clnt_clock(REWRITE_CLNT_CLOCK_FN clock) {
    REWRITE_CLNT_CLOCK_FN prev = cache_clock;
    cache_clock = clock;
    return prev;
}

time_t rewrite_clnt_now(void) {
    return cache_clock ? cache_clock() : time(nullptr);
}

CLNT_STREAM *rewrite_clnt_stream_get(void) {
    if (rewrite_clnt_stream == nullptr)
        rewrite_clnt_stream = clnt_stream_create(MAIL_CLASS_PRIVATE, var_rewrite_service,
                                                 var_ipc_idle_limit, var_ipc_ttl_limit);
    return rewrite_clnt_stream;
}

// The result depends on errno as the failed exchange left it, so nothing that may change errno can
// come in between. An errno of 0 stands for a failure without a system error, such as a reply that
// does not have the expected form. From the second failure in a row on, the answer is false.
bool rewrite_clnt_quiet_failure(int failures) {
    return !msg_verbose && failures == 1 && (errno == 0 || errno == EPIPE || errno == ENOENT);
}

void rewrite_clnt_retry(bool quiet) {
    // The warning prints errno through %m, so it has to come before the pause and the reconnect.
    if (!quiet)
        msg_warn("problem talking to service %s: %m", var_rewrite_service);
    clnt_stream_retry_sleep();
    clnt_stream_recover(rewrite_clnt_stream_get());
}

VSTRING *rewrite_clnt(const char *rule, const char *addr, VSTRING *result) {
    // The reply is read into result, which would overwrite addr while it is still needed for a
    // retry and for the cache.
    if (addr == vstring_str(result))
        msg_panic("rewrite_clnt: result clobbers input");

    // The test for null comes first because the strings do not exist before the first answer. An
    // answer stored at second 100 is used through second 129 and asked for again at 130. Both
    // comparisons are exact, so a different letter case is a different request.
    if (last.addr != nullptr && rewrite_clnt_now() < last.expire &&
        strcmp(addr, vstring_str(last.addr)) == 0 && strcmp(rule, vstring_str(last.rule)) == 0) {
        vstring_strcpy(result, vstring_str(last.result));
        if (msg_verbose)
            msg_info("rewrite_clnt: cached: %s: %s -> %s", rule, addr, vstring_str(result));
        return result;
    }

    CLNT_STREAM *clnt = rewrite_clnt_stream_get();
    int server_flags = 0;
    // There is no limit on the attempts: the call returns only once the service has given a
    // complete reply.
    for (int failures = 0;;) {
        // The stream is fetched anew in each round, since the recovery after a failure may have
        // replaced it.
        VSTREAM *stream = clnt_stream_access(clnt);
        // Clears what earlier calls left behind, so that rewrite_clnt_quiet_failure judges this
        // exchange alone.
        errno = 0;
        // The steps stop at the first one that fails. Success needs both reply attributes, hence
        // the 2, and nothing after them.
        if (attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, REWRITE_ADDR),
                        SEND_ATTR_STR(MAIL_ATTR_RULE, rule), SEND_ATTR_STR(MAIL_ATTR_ADDR, addr),
                        ATTR_TYPE_END) == 0 &&
            vstream_fflush(stream) == 0 &&
            attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_FLAGS, &server_flags),
                       RECV_ATTR_STR(MAIL_ATTR_ADDR, result), ATTR_TYPE_END) == 2 &&
            exact_reply_ends(stream))
            break;
        failures += 1;
        rewrite_clnt_retry(rewrite_clnt_quiet_failure(failures));
    }
    if (msg_verbose)
        msg_info("rewrite_clnt: %s: %s -> %s", rule, addr, vstring_str(result));
    // The service asks for a fresh connection; its answer still stands.
    if (server_flags != 0)
        clnt_stream_recover(clnt);

    if (last.addr == nullptr) {
        last.rule = vstring_alloc(10);
        last.addr = vstring_alloc(100);
        last.result = vstring_alloc(100);
    }
    // The cache holds copies, so the caller may change result afterwards.
    vstring_strcpy(last.rule, rule);
    vstring_strcpy(last.addr, addr);
    vstring_strcpy(last.result, vstring_str(result));
    // The lifetime starts when the answer has arrived, so time spent on retries does not shorten
    // it.
    last.expire = rewrite_clnt_now() + cache_life_sec;
    return result;
}

VSTRING *rewrite_clnt_internal(const char *rule, const char *addr, VSTRING *result) {
    // Both buffers are kept between calls and reused. As they are distinct, the check in
    // rewrite_clnt for a clobbered input cannot fire here.
    static VSTRING *src;
    static VSTRING *dst;

    if (src == nullptr) {
        src = vstring_alloc(100);
        dst = vstring_alloc(100);
    }
    // addr is not read after this step, and result is written only at the very end.
    quote_822_local_flags(src, addr, QUOTE_OPT_8BIT);
    rewrite_clnt(rule, vstring_str(src), dst);
    return unquote_822_local(result, vstring_str(dst));
}

// resolve_clnt.cpp - address resolving requests.
#include "resolve_clnt.h"

#include "attr.h"
#include "clnt_stream.h"
#include "clnt_stream_private.h"
#include "exact_reply.h"
#include "mail_proto.h"
#include "msg.h"
#include "name_mask.h"
#include "rcpt_buf.h"
#include "rewrite_clnt.h"
#include "rewrite_clnt_private.h"
#include "vstream.h"

#include <cerrno>
#include <cstring>

namespace {

// Used as the prefix of the log lines, warnings and panic text below. The tests compare some of
// those texts in full, so a change here breaks them.
constexpr const char *myname = "resolve_clnt";
// Seconds an answer stays usable. One stored at time 100 is served through 129, and at 130 the
// service is asked again.
constexpr int cache_life_sec = 30;

// The entry with the null name ends the table and must stay last, because the lookup gets no
// element count.
const NAME_MASK resolve_flag_words[] = {
    {.name = "final", .mask = RESOLVE_FLAG_FINAL},
    {.name = "routed", .mask = RESOLVE_FLAG_ROUTED},
    {.name = "error", .mask = RESOLVE_FLAG_ERROR},
    {.name = "fail", .mask = RESOLVE_FLAG_FAIL},
    {.name = nullptr, .mask = 0},
};

const NAME_MASK resolve_class_words[] = {
    {.name = "local", .mask = RESOLVE_CLASS_LOCAL},
    {.name = "alias", .mask = RESOLVE_CLASS_ALIAS},
    {.name = "virtual", .mask = RESOLVE_CLASS_VIRTUAL},
    {.name = "relay", .mask = RESOLVE_CLASS_RELAY},
    {.name = "default", .mask = RESOLVE_CLASS_DEFAULT},
    {.name = nullptr, .mask = 0},
};

// The last request and its answer.
struct resolve_cache {
    // These three strings form the key. They are allocated together on first use, so a null addr
    // means nothing has been stored yet.
    VSTRING *klass = nullptr;
    VSTRING *sender = nullptr;
    VSTRING *addr = nullptr;
    RESOLVE_REPLY reply{};
    time_t expire = 0;
} last;

// Copies the text into buffers dst already owns, so neither side shares memory with the other. A
// caller may change or free its reply without touching the remembered one. Both replies must have
// been through resolve_clnt_init.
void copy_reply(RESOLVE_REPLY *dst, const RESOLVE_REPLY *src) {
    vstring_strcpy(dst->transport, vstring_str(src->transport));
    vstring_strcpy(dst->nexthop, vstring_str(src->nexthop));
    vstring_strcpy(dst->recipient, vstring_str(src->recipient));
    dst->flags = src->flags;
}

// The flags word carries two sets of bits, split by RESOLVE_CLASS_MASK and named from separate
// tables. Both texts are arguments of the same msg_info call, so each needs its own buffer.
void log_reply(const char *how, const char *sender, const char *addr, const RESOLVE_REPLY *reply) {
    VSTRING *flag_buf = vstring_alloc(20);
    VSTRING *class_buf = vstring_alloc(20);

    msg_info("%s: %s`%s' `%s' -> `%s' `%s' `%s' flags=%s class=%s", myname, how, sender, addr,
             vstring_str(reply->transport), vstring_str(reply->nexthop),
             vstring_str(reply->recipient),
             str_name_mask_opt(flag_buf, "resolve flags", resolve_flag_words,
                               reply->flags & ~RESOLVE_CLASS_MASK, NAME_MASK_NUMBER),
             str_name_mask_opt(class_buf, "resolve class", resolve_class_words,
                               reply->flags & RESOLVE_CLASS_MASK, NAME_MASK_NUMBER));
    vstring_free(flag_buf);
    vstring_free(class_buf);
}

bool cache_hit(const char *klass, const char *sender, const char *addr) {
    // The null test comes first because the comparisons below read the buffers. An empty address
    // is refused here, so it goes to the service each time even though remember stores it.
    return last.addr != nullptr && *addr != 0 && rewrite_clnt_now() < last.expire &&
           strcmp(addr, vstring_str(last.addr)) == 0 &&
           strcmp(klass, vstring_str(last.klass)) == 0 &&
           strcmp(sender, vstring_str(last.sender)) == 0;
}

// There is a single entry, so each new answer replaces the previous one and two alternating
// addresses both miss every time.
void remember(const char *klass, const char *sender, const char *addr, const RESOLVE_REPLY *reply) {
    if (last.addr == nullptr) {
        last.klass = vstring_alloc(10);
        last.sender = vstring_alloc(100);
        last.addr = vstring_alloc(100);
        resolve_clnt_init(&last.reply);
    }
    vstring_strcpy(last.klass, klass);
    vstring_strcpy(last.sender, sender);
    vstring_strcpy(last.addr, addr);
    copy_reply(&last.reply, reply);
    last.expire = rewrite_clnt_now() + cache_life_sec;
}

// Sends one request and reads the complete reply: 0, or -1.
int resolve_exchange(VSTREAM *stream, const char *klass, const char *sender, const char *addr,
                     int *server_flags, RESOLVE_REPLY *reply) {
    // A short or malformed reply need not set errno. Clearing it keeps an old value from passing
    // as the cause of this failure.
    errno = 0;
    if (attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, klass),
                    SEND_ATTR_STR(MAIL_ATTR_SENDER, sender), SEND_ATTR_STR(MAIL_ATTR_ADDR, addr),
                    ATTR_TYPE_END) != 0 ||
        vstream_fflush(stream) != 0)
        return -1;
    // The name "flags" occurs twice and order tells them apart: the first is the server's status,
    // the last belongs to the answer. Fewer than five attributes, or anything after them, fails
    // the exchange. By then reply may be partly overwritten, so it is valid only on 0.
    if (attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_INT(MAIL_ATTR_FLAGS, server_flags),
                   RECV_ATTR_STR(MAIL_ATTR_TRANSPORT, reply->transport),
                   RECV_ATTR_STR(MAIL_ATTR_NEXTHOP, reply->nexthop),
                   RECV_ATTR_STR(MAIL_ATTR_RECIP, reply->recipient),
                   RECV_ATTR_INT(MAIL_ATTR_FLAGS, &reply->flags), ATTR_TYPE_END) != 5 ||
        !exact_reply_ends(stream))
        return -1;
    return 0;
}

} // namespace

// Overwrites the pointers without freeing them, so call it once per reply, before resolve_clnt and
// before resolve_clnt_free.
void resolve_clnt_init(RESOLVE_REPLY *reply) {
    reply->transport = vstring_alloc(100);
    reply->nexthop = vstring_alloc(100);
    reply->recipient = vstring_alloc(100);
    reply->flags = 0;
}

void resolve_clnt_free(RESOLVE_REPLY *reply) {
    reply->transport = vstring_free(reply->transport);
    reply->nexthop = vstring_free(reply->nexthop);
    reply->recipient = vstring_free(reply->recipient);
}

// Returns only with an accepted answer, and otherwise keeps asking. The address must not live in
// reply->recipient, because reading the answer would overwrite it while it is still needed for a
// retry, the warnings and the memory.
void resolve_clnt(const char *klass, const char *sender, const char *addr, RESOLVE_REPLY *reply) {
    if (addr == vstring_str(reply->recipient))
        msg_panic("%s: result clobbers input", myname);

    if (cache_hit(klass, sender, addr)) {
        copy_reply(reply, &last.reply);
        if (msg_verbose)
            log_reply("cached: ", sender, addr, reply);
        return;
    }

    CLNT_STREAM *clnt = rewrite_clnt_stream_get();
    for (int failures = 0;;) {
        int server_flags = 0;
        // The stream is looked up again on each pass, since a retry may have dropped the
        // connection used before.
        if (resolve_exchange(clnt_stream_access(clnt), klass, sender, addr, &server_flags, reply) <
            0) {
            // Only failed exchanges count here. Complete answers with empty fields take the path
            // at the end of the loop.
            failures += 1;
            rewrite_clnt_retry(rewrite_clnt_quiet_failure(failures));
            continue;
        }
        if (msg_verbose)
            log_reply("", sender, addr, reply);
        // A nonzero status gives up the connection, not the answer, which is still checked and
        // used below.
        if (server_flags != 0)
            clnt_stream_recover(clnt);
        // A failure on the service side (a table or configuration error)
        // is an answer: the caller defers. Asking again would stall it.
        if (reply->flags & RESOLVE_FLAG_FAIL)
            break;
        if (*vstring_str(reply->transport) == 0)
            msg_warn("%s: null transport result for: <%s>", myname, addr);
        else if (*vstring_str(reply->recipient) == 0 && *addr != 0)
            msg_warn("%s: null recipient result for: <%s>", myname, addr);
        else
            break;
        clnt_stream_retry_sleep();
        clnt_stream_recover(clnt);
    }
    // Failure answers are remembered too, so repeating the same request within 30 seconds returns
    // the same failure without asking.
    remember(klass, sender, addr, reply);
}

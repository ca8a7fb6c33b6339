// verify - the address verification service. It remembers whether
// addresses are deliverable; when nothing current is known it answers
// "in progress" and posts a probe, an empty message that the queue
// manager and the delivery agents take up to the point of delivery and
// whose outcome they report back here. One process (the service is
// solitary) answers all requests in arrival order.
#include "attr.h"
#include "data_redirect.h"
#include "deliver_flags.h"
#include "dict.h"
#include "dict_cache.h"
#include "events.h"
#include "htable.h"
#include "int_filt.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "post_mail.h"
#include "set_eugid.h"
#include "stringops.h"
#include "verify_clnt.h"
#include "verify_entry.h"
#include "verify_params.h"
#include "verify_sender_addr.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// Recorded for the library version check.
extern const char mail_version_stamp[];
const char mail_version_stamp[] = VAR_MAIL_VERSION "=" DEF_MAIL_VERSION;

namespace {

// A probe sent within this many seconds is not repeated.
constexpr long probe_interval_sec = 1000;
constexpr char pending_text[] = "Address verification in progress";
constexpr char memory_cache[] = "internal:verify";
// An int status has at most this many digits.
constexpr size_t max_status_digits = 9;
constexpr int cache_dict_flags = DICT_FLAG_REPLACE | DICT_FLAG_SYNC_UPDATE | DICT_FLAG_OPEN_LOCK;

DICT_CACHE *verify_map;
VSTRING *request;
VSTRING *address;
VSTRING *reason;
VSTRING *key_buf;
VSTRING *status_buf;
VSTRING *value_buf;

bool is_expired(const VERIFY_ENTRY &entry, long now) {
    long max_age =
        entry.status == ADDR_STATUS_DELIVERABLE ? var_verify_pos_exp : var_verify_neg_exp;
    return entry.probed < now - probe_interval_sec && entry.updated < now - max_age;
}

bool wants_probe(const VERIFY_ENTRY &entry, long now) {
    long refresh =
        entry.status == ADDR_STATUS_DELIVERABLE ? var_verify_pos_try : var_verify_neg_try;
    return entry.probed < now - probe_interval_sec && entry.updated < now - refresh;
}

// A valid entry, or -1 after a warning for an invalid one.
int parse_stored(const char *raw, VERIFY_ENTRY *entry) {
    if (verify_entry_parse(raw, entry) == 0)
        return 0;
    msg_warn("bad address verify table entry: %.100s", raw);
    return -1;
}

void store(const char *key, int status, long probed, long updated, const char *text) {
    dict_cache_update(verify_map, key,
                      verify_entry_format(value_buf, status, probed, updated, text));
}

void reply_status(VSTREAM *client, int status) {
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status), ATTR_TYPE_END);
}

// Reads the rest of a request, which must hold exactly the named
// attributes; each value goes to its buffer. The whole list is read: an
// attribute after the expected ones would otherwise go unnoticed.
bool scan_exact(VSTREAM *client, std::initializer_list<std::pair<const char *, VSTRING *>> want) {
    HTABLE *attrs = htable_create(5);
    int count = attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_HASH(attrs), ATTR_TYPE_END);
    bool ok = count == static_cast<int>(want.size());
    for (const auto &[name, buf] : want) {
        auto *value = static_cast<const char *>(htable_find(attrs, name));
        if (value == nullptr)
            ok = false;
        else
            vstring_strcpy(buf, value);
    }
    htable_free(attrs, myfree);
    return ok;
}

// Returns false when the request was not as listed.
bool verify_update(VSTREAM *client) {
    if (!scan_exact(client, {{MAIL_ATTR_ADDR, address},
                             {MAIL_ATTR_ADDR_STATUS, status_buf},
                             {MAIL_ATTR_WHY, reason}}))
        return false;
    const char *status_text = vstring_str(status_buf);
    if (!alldig(status_text) || *status_text == 0 || strlen(status_text) > max_status_digits)
        return false;
    int addr_status = atoi(status_text);
    if (addr_status != ADDR_STATUS_DELIVERABLE && addr_status != ADDR_STATUS_DEFERRED &&
        addr_status != ADDR_STATUS_BOUNCED) {
        msg_warn("bad recipient status %d for recipient %s", addr_status, vstring_str(address));
        reply_status(client, VERIFY_STATUS_BAD);
        return true;
    }
    const char *key = verify_entry_key(key_buf, vstring_str(address));
    // A failed probe never overwrites a deliverable entry: that one
    // expires by its own rules instead.
    const char *raw;
    if (addr_status != ADDR_STATUS_DELIVERABLE &&
        (raw = dict_cache_lookup(verify_map, key)) != nullptr &&
        verify_entry_leading_status(raw) == ADDR_STATUS_DELIVERABLE) {
        if (msg_verbose)
            msg_info("verify_update: keeping deliverable entry for %s", vstring_str(address));
    } else {
        store(key, addr_status, 0, static_cast<long>(time(nullptr)), vstring_str(reason));
    }
    reply_status(client, VERIFY_STATUS_OK);
    return true;
}

void probe_opened(VSTREAM *stream, void *) {
    // The probe has no content: its envelope is all it needs.
    if (stream != nullptr)
        (void)post_mail_fclose(stream);
}

void send_probe(const char *addr) {
    post_mail_fopen_async(make_verify_sender_addr(), addr, INT_FILT_MASK_NONE,
                          DELIVER_FLAG_MTA_VERIFY, nullptr, probe_opened, nullptr);
}

bool verify_query(VSTREAM *client) {
    if (!scan_exact(client, {{MAIL_ATTR_ADDR, address}}))
        return false;
    long now = static_cast<long>(time(nullptr));
    const char *key = verify_entry_key(key_buf, vstring_str(address));
    const char *raw = dict_cache_lookup(verify_map, key);
    VERIFY_ENTRY entry = {};
    if (raw == nullptr || parse_stored(raw, &entry) != 0 || is_expired(entry, now)) {
        if (raw != nullptr && !var_verify_neg_cache)
            dict_cache_delete(verify_map, key);
        entry = {.status = ADDR_STATUS_PENDING, .probed = 0, .updated = 0, .text = pending_text};
    }
    // The entry's text lives in the cache's buffer: keep a copy across
    // the next cache operation.
    vstring_strcpy(reason, entry.text);
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, VERIFY_STATUS_OK),
                SEND_ATTR_INT(MAIL_ATTR_ADDR_STATUS, entry.status),
                SEND_ATTR_STR(MAIL_ATTR_WHY, vstring_str(reason)), ATTR_TYPE_END);
    if (!wants_probe(entry, now))
        return true;
    if (msg_verbose)
        msg_info("verify_query: probing %s", vstring_str(address));
    send_probe(vstring_str(address));
    // Without the negative cache an address never verified leaves no
    // entry until its probe result arrives.
    if (entry.updated != 0 || var_verify_neg_cache)
        store(key, entry.status, now, entry.updated, vstring_str(reason));
    return true;
}

void verify_service(VSTREAM *client, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    bool answered = false;
    if (attr_scan0(client, ATTR_FLAG_MORE | ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_REQ, request),
                   ATTR_TYPE_END) == 1) {
        if (strcmp(vstring_str(request), VRFY_REQ_UPDATE) == 0) {
            answered = verify_update(client);
        } else if (strcmp(vstring_str(request), VRFY_REQ_QUERY) == 0) {
            answered = verify_query(client);
        } else {
            msg_warn("unrecognized request: \"%s\", ignored", vstring_str(request));
            reply_status(client, VERIFY_STATUS_BAD);
            answered = true;
        }
    }
    // A request that is not as listed gets no reply; its connection is
    // closed so that the client does not wait for its time-out.
    if (!answered || vstream_fflush(client) != 0)
        multi_server_disconnect(client);
}

int cache_validator(const char *key, const char *value, void *) {
    VERIFY_ENTRY entry;
    long now = static_cast<long>(time(nullptr));
    if (parse_stored(value, &entry) != 0)
        return 0;
    bool keep = !is_expired(entry, now) || entry.probed >= now - probe_interval_sec;
    if (msg_verbose)
        msg_info("cache_validator: %s %s", key, keep ? "kept" : "dropped");
    return keep;
}

bool memory_only() {
    return *var_verify_map == 0;
}

void pre_jail_init(char *, char **) {
    // Out of the master's process group, so that a signal sent to the
    // group does not cut a cache write short.
    (void)setsid();
    // A cache that cannot be opened leaves the service working without
    // memory, as an unavailable table.
    dict_allow_surrogate = 1;
    uid_t saved_euid = geteuid();
    gid_t saved_egid = getegid();
    set_eugid(var_owner_uid, var_owner_gid);
    mode_t saved_mask = umask(022);
    VSTRING *redirect = vstring_alloc(100);
    const char *name = memory_only() ? memory_cache : data_redirect_map(redirect, var_verify_map);
    verify_map = dict_cache_open(name, O_CREAT | O_RDWR, cache_dict_flags);
    vstring_free(redirect);
    umask(saved_mask);
    set_eugid(saved_euid, saved_egid);
}

void post_jail_init(char *, char **) {
    request = vstring_alloc(10);
    address = vstring_alloc(10);
    reason = vstring_alloc(10);
    key_buf = vstring_alloc(10);
    status_buf = vstring_alloc(10);
    value_buf = vstring_alloc(10);
    // The memory of an in-memory cache is all it has: keep the process.
    if (memory_only()) {
        var_use_limit = 0;
        var_idle_limit = 0;
    }
    if (var_verify_scan_cache > 0) {
        int flags = DICT_CACHE_FLAG_STATISTICS | (msg_verbose ? DICT_CACHE_FLAG_VERBOSE : 0);
        dict_cache_control(verify_map, CA_DICT_CACHE_CTL_FLAGS(flags),
                           CA_DICT_CACHE_CTL_INTERVAL(var_verify_scan_cache),
                           CA_DICT_CACHE_CTL_VALIDATOR(cache_validator),
                           CA_DICT_CACHE_CTL_CONTEXT(static_cast<void *>(nullptr)),
                           CA_DICT_CACHE_CTL_END);
    }
}

// Closing the cache completes its pending writes.
void verify_dump(char *, char **) {
    if (verify_map != nullptr) {
        dict_cache_close(verify_map);
        verify_map = nullptr;
    }
}

} // namespace

int main(int argc, char **argv) {
    multi_server_main(argc, argv, verify_service, CA_MAIL_SERVER_STR_TABLE(verify_str_table),
                      CA_MAIL_SERVER_TIME_TABLE(verify_time_table),
                      CA_MAIL_SERVER_PRE_INIT(pre_jail_init),
                      CA_MAIL_SERVER_POST_INIT(post_jail_init), CA_MAIL_SERVER_EXIT(verify_dump),
                      CA_MAIL_SERVER_SOLITARY, CA_MAIL_SERVER_END);
}

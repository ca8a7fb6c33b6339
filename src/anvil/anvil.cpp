// anvil - the connection and rate counting service. One process (the
// service is solitary) counts, per remote client identity, the open
// connections and the connections, messages, recipients and new TLS
// sessions per time unit, for all SMTP server processes; it only counts,
// the servers enforce their limits.
#include "anvil_clnt.h"
#include "anvil_params.h"
#include "anvil_remote.h"
#include "attr.h"
#include "events.h"
#include "htable.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

// Recorded for the library version check.
extern const char mail_version_stamp[];
const char mail_version_stamp[] = VAR_MAIL_VERSION "=" DEF_MAIL_VERSION;

namespace {

VSTRING *request;
VSTRING *ident;

// The identity each client connection counts.
std::unordered_map<VSTREAM *, ANVIL_LOCAL> anvil_locals;

ANVIL_LOCAL *local_of(VSTREAM *client) {
    return &anvil_locals[client];
}

void reply(VSTREAM *client, int status) {
    attr_print_plain(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                     ATTR_TYPE_END);
}

void reply_rate(VSTREAM *client, int rate) {
    attr_print_plain(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, ANVIL_STATUS_OK),
                     SEND_ATTR_INT(ANVIL_ATTR_RATE, rate), ATTR_TYPE_END);
}

void do_connect(VSTREAM *client, const char *id) {
    ANVIL_REMOTE *remote = anvil_remote_connect(local_of(client), id);
    attr_print_plain(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, ANVIL_STATUS_OK),
                     SEND_ATTR_INT(ANVIL_ATTR_COUNT, remote->count),
                     SEND_ATTR_INT(ANVIL_ATTR_RATE, remote->rate), ATTR_TYPE_END);
}

void do_event(VSTREAM *client, const char *id, anvil_counter counter) {
    reply_rate(client, anvil_remote_event(local_of(client), id, counter));
}

void do_newtls_status(VSTREAM *client, const char *id) {
    ANVIL_REMOTE *remote = anvil_remote_peek(id);
    reply_rate(client, remote ? remote->ntls : 0);
}

void do_disconnect(VSTREAM *client, const char *id) {
    anvil_remote_disconnect(local_of(client), id);
    reply(client, ANVIL_STATUS_OK);
}

void do_lookup(VSTREAM *client, const char *id) {
    ANVIL_REMOTE none = {};
    const ANVIL_REMOTE *remote = anvil_remote_peek(id);
    if (remote == nullptr)
        remote = &none;
    attr_print_plain(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, ANVIL_STATUS_OK),
                     SEND_ATTR_INT(ANVIL_ATTR_COUNT, remote->count),
                     SEND_ATTR_INT(ANVIL_ATTR_RATE, remote->rate),
                     SEND_ATTR_INT(ANVIL_ATTR_MAIL, remote->mail),
                     SEND_ATTR_INT(ANVIL_ATTR_RCPT, remote->rcpt),
                     SEND_ATTR_INT(ANVIL_ATTR_NTLS, remote->ntls), ATTR_TYPE_END);
}

// Returns false when the request name is none of the known ones.
bool dispatch(VSTREAM *client, const char *name, const char *id) {
    if (strcmp(name, ANVIL_REQ_CONN) == 0)
        do_connect(client, id);
    else if (strcmp(name, ANVIL_REQ_MAIL) == 0)
        do_event(client, id, anvil_counter::mail_rate);
    else if (strcmp(name, ANVIL_REQ_RCPT) == 0)
        do_event(client, id, anvil_counter::rcpt_rate);
    else if (strcmp(name, ANVIL_REQ_NTLS) == 0)
        do_event(client, id, anvil_counter::ntls_rate);
    else if (strcmp(name, ANVIL_REQ_NTLS_STAT) == 0)
        do_newtls_status(client, id);
    else if (strcmp(name, ANVIL_REQ_DISC) == 0)
        do_disconnect(client, id);
    else if (strcmp(name, ANVIL_REQ_LOOKUP) == 0)
        do_lookup(client, id);
    else
        return false;
    return true;
}

// Reads a request of exactly the attributes "request" and "ident". The
// whole list is read first: an attribute after the expected ones would
// otherwise go unnoticed.
bool scan_request(VSTREAM *client) {
    HTABLE *attrs = htable_create(3);
    int count = attr_scan_plain(client, ATTR_FLAG_STRICT, RECV_ATTR_HASH(attrs), ATTR_TYPE_END);
    auto *name = static_cast<const char *>(htable_find(attrs, MAIL_ATTR_REQ));
    auto *id = static_cast<const char *>(htable_find(attrs, ANVIL_ATTR_IDENT));
    bool ok = count == 2 && name != nullptr && id != nullptr;
    if (ok) {
        vstring_strcpy(request, name);
        vstring_strcpy(ident, id);
    }
    htable_free(attrs, myfree);
    return ok;
}

void anvil_service(VSTREAM *client, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    if (!scan_request(client)) {
        multi_server_disconnect(client);
        return;
    }
    if (msg_verbose)
        msg_info("anvil_service: request=%s ident=%s", vstring_str(request), vstring_str(ident));
    if (!dispatch(client, vstring_str(request), vstring_str(ident))) {
        msg_warn("unrecognized request: \"%s\", ignored", vstring_str(request));
        reply(client, ANVIL_STATUS_FAIL);
    }
    vstream_fflush(client);
}

void anvil_service_done(VSTREAM *client, char *, char **) {
    auto it = anvil_locals.find(client);
    if (it != anvil_locals.end()) {
        anvil_remote_release(&it->second);
        anvil_locals.erase(it);
    }
}

void anvil_status_update(int, void *) {
    anvil_remote_log_max();
    event_request_timer(anvil_status_update, nullptr, var_anvil_stat_time);
}

void post_jail_init(char *, char **) {
    request = vstring_alloc(10);
    ident = vstring_alloc(10);
    anvil_remote_init(var_anvil_time_unit);
    event_request_timer(anvil_status_update, nullptr, var_anvil_stat_time);
    // The counts live only in this process: it must not end while it
    // is busy, and not sooner than the counts it holds expire.
    var_use_limit = 0;
    var_idle_limit = std::max(var_idle_limit, var_anvil_time_unit);
}

void anvil_status_dump(char *, char **) {
    anvil_remote_log_max();
}

} // namespace

int main(int argc, char **argv) {
    multi_server_main(argc, argv, anvil_service, CA_MAIL_SERVER_TIME_TABLE(anvil_time_table),
                      CA_MAIL_SERVER_POST_INIT(post_jail_init), CA_MAIL_SERVER_SOLITARY,
                      CA_MAIL_SERVER_PRE_DISCONN(anvil_service_done),
                      CA_MAIL_SERVER_EXIT(anvil_status_dump), CA_MAIL_SERVER_END);
}

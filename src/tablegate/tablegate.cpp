// tablegate - the lookup-table proxy. Other processes use tables through
// it ("proxy:type:name") instead of opening them themselves, and one open
// table serves many clients. As "tablegate" it serves lookups, sequential
// reads and opens; as "tablewrite" also updates and deletes. Only tables
// that the service's approval parameter lists are served.
#include "attr.h"
#include "dict.h"
#include "dict_proxy.h"
#include "htable.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "tablegate_params.h"
#include "vstream.h"
#include "vstring.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Recorded for the library version check.
extern const char mail_version_stamp[];
const char mail_version_stamp[] = VAR_MAIL_VERSION "=" DEF_MAIL_VERSION;

namespace {

constexpr char proxy_prefix[] = DICT_TYPE_PROXY ":";
// sizeof counts the closing null byte, which must not take part in the prefix comparison.
constexpr size_t proxy_prefix_len = sizeof(proxy_prefix) - 1;
constexpr int client_budget_sec = 1;

// Read only so that the approval lists' defaults expand.

VSTRING *request;
// Scratch buffers shared by the handlers. Each request overwrites them, so nothing may point into
// them once its reply is written.
VSTRING *request_map;
VSTRING *request_key;
VSTRING *request_value;
int request_flags;
int request_function;

// Used as a set: the keys are table names without the proxy prefix, and the values are null.
HTABLE *approved;
// Set with open_flags in post_jail_init, before the first request, and constant afterwards.
bool read_write;
int open_flags;

const char *service_kind() {
    return read_write ? "read-write" : "read-only";
}

// Must name the same parameter that post_jail_init hands to build_approved, or the warning would
// send the administrator to the wrong list.
const char *approval_param() {
    return read_write ? VAR_PROXY_WRITE_MAPS : VAR_PROXY_READ_MAPS;
}

// Removes repeated prefixes too: "proxy:proxy:btree:x" gives "btree:x". The result points into
// name, so it lives no longer than name does.
const char *strip_proxy(const char *name) {
    while (strncmp(name, proxy_prefix, proxy_prefix_len) == 0)
        name += proxy_prefix_len;
    return name;
}

// Takes only the words that start with the proxy prefix, since the others name tables that are not
// reached through this service. From "proxy:unix:passwd.byname, nis:mail.aliases" only
// "unix:passwd.byname" is approved.
void build_approved(const char *list) {
    approved = htable_create(13);
    // mystrtok writes into the string it splits, so it works on a copy; saved keeps the start for
    // myfree while cp moves on.
    char *saved = mystrdup(list);
    char *cp = saved;
    while (const char *word = mystrtok(&cp, ", \t\r\n")) {
        if (strncmp(word, proxy_prefix, proxy_prefix_len) != 0)
            continue;
        word = strip_proxy(word);
        if (strchr(word, ':') != nullptr && htable_find(approved, word) == nullptr)
            htable_enter(approved, word, nullptr);
    }
    myfree(saved);
}

// Finds or opens the table of a request; null with *status on failure.
DICT *proxy_map_find(const char *map, int flags, int *status) {
    // Stripped in the same way as the approved names, so that the two compare equal however many
    // prefixes the client sent.
    map = strip_proxy(map);
    if (strchr(map, ':') == nullptr) {
        *status = PROXY_STAT_BAD;
        return nullptr;
    }
    // htable_locate returns the entry itself; htable_find would return the entry's null value,
    // which looks the same as a name that is not there.
    if (htable_locate(approved, map) == nullptr) {
        msg_warn("request for unapproved table: \"%s\"", map);
        msg_warn("to approve this table for %s access, list %s:%s in %s:%s", service_kind(),
                 DICT_TYPE_PROXY, map, "main.cf", approval_param());
        *status = PROXY_STAT_DENY;
        return nullptr;
    }
    int inst_flags = flags & DICT_FLAG_INST_MASK;
    // The instance flags are part of the registered name, so clients that ask for different ones
    // get separate open tables, while clients with equal flags share one.
    std::string reg_name = std::string(map) + ":" + dict_flags_str(inst_flags);
    DICT *dict = dict_handle(reg_name.c_str());
    if (dict == nullptr) {
        // A proxied table that names the proxy again is opened here
        // directly: the service never connects to itself.
        dict = dict_open(map, open_flags, inst_flags | DICT_FLAG_NO_PROXY);
        // Later requests find the table under this name and do not open it again.
        dict_register(reg_name.c_str(), dict);
    }
    // The table is shared, so the request flags of the previous client are replaced by those of
    // this one. The error is cleared as well: a stale one would make failure_status answer "retry"
    // for a key that is merely absent.
    dict->flags = (dict->flags & ~DICT_FLAG_RQST_MASK) | (flags & DICT_FLAG_RQST_MASK);
    dict->error = DICT_ERR_NONE;
    *status = PROXY_STAT_OK;
    return dict;
}

// Tells a missing key from a table that failed, which look alike in the result of a lookup. It
// relies on proxy_map_find having cleared the error before the operation.
int failure_status(DICT *dict) {
    return dict->error ? PROXY_STAT_RETRY : PROXY_STAT_NOKEY;
}

// expected must equal the number of RECV_ATTR macros in the call. A request with fewer attributes,
// or one that strict scanning rejects, yields another count and is answered as bad.
bool scan_request(VSTREAM *client, int expected, auto... attrs) {
    return attr_scan0(client, ATTR_FLAG_STRICT, attrs..., ATTR_TYPE_END) == expected;
}

void reply_status(VSTREAM *client, int status) {
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status), ATTR_TYPE_END);
}

void reply_value(VSTREAM *client, int status, const char *value) {
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                SEND_ATTR_STR(MAIL_ATTR_VALUE, value), ATTR_TYPE_END);
}

void proxy_lookup(VSTREAM *client) {
    if (!scan_request(client, 3, RECV_ATTR_STR(MAIL_ATTR_TABLE, request_map),
                      RECV_ATTR_INT(MAIL_ATTR_FLAGS, &request_flags),
                      RECV_ATTR_STR(MAIL_ATTR_KEY, request_key))) {
        // Failures carry an empty value too, so that the reply has the same attributes whatever
        // the status.
        reply_value(client, PROXY_STAT_BAD, "");
        return;
    }
    int status;
    const char *value = nullptr;
    if (DICT *dict = proxy_map_find(vstring_str(request_map), request_flags, &status)) {
        // A null here can mean "not found" or "table trouble"; failure_status separates them.
        value = dict->lookup(dict, vstring_str(request_key));
        status = value ? PROXY_STAT_OK : failure_status(dict);
    }
    reply_value(client, status, value ? value : "");
}

// Updates and deletes come only through the read-write service.
bool refuse_on_read_only(const char *what) {
    // Called after the scan, because the warning reads request_map, and before proxy_map_find, so
    // that a refused request does not open a table.
    if (read_write)
        return false;
    msg_warn("refusing %s %s request on non-%s service", strip_proxy(vstring_str(request_map)),
             what, var_tablewrite_service);
    return true;
}

void proxy_update(VSTREAM *client) {
    if (!scan_request(client, 4, RECV_ATTR_STR(MAIL_ATTR_TABLE, request_map),
                      RECV_ATTR_INT(MAIL_ATTR_FLAGS, &request_flags),
                      RECV_ATTR_STR(MAIL_ATTR_KEY, request_key),
                      RECV_ATTR_STR(MAIL_ATTR_VALUE, request_value))) {
        reply_status(client, PROXY_STAT_BAD);
        return;
    }
    if (refuse_on_read_only("update")) {
        reply_status(client, PROXY_STAT_DENY);
        return;
    }
    int status;
    if (DICT *dict = proxy_map_find(vstring_str(request_map), request_flags, &status)) {
        // Set after proxy_map_find, which has just rewritten the request flags. With replace an
        // existing key gets the new value, and with synchronous update the data is written out
        // before the client is told that it succeeded.
        dict->flags |= DICT_FLAG_REPLACE | DICT_FLAG_SYNC_UPDATE;
        status = dict->update(dict, vstring_str(request_key), vstring_str(request_value)) ==
                         DICT_STAT_SUCCESS
                     ? PROXY_STAT_OK
                     : failure_status(dict);
    }
    reply_status(client, status);
}

void proxy_delete(VSTREAM *client) {
    if (!scan_request(client, 3, RECV_ATTR_STR(MAIL_ATTR_TABLE, request_map),
                      RECV_ATTR_INT(MAIL_ATTR_FLAGS, &request_flags),
                      RECV_ATTR_STR(MAIL_ATTR_KEY, request_key))) {
        reply_status(client, PROXY_STAT_BAD);
        return;
    }
    if (refuse_on_read_only("delete")) {
        reply_status(client, PROXY_STAT_DENY);
        return;
    }
    int status;
    if (DICT *dict = proxy_map_find(vstring_str(request_map), request_flags, &status)) {
        dict->flags |= DICT_FLAG_SYNC_UPDATE;
        // Deleting an absent key is no table error, so it is answered with PROXY_STAT_NOKEY.
        status = dict->del(dict, vstring_str(request_key)) == DICT_STAT_SUCCESS
                     ? PROXY_STAT_OK
                     : failure_status(dict);
    }
    reply_status(client, status);
}

void proxy_sequence(VSTREAM *client) {
    const char *key = nullptr;
    const char *value = nullptr;
    int status;
    // The function code is checked only after a complete scan, as it would otherwise be left over
    // from an earlier request. Codes other than first and next do not reach the table.
    if (!scan_request(client, 3, RECV_ATTR_STR(MAIL_ATTR_TABLE, request_map),
                      RECV_ATTR_INT(MAIL_ATTR_FLAGS, &request_flags),
                      RECV_ATTR_INT(MAIL_ATTR_FUNC, &request_function)) ||
        (request_function != DICT_SEQ_FUN_FIRST && request_function != DICT_SEQ_FUN_NEXT)) {
        status = PROXY_STAT_BAD;
    } else if (DICT *dict = proxy_map_find(vstring_str(request_map), request_flags, &status)) {
        // Success without a key also counts as the end of the table. Both pointers are then
        // cleared, so that the reply carries empty strings.
        if (dict->sequence(dict, request_function, &key, &value) != DICT_STAT_SUCCESS ||
            key == nullptr) {
            status = failure_status(dict);
            key = value = nullptr;
        }
    }
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                SEND_ATTR_STR(MAIL_ATTR_KEY, key ? key : ""),
                SEND_ATTR_STR(MAIL_ATTR_VALUE, value ? value : ""), ATTR_TYPE_END);
}

void proxy_open(VSTREAM *client) {
    // This value stands when the scan fails; otherwise proxy_map_find replaces it.
    int status = PROXY_STAT_BAD;
    int flags = 0;
    if (scan_request(client, 2, RECV_ATTR_STR(MAIL_ATTR_TABLE, request_map),
                     RECV_ATTR_INT(MAIL_ATTR_FLAGS, &request_flags))) {
        // The reply carries the flags of the table as opened, which can differ from those asked
        // for, so that the client learns how the table behaves.
        if (DICT *dict = proxy_map_find(vstring_str(request_map), request_flags, &status))
            flags = dict->flags;
    }
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                SEND_ATTR_INT(MAIL_ATTR_FLAGS, flags), ATTR_TYPE_END);
}

struct proxy_request {
    const char *name;
    void (*handle)(VSTREAM *client);
};

// A new request type needs an entry here, and its handler must read the remaining attributes and
// send the reply itself.
constexpr proxy_request proxy_requests[] = {
    {.name = PROXY_REQ_LOOKUP, .handle = proxy_lookup},
    {.name = PROXY_REQ_UPDATE, .handle = proxy_update},
    {.name = PROXY_REQ_DELETE, .handle = proxy_delete},
    {.name = PROXY_REQ_SEQUENCE, .handle = proxy_sequence},
    {.name = PROXY_REQ_OPEN, .handle = proxy_open},
};

// One budget for all the waiting of a request, so that a client that
// stalls mid-request cannot hold the process.
void start_budget(VSTREAM *client) {
    // Once the deadline flag is set, the timeout was given by an earlier call, and starting the
    // deadline again is enough to renew the budget.
    if ((client->buf.flags & VSTREAM_FLAG_DEADLINE) == 0)
        vstream_control(client, CA_VSTREAM_CTL_TIMEOUT(client_budget_sec), CA_VSTREAM_CTL_END);
    vstream_control(client, CA_VSTREAM_CTL_START_DEADLINE, CA_VSTREAM_CTL_END);
}

// Handles one request per call; the connection stays open for more unless reading or writing
// fails.
void tablegate_service(VSTREAM *client, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    start_budget(client);
    // ATTR_FLAG_MORE leaves the rest of the request in the stream for the handler. Without a
    // request name there is nothing to answer, as when the client has closed, so the connection is
    // just dropped.
    if (attr_scan0(client, ATTR_FLAG_MORE | ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_REQ, request),
                   ATTR_TYPE_END) != 1) {
        multi_server_disconnect(client);
        return;
    }
    const proxy_request *found = nullptr;
    for (const proxy_request &rq : proxy_requests)
        if (strcmp(rq.name, vstring_str(request)) == 0)
            found = &rq;
    if (found != nullptr) {
        found->handle(client);
    } else {
        msg_warn("unrecognized request: \"%s\", ignored", vstring_str(request));
        reply_status(client, PROXY_STAT_BAD);
    }
    // The flush comes first, so that a reply that cannot be delivered is noticed here and not at
    // the next request.
    if (vstream_fflush(client) != 0 || vstream_ferror(client) || vstream_feof(client)) {
        multi_server_disconnect(client);
        return;
    }
    // Renewed, so that the next request does not start with what this one left over.
    start_budget(client);
}

// Chooses the role from the service name. read_write must be set before build_approved is called,
// since it selects the list.
void post_jail_init(char *service, char **) {
    if (strcmp(service, var_tablegate_service) == 0) {
        read_write = false;
        open_flags = O_RDONLY;
    } else if (strcmp(service, var_tablewrite_service) == 0) {
        read_write = true;
        // The writer may create a table that does not exist yet; the reader cannot.
        open_flags = O_RDWR | O_CREAT;
    } else {
        msg_fatal("service name must be one of %s or %s", var_tablegate_service,
                  var_tablewrite_service);
    }
    // A table that cannot be opened is served as an unavailable one.
    dict_allow_surrogate = 1;
    request = vstring_alloc(10);
    request_map = vstring_alloc(10);
    request_key = vstring_alloc(10);
    request_value = vstring_alloc(10);
    build_approved(read_write ? var_proxy_write_maps : var_proxy_read_maps);
    // A writer leaves the master's process group, so that a signal sent
    // to the group does not cut a table update short.
    if (read_write && setsid() < 0 && getsid(0) != getpid())
        msg_fatal("setsid: %m");
}

void pre_accept(char *, char **) {
    // A writer changes its tables itself, so its own updates would look like a reason to restart.
    if (read_write)
        return;
    mail_server_restart_if_tables_changed();
}

} // namespace

// The string table is loaded before post_jail_init runs, which needs the service names and
// approval lists from it.
int main(int argc, char **argv) {
    multi_server_main(argc, argv, tablegate_service, CA_MAIL_SERVER_STR_TABLE(tablegate_str_table),
                      CA_MAIL_SERVER_POST_INIT(post_jail_init),
                      CA_MAIL_SERVER_PRE_ACCEPT(pre_accept), CA_MAIL_SERVER_END);
}

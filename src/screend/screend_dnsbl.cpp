// screend_dnsbl.cpp - block-list sites and weights, the score that the
// sessions of one client address share, and the lookups through listlogd.
#include "attr.h"
#include "connect.h"
#include "dict.h"
#include "events.h"
#include "fd_mode.h"
#include "ip_match.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "screend.h"
#include "stringops.h"
#include "valid_hostname.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int GVS_DNSBL_TIMEOUT_SEC = 10;
constexpr const char *GVS_DNSBL_SEPARATORS = ", \t\r\n";

// One filter and weight for a domain. A domain configured several times has a chain of these, and
// each one that matches a reply adds its own weight.
struct GVS_DNSBL_SITE {
    char *filter;     // reply pattern as written, or null
    char *byte_codes; // compiled pattern, or null
    int weight;
    GVS_DNSBL_SITE *next;
};

// Built at start-up and kept for the life of the process, so scores may point at safe_dnsbl
// without copying it.
struct GVS_DNSBL_HEAD {
    char *safe_dnsbl; // the name shown to clients
    GVS_DNSBL_SITE *first;
};

struct GVS_CALL_BACK_ENTRY {
    EVENT_NOTIFY_FN callback; // null: slot released
    void *context;
};

// Shared by the sessions of one client address, from the first request until the last of them has
// retrieved its result.
struct GVS_DNSBL_SCORE {
    const char *dnsbl; // safe_dnsbl of the first list that contributed
    int total;
    // Requests not yet matched by a retrieve; the score is erased when this reaches 0.
    int refcount;
    int pending_lookups;
    // Sent as the label of each lookup, to tell this score from an earlier one of the same
    // address.
    int request_id;
    // A session keeps its index into this table, so released slots are cleared in place and not
    // removed or reused.
    std::vector<GVS_CALL_BACK_ENTRY> table;
};

DICT *gvs_dnsbl_reply_map;
std::map<std::string, GVS_DNSBL_HEAD> *gvs_dnsbl_heads;
// Each domain once, however many filters it has, so that a client costs one lookup per domain.
std::vector<std::string> *gvs_dnsbl_domains;
std::map<std::string, GVS_DNSBL_SCORE> *gvs_dnsbl_scores;
char *gvs_dnsbl_endpoint;
int gvs_dnsbl_request_counter;

// Returns either the map's string or the argument itself, so the caller makes its own copy. A
// failed map lookup is fatal, while a domain that is merely absent from the map is shown under its
// own name.
const char *gvs_dnsbl_safe_name(const char *domain) {
    if (gvs_dnsbl_reply_map == nullptr)
        return domain;
    const char *value = gvs_dnsbl_reply_map->lookup(gvs_dnsbl_reply_map, domain);
    if (value == nullptr && gvs_dnsbl_reply_map->error != 0)
        msg_fatal("%s:%s lookup error", gvs_dnsbl_reply_map->type, gvs_dnsbl_reply_map->name);
    return value ? value : domain;
}

// Parses domain[=filter][*weight] by cutting the copy from the right: "a.example=F*-2" gives
// domain a.example, filter F and weight -2. Without a weight the site counts 1, and without a
// filter it accepts whatever address is returned.
void gvs_dnsbl_add_site(const char *site) {
    char *saved = mystrdup(site);
    int weight = 1;

    if (char *star = strchr(saved, '*')) {
        *star = 0;
        char junk;
        // The extra %c catches trailing text: "3x" converts two items and an empty weight none,
        // and both are fatal. A minus sign is accepted, so a site can lower the score.
        if (sscanf(star + 1, "%d%c", &weight, &junk) != 1)
            msg_fatal("bad DNSBL weight factor \"%s\" in \"%s\"", star + 1, site);
    }
    GVS_DNSBL_SITE *entry = new GVS_DNSBL_SITE{};
    if (char *equal = strchr(saved, '=')) {
        *equal = 0;
        entry->filter = mystrdup(equal + 1);
        VSTRING *byte_codes = vstring_alloc(100);
        // The parser gets a writable copy of its own, so entry->filter stays as written for the
        // log.
        char *pattern = mystrdup(entry->filter);
        if (char *err = ip_match_parse(byte_codes, pattern))
            msg_fatal("bad DNSBL filter syntax: %s", err);
        entry->byte_codes = ip_match_save(byte_codes);
        myfree(pattern);
        vstring_free(byte_codes);
    }
    // Checked after both cuts, when saved holds nothing but the domain.
    if (valid_hostname(saved, 1) == 0)
        msg_fatal("bad DNSBL domain name \"%s\" in \"%s\"", saved, site);
    entry->weight = weight;
    if (msg_verbose > 1)
        msg_info("%s: \"%s\" -> domain=\"%s\" pattern=\"%s\" weight=%d", "gvs_dnsbl_add_site", site,
                 saved, entry->filter ? entry->filter : "null", weight);
    auto [it, created] = gvs_dnsbl_heads->try_emplace(saved);
    // Further entries for the same domain join the existing head, so its shown name is looked up
    // once.
    if (created)
        it->second.safe_dnsbl = mystrdup(gvs_dnsbl_safe_name(saved));
    entry->next = it->second.first;
    it->second.first = entry;
    myfree(saved);
}

// True when one of the blank-separated reply addresses matches the site.
bool gvs_dnsbl_site_counts(const GVS_DNSBL_SITE *site, const char *reply) {
    // Without a filter the content does not matter; the receiver has already left out empty
    // replies.
    if (site->byte_codes == nullptr)
        return true;
    char *copy = mystrdup(reply);
    char *cp = copy;
    bool hit = false;
    while (char *addr = mystrtok(&cp, " ")) {
        struct in_addr bytes;
        // Filters work on the four bytes of an IPv4 address. An address that does not convert is
        // skipped, and the others in the reply are still tried.
        if (inet_pton(AF_INET, addr, &bytes) != 1) {
            msg_info("address conversion error for %s -- ignoring this reply", addr);
            continue;
        }
        if (ip_match_execute(site->byte_codes, reinterpret_cast<const char *>(&bytes))) {
            hit = true;
            // One match is enough: a site's weight counts once per reply, even when several
            // addresses match.
            break;
        }
    }
    myfree(copy);
    return hit;
}

// Adds up the sites of one domain. With the entries "a.example=F*2" and "a.example*3", a reply
// matching F scores 5 and another address scores 3. The first list that contributes gives the
// score its name, so this depends on the order of the answers.
void gvs_dnsbl_score_reply(GVS_DNSBL_SCORE &score, const char *domain, const char *reply) {
    auto head = gvs_dnsbl_heads->find(domain);
    if (head == gvs_dnsbl_heads->end())
        return;
    for (const GVS_DNSBL_SITE *site = head->second.first; site; site = site->next) {
        if (!gvs_dnsbl_site_counts(site, reply))
            continue;
        score.total += site->weight;
        if (score.dnsbl == nullptr)
            score.dnsbl = head->second.safe_dnsbl;
        if (msg_verbose)
            msg_info("filter=%s weight=%d score=%d", site->filter ? site->filter : "null",
                     site->weight, score.total);
    }
}

// A lookup's context is its connection only: a reply for a score that is
// gone, or for a newer score of the same address, changes nothing.
void gvs_dnsbl_receive(int event, void *context) {
    VSTREAM *stream = static_cast<VSTREAM *>(context);
    // The read event and the timer were both set with this function and stream. Whichever fires
    // first must remove the other before the stream is closed below, or it would later run on a
    // closed stream.
    event_disable_readwrite(vstream_fileno(stream));
    event_cancel_timer(gvs_dnsbl_receive, context);

    VSTRING *domain = vstring_alloc(100), *addr = vstring_alloc(100), *reply = vstring_alloc(100);
    int label = 0;
    // A timeout or a reply without all four attributes leaves the score as it is, its pending
    // count included, so it does not trigger the callbacks.
    if (event == EVENT_READ &&
        attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_STR("rbl_domain", domain),
                   RECV_ATTR_STR("client_address", addr), RECV_ATTR_INT("label", &label),
                   RECV_ATTR_STR("rbl_addr", reply), ATTR_TYPE_END) == 4) {
        auto it = gvs_dnsbl_scores->find(vstring_str(addr));
        // If score 7 is erased and the same address returns as score 8, a late answer labelled 7
        // is dropped here instead of being counted for the new score.
        if (it != gvs_dnsbl_scores->end() && it->second.request_id == label) {
            GVS_DNSBL_SCORE &score = it->second;
            if (msg_verbose)
                msg_info("%s: client=\"%s\" score=%d domain=\"%s\" reply=\"%s\"",
                         "gvs_dnsbl_receive", vstring_str(addr), score.total, vstring_str(domain),
                         vstring_str(reply));
            // An empty reply adds no weight but still counts as an answer below.
            if (VSTRING_LEN(reply) > 0)
                gvs_dnsbl_score_reply(score, vstring_str(domain), vstring_str(reply));
            if (--score.pending_lookups == 0) {
                // A callback may release its slot, never the whole score:
                // the session that owns the slot retrieves later.
                std::vector<GVS_CALL_BACK_ENTRY> calls = score.table;
                // Walking a copy keeps the loop valid when a callback changes the score's own
                // table.
                for (const GVS_CALL_BACK_ENTRY &slot : calls)
                    if (slot.callback)
                        slot.callback(0, slot.context);
            }
        }
    }
    vstring_free(domain);
    vstring_free(addr);
    vstring_free(reply);
    (void)vstream_fclose(stream);
}

// Sends one request; false when the list cannot be asked for this client.
bool gvs_dnsbl_send(const std::string &domain, const char *client_addr, int request_id) {
    // The connect must not wait, since one event loop serves all sessions. The descriptor is then
    // made blocking for the short request, with a stream timeout of one second as the limit.
    int fd = unix_connect(gvs_dnsbl_endpoint, NON_BLOCKING, 0);
    if (fd < 0) {
        msg_warn("%s: connect to %s service: %m", "gvs_dnsbl_request", gvs_dnsbl_endpoint);
        return false;
    }
    (void)non_blocking(fd, BLOCKING);
    VSTREAM *stream = vstream_fdopen(fd, O_RDWR);
    vstream_control(stream, CA_VSTREAM_CTL_TIMEOUT(1), CA_VSTREAM_CTL_END);
    if (attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR("rbl_domain", domain.c_str()),
                    SEND_ATTR_STR("client_address", client_addr),
                    SEND_ATTR_INT("label", request_id), ATTR_TYPE_END) != 0 ||
        vstream_fflush(stream) != 0) {
        msg_warn("%s: error sending to %s service: %m", "gvs_dnsbl_request", gvs_dnsbl_endpoint);
        (void)vstream_fclose(stream);
        return false;
    }
    // From here the stream belongs to gvs_dnsbl_receive(), which closes it after an answer or the
    // timeout.
    event_enable_read(fd, gvs_dnsbl_receive, stream);
    event_request_timer(gvs_dnsbl_receive, stream, GVS_DNSBL_TIMEOUT_SEC);
    return true;
}

} // namespace

void gvs_dnsbl_pre_jail_init(void) {
    // Has to run before gvs_dnsbl_init(), which looks up the shown names while it adds the sites.
    // With an empty parameter the domains are shown as configured.
    if (*var_gvs_dnsbl_reply)
        gvs_dnsbl_reply_map = dict_open(var_gvs_dnsbl_reply, O_RDONLY, DICT_FLAG_LOCK);
}

void gvs_dnsbl_init(void) {
    if (gvs_dnsbl_heads != nullptr)
        msg_panic("%s: called more than once", "gvs_dnsbl_init");
    gvs_dnsbl_heads = new std::map<std::string, GVS_DNSBL_HEAD>;
    gvs_dnsbl_scores = new std::map<std::string, GVS_DNSBL_SCORE>;
    gvs_dnsbl_domains = new std::vector<std::string>;
    gvs_dnsbl_endpoint = concatenate(MAIL_CLASS_PRIVATE, "/", var_listlogd_service, nullptr);

    // mystrtok() writes into its input, so the parameter itself is left whole.
    char *sites = mystrdup(var_gvs_dnsbl_sites);
    char *cp = sites;
    while (char *site = mystrtok(&cp, GVS_DNSBL_SEPARATORS))
        gvs_dnsbl_add_site(site);
    myfree(sites);
    for (const auto &[domain, head] : *gvs_dnsbl_heads)
        gvs_dnsbl_domains->push_back(domain);
}

// Joins or creates the score of the address and returns the slot index, which the session must
// hand back to gvs_dnsbl_retrieve().
int gvs_dnsbl_request(const char *client_addr, EVENT_NOTIFY_FN callback, void *context) {
    auto [it, created] = gvs_dnsbl_scores->try_emplace(client_addr);
    GVS_DNSBL_SCORE &score = it->second;
    if (!created) {
        score.table.push_back({.callback = callback, .context = context});
        score.refcount++;
        if (msg_verbose)
            msg_info("%s: reuse blocklist score for %s refcount=%d pending=%d", "gvs_dnsbl_request",
                     client_addr, score.refcount, score.pending_lookups);
        // No answer is outstanding, so none will trigger the callback. A timer of zero seconds
        // runs it from the event loop, after the caller has received its index.
        if (score.pending_lookups == 0)
            event_request_timer(callback, context, 0);
        return static_cast<int>(score.table.size()) - 1;
    }
    score.request_id = ++gvs_dnsbl_request_counter;
    score.refcount = 1;
    score.table.reserve(1);
    score.table.push_back({.callback = callback, .context = context});
    if (msg_verbose)
        msg_info("%s: create blocklist score for %s", "gvs_dnsbl_request", client_addr);
    for (const std::string &domain : *gvs_dnsbl_domains)
        if (gvs_dnsbl_send(domain, client_addr, score.request_id))
            score.pending_lookups++;
    return 0;
}

// Gives up one slot and returns the total so far; it may be called while lookups are pending. Call
// it once for each request, since every call drops one reference.
int gvs_dnsbl_retrieve(const char *client_addr, const char **dnsbl_name, int dnsbl_index) {
    auto it = gvs_dnsbl_scores->find(client_addr);
    if (it == gvs_dnsbl_scores->end())
        msg_panic("%s: no blocklist score for %s", "gvs_dnsbl_retrieve", client_addr);
    GVS_DNSBL_SCORE &score = it->second;
    int slots = static_cast<int>(score.table.size());
    if (dnsbl_index < 0 || dnsbl_index >= slots)
        msg_panic("%s: index %d must be >= 0 and < %d", "gvs_dnsbl_retrieve", dnsbl_index, slots);
    GVS_CALL_BACK_ENTRY &slot = score.table[static_cast<size_t>(dnsbl_index)];
    // The zero-second timer of a joined request may still be waiting; it must not fire for a
    // session that is finished with the score.
    if (slot.callback)
        event_cancel_timer(slot.callback, slot.context);
    // The empty callback makes the receiver pass over this slot when the last answer arrives.
    slot = {};
    // Copied before the score may be erased; the name needs no copy, as it belongs to the
    // permanent list heads.
    int total = score.total;
    *dnsbl_name = score.dnsbl;
    if (--score.refcount == 0) {
        if (msg_verbose)
            msg_info("%s: delete blocklist score for %s", "gvs_dnsbl_retrieve", client_addr);
        gvs_dnsbl_scores->erase(it);
    }
    return total;
}

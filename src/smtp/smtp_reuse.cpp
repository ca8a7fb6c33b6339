// smtp_reuse - parking sessions in the connection cache and taking them
// back. A parked session is only a descriptor plus two property texts
// (what this client learnt about the server); the cache service never
// looks inside them.
#include "smtp_reuse.h"

#include "connect.h"
#include "connkeep_clnt.h"
#include "mail_params.h"
#include "match_list.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "smtp_params.h"
#include "smtp_stream.h"
#include "stringops.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <netdb.h>
#include <unistd.h>

// Stays null until smtp_cache_connect() finds a reason to create it. While null,
// smtp_cache_policy() grants no cache flags and both lookup functions return null at once.
CONNKEEP *smtp_conn_cache;

namespace {

// Null when the destination setting is empty. smtp_cache_connect() tests this pointer, so
// smtp_cache_init() has to run before it.
MATCH_LIST *cache_destinations;

// Features that describe this use of the connection rather than the
// server: they never travel with a parked session.
constexpr int transient_features =
    SMTP_FEATURE_BEST_MX | SMTP_FEATURE_RSET_REJECTED | SMTP_FEATURE_FROM_CACHE;

bool endpoint_lookups_allowed(void) {
    // A session authenticated for one account, or secured for one site,
    // must not be found by another request's server address.
    return *var_smtp_tls_per_site == 0 && *var_smtp_sasl_passwd == 0;
}

// One numeric property field: an unsigned decimal number no larger than
// max, nothing else.
bool parse_number(const char *field, unsigned long *value, unsigned long max) {
    // The digit check comes first because strtoul() by itself would accept leading blanks and a
    // sign, and would turn "-1" into a huge value.
    if (field == nullptr || *field == 0 || !alldig(field))
        return false;
    // strtoul() reports overflow through errno and does not clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    *value = strtoul(field, nullptr, 10);
    return errno == 0 && *value <= max;
}

// The next newline-separated field of the text at *cursor, or null at
// its end.
const char *next_field(char **cursor) {
    // Cuts the text in place: the newline becomes a terminator and the cursor moves behind it.
    // After the last field the cursor is null, so one more call returns null, which the callers
    // report as a bad or missing field. "25\n0" gives "25", then "0", then null.
    char *field = *cursor;
    if (field == nullptr)
        return nullptr;
    *cursor = split_at(field, '\n');
    return field;
}

// The parsed endpoint property.
struct endp_fields {
    unsigned long reuse_count;
    // The three strings point into the buffer that was parsed and are valid just as long as it is.
    const char *dest;
    const char *host;
    const char *addr;
    unsigned long port;
    unsigned long features;
    unsigned long expire_time;
};

// Fills fields from the property text in buf (modified); false after a
// warning that names the bad field.
bool parse_endp_prop(char *buf, endp_fields *fields) {
    // The fields are read in the order in which smtp_session_passivate() prints them; the two must
    // change together. Warnings carry the name of the calling function.
    const char *myname = "smtp_session_activate";
    char *cursor = buf;
    // The count goes up by one when the session comes back.
    if (!parse_number(next_field(&cursor), &fields->reuse_count, INT_MAX - 1)) {
        msg_warn("%s: bad cached session reuse count property", myname);
        return false;
    }
    if ((fields->dest = next_field(&cursor)) == nullptr) {
        msg_warn("%s: missing cached session destination property", myname);
        return false;
    }
    if ((fields->host = next_field(&cursor)) == nullptr) {
        msg_warn("%s: missing cached session hostname property", myname);
        return false;
    }
    if ((fields->addr = next_field(&cursor)) == nullptr) {
        msg_warn("%s: missing cached session address property", myname);
        return false;
    }
    if (!parse_number(next_field(&cursor), &fields->port, 65535)) {
        msg_warn("%s: bad cached session port property", myname);
        return false;
    }
    // The limit matches the later cast to int in smtp_session_activate().
    if (!parse_number(next_field(&cursor), &fields->features, INT_MAX)) {
        msg_warn("%s: bad cached session features property", myname);
        return false;
    }
    if (!parse_number(next_field(&cursor), &fields->expire_time,
                      std::numeric_limits<time_t>::max())) {
        msg_warn("%s: bad cached session expiration time property", myname);
        return false;
    }
    return true;
}

// Activates the cached connection fd found under label, attaches it to
// the state and probes it with RSET: the session, or null (the
// connection closed).
SMTP_SESSION *smtp_reuse_common(SMTP_STATE *state, int fd, const char *label) {
    SMTP_SESSION *session = smtp_session_activate(fd, state->dest_prop, state->endp_prop);
    if (session == nullptr) {
        // Activation failed, so the descriptor still belongs to this function and must be closed
        // here. Once there is a session, smtp_session_free() takes care of the connection.
        msg_warn("%s: bad cached session attribute for %s", "smtp_reuse_common", label);
        if (close(fd) < 0)
            msg_warn("close(%d): %m", fd);
        return nullptr;
    }
    // The probe gets nothing but the state, so the session has to be attached first. A rejected
    // RSET counts as failure even when smtp_rset() itself returns no error.
    state->session = session;
    session->state = state;
    if (smtp_rset(state) < 0 || (session->features & SMTP_FEATURE_RSET_REJECTED)) {
        smtp_session_free(session);
        state->session = nullptr;
        return nullptr;
    }
    if (session->port != 0 && inet_windowsize > 0)
        set_inet_windowsize(vstream_fileno(session->stream), inet_windowsize);
    // The table serves as a set of server addresses: entries have a null value, so membership is
    // tested with htable_locate() and not by looking at the value.
    if (htable_locate(state->cache_used, session->addr) == nullptr)
        htable_enter(state->cache_used, session->addr, nullptr);
    return session;
}

// After a session found in the cache: the transfer and the end of the
// session.
void deliver_over(SMTP_STATE *state) {
    (void)smtp_xfer(state);
    smtp_cleanup_session(state);
}

} // namespace

void smtp_cache_init(void) {
    if (*var_smtp_cache_dest)
        cache_destinations = match_list_init(MATCH_FLAG_NONE, var_smtp_cache_dest, 1, match_string);
}

void smtp_cache_connect(void) {
    if (cache_destinations != nullptr || var_smtp_cache_demand)
        smtp_conn_cache = connkeep_clnt_create(var_conn_cache_service, var_conn_cache_tmout,
                                               var_ipc_idle_limit, var_ipc_ttl_limit);
}

void smtp_cache_policy(SMTP_STATE *state, const char *dest) {
    // Both flags are cleared first, so that nothing carries over from an earlier destination. A
    // listed destination then gets both whatever the request says; otherwise on-demand caching
    // copies load and store one by one from the request. Sender-dependent authentication leaves
    // both off.
    state->misc_flags &= ~SMTP_MISC_FLAG_CONN_CACHE_MASK;
    if (smtp_conn_cache == nullptr || var_smtp_sender_auth)
        return;
    if (cache_destinations != nullptr && match_list_match(cache_destinations, dest)) {
        state->misc_flags |= SMTP_MISC_FLAG_CONN_CACHE_MASK;
    } else if (var_smtp_cache_demand) {
        if (state->request->flags & DELIVER_FLAG_CONN_LOAD)
            state->misc_flags |= SMTP_MISC_FLAG_CONN_LOAD;
        if (state->request->flags & DELIVER_FLAG_CONN_STORE)
            state->misc_flags |= SMTP_MISC_FLAG_CONN_STORE;
    }
}

void smtp_dest_label(VSTRING *buf, const char *service, int lookup_mx, const char *domain,
                     unsigned port) {
    // Service smtp, domain example.test and port 25 give "smtp:example.test:25" with an MX lookup
    // and "smtp:[example.test]:25" without, so the two kinds of next hop do not share cache
    // entries.
    vstring_sprintf(buf, lookup_mx ? "%s:%s:%u" : "%s:[%s]:%u", service, domain, port);
}

void smtp_endp_label(VSTRING *buf, const char *service, const char *addr, unsigned port) {
    vstring_sprintf(buf, "%s:[%s]:%u", service, addr, port);
}

bool smtp_session_may_park(SMTP_SESSION *session) {
    if (session->dead || session->expire_time <= 0)
        return false;
    // A session that expires in the current second may still be parked. Setting the time to 0
    // makes later calls stop at the first test.
    if (session->expire_time < time(nullptr)) {
        session->expire_time = 0;
        return false;
    }
    return true;
}

// The state is split by what it depends on: the best-MX bit belongs to the destination and goes
// into dest_prop, the rest describes the server and goes into endp_prop. Activation joins the two
// again. Everything must be printed before the session is freed below.
int smtp_session_passivate(SMTP_SESSION *session, VSTRING *dest_prop, VSTRING *endp_prop) {
    vstring_sprintf(dest_prop, "%u",
                    static_cast<unsigned>(session->features & SMTP_FEATURE_BEST_MX));
    vstring_sprintf(endp_prop, "%u\n%s\n%s\n%s\n%u\n%u\n%lu",
                    static_cast<unsigned>(session->reuse_count), session->dest, session->host,
                    session->addr, session->port,
                    static_cast<unsigned>(session->features & ~transient_features),
                    static_cast<unsigned long>(session->expire_time));
    // The descriptor is fetched while the stream still exists. vstream_fdclose() gives up the
    // stream but leaves the descriptor open, and the null pointer keeps smtp_session_free() from
    // touching that stream.
    int fd = vstream_fileno(session->stream);
    (void)vstream_fdclose(session->stream);
    session->stream = nullptr;
    smtp_session_free(session);
    return fd;
}

SMTP_SESSION *smtp_session_activate(int fd, VSTRING *dest_prop, VSTRING *endp_prop) {
    // Parsing writes terminators into the text, so it works on a copy and leaves the caller's
    // property intact. All parsing is finished before a stream is put on fd, which is why a
    // failure can leave fd with the caller.
    char *buf = mystrdup(vstring_str(endp_prop));
    endp_fields fields{};
    if (!parse_endp_prop(buf, &fields)) {
        myfree(buf);
        return nullptr;
    }
    unsigned long dest_features = 0;
    // An empty property is valid and means no destination features; smtp_reuse_addr() passes one
    // on purpose.
    if (VSTRING_LEN(dest_prop) > 0) {
        char *dest_buf = mystrdup(vstring_str(dest_prop));
        char *cursor = dest_buf;
        bool ok = parse_number(next_field(&cursor), &dest_features, INT_MAX);
        myfree(dest_buf);
        if (!ok) {
            msg_warn("%s: bad cached destination features property", "smtp_session_activate");
            myfree(buf);
            return nullptr;
        }
    }
    VSTREAM *stream = vstream_fdopen(fd, O_RDWR);
    smtp_stream_setup(stream, var_smtp_helo_tmout, var_smtp_rec_deadline);
    SMTP_SESSION *session = smtp_session_alloc(stream, fields.dest, fields.host, fields.addr,
                                               static_cast<unsigned>(fields.port), 0, 0);
    session->expire_time = static_cast<time_t>(fields.expire_time);
    session->features = static_cast<int>(fields.features | dest_features) | SMTP_FEATURE_FROM_CACHE;
    // Counts this reuse: a session parked with a count of 2 comes back with 3. The parser's limit
    // of INT_MAX - 1 keeps the addition from overflowing.
    session->reuse_count = static_cast<int>(fields.reuse_count) + 1;
    if (msg_verbose)
        msg_info("%s: dest=%s host=%s addr=%s port=%u features=0x%x, ttl=%ld, reuse=%d",
                 "smtp_session_activate", session->dest, session->host, session->addr,
                 session->port, static_cast<unsigned>(session->features),
                 static_cast<long>(session->expire_time - time(nullptr)), session->reuse_count);
    myfree(buf);
    return session;
}

// Stores up to two records. The destination label leads to the endpoint label, and the endpoint
// label leads to the server properties and the descriptor, so one connection can be found either
// way. Without a next-hop domain the destination record is left out. The endpoint label must be
// built first, because passivation frees the session that holds the address and port.
void smtp_save_session(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    if (state->nexthop_domain)
        smtp_dest_label(state->dest_label, state->service, state->nexthop_lookup_mx,
                        state->nexthop_domain, state->nexthop_port);
    smtp_endp_label(state->endp_label, state->service, session->addr, session->port);
    int fd = smtp_session_passivate(session, state->dest_prop, state->endp_prop);
    state->session = nullptr;
    if (state->nexthop_domain)
        connkeep_save_dest(smtp_conn_cache, var_smtp_cache_conn, vstring_str(state->dest_label),
                           vstring_str(state->dest_prop), vstring_str(state->endp_label));
    connkeep_save_endp(smtp_conn_cache, var_smtp_cache_conn, vstring_str(state->endp_label),
                       vstring_str(state->endp_prop), fd);
}

SMTP_SESSION *smtp_reuse_domain(SMTP_STATE *state, int lookup_mx, const char *domain,
                                unsigned port) {
    if (smtp_conn_cache == nullptr)
        return nullptr;
    smtp_dest_label(state->dest_label, state->service, lookup_mx, domain, port);
    int fd = connkeep_find_dest(smtp_conn_cache, vstring_str(state->dest_label), state->dest_prop,
                                state->endp_prop);
    if (fd < 0)
        return nullptr;
    return smtp_reuse_common(state, fd, vstring_str(state->dest_label));
}

SMTP_SESSION *smtp_reuse_addr(SMTP_STATE *state, const char *addr, unsigned port) {
    if (smtp_conn_cache == nullptr || !endpoint_lookups_allowed())
        return nullptr;
    smtp_endp_label(state->endp_label, state->service, addr, port);
    int fd = connkeep_find_endp(smtp_conn_cache, vstring_str(state->endp_label), state->endp_prop);
    if (fd < 0)
        return nullptr;
    // An endpoint lookup fills in just the endpoint property. Without this reset, activation would
    // read the destination features left by an earlier smtp_reuse_domain() call.
    VSTRING_RESET(state->dest_prop);
    VSTRING_TERMINATE(state->dest_prop);
    return smtp_reuse_common(state, fd, vstring_str(state->endp_label));
}

// Goes on while recipients are left, and both steps shorten *addr_list before they transfer mail.
// The caller must therefore continue with the updated list.
int smtp_reuse_session(SMTP_STATE *state, int lookup_mx, const char *domain, unsigned port,
                       DNS_RR **addr_list, unsigned best_pref) {
    int sess_count = 0;
    // On the last next hop, a list that has run out means that no other server can take the
    // recipients. The final-server flag has to be set before deliver_over(), because the transfer
    // that follows decides about each recipient.
    bool final_nexthop = state->misc_flags & SMTP_MISC_FLAG_FINAL_NEXTHOP;

    if (*addr_list && SMTP_RCPT_LEFT(state) > 0) {
        if (SMTP_SESSION *session = smtp_reuse_domain(state, lookup_mx, domain, port)) {
            sess_count = 1;
            *addr_list = smtp_update_addr_list(*addr_list, session->addr, sess_count);
            if (final_nexthop && *addr_list == nullptr)
                state->misc_flags |= SMTP_MISC_FLAG_FINAL_SERVER;
            deliver_over(state);
        }
    }
    // The walk ends at the first record with another preference: with preferences 10, 10, 20 and
    // best_pref 10 it tries two addresses. The successor is saved first, since the update below
    // may free the current record.
    for (DNS_RR *addr = *addr_list, *next;
         SMTP_RCPT_LEFT(state) > 0 && addr && addr->pref == best_pref; addr = next) {
        next = addr->next;
        MAI_HOSTADDR_STR hostaddr;
        if (dns_rr_to_pa(addr, &hostaddr) == nullptr)
            continue;
        SMTP_SESSION *session = smtp_reuse_addr(state, hostaddr.buf, port);
        if (session == nullptr)
            continue;
        // Set by hand because this lookup brings no destination features, and the loop condition
        // has already shown that the address has the best preference.
        session->features |= SMTP_FEATURE_BEST_MX;
        sess_count++;
        *addr_list = smtp_update_addr_list(*addr_list, session->addr, sess_count);
        // Reaching a limit frees the whole list, including the saved successor, which must not be
        // followed any more.
        if (*addr_list == nullptr)
            next = nullptr;
        if (final_nexthop && next == nullptr)
            state->misc_flags |= SMTP_MISC_FLAG_FINAL_SERVER;
        deliver_over(state);
    }
    return sess_count;
}

// The successor is read before a record can be removed. A record that cannot be converted stays in
// the list, since there is no text to look up.
DNS_RR *smtp_scrub_addr_list(HTABLE *used, DNS_RR *list) {
    for (DNS_RR *rr = list, *next; rr; rr = next) {
        next = rr->next;
        MAI_HOSTADDR_STR hostaddr;
        if (dns_rr_to_pa(rr, &hostaddr) == nullptr) {
            msg_warn("cannot convert type %s resource record to socket address",
                     dns_strtype(rr->type));
            continue;
        }
        if (htable_locate(used, hostaddr.buf) != nullptr)
            list = dns_rr_remove(list, rr);
    }
    return list;
}

DNS_RR *smtp_update_addr_list(DNS_RR *list, const char *server_addr, int sess_count) {
    if (list == nullptr)
        return nullptr;
    // Testing for equality is enough because smtp_reuse_session() raises the count by one per
    // session, starting at 1. For the same reason a limit of 0 does not match there.
    if (sess_count == var_smtp_mxsess_limit || sess_count == var_smtp_mxaddr_limit) {
        dns_rr_free(list);
        return nullptr;
    }
    struct addrinfo *res = nullptr;
    // The address goes to binary form and back, so that it is spelled the way dns_rr_to_pa()
    // spells it and strcmp() can compare the two. If either conversion fails, the list is returned
    // unchanged.
    int err = hostaddr_to_sockaddr(server_addr, nullptr, 0, &res);
    if (err != 0) {
        msg_warn("hostaddr_to_sockaddr %s: %s", server_addr, MAI_STRERROR(err));
        return list;
    }
    MAI_HOSTADDR_STR wanted;
    bool printable = sockaddr_to_hostaddr(res->ai_addr, res->ai_addrlen, &wanted, nullptr, 0) == 0;
    int family = res->ai_family;
    freeaddrinfo(res);
    if (!printable)
        return list;
    for (DNS_RR *rr = list; rr; rr = rr->next) {
        MAI_HOSTADDR_STR hostaddr;
        // Records of the other address family are skipped before any text is made. The first match
        // ends the search, so one call removes at most one record.
        bool same_family =
            (rr->type == T_A && family == AF_INET) || (rr->type == T_AAAA && family == AF_INET6);
        if (same_family && dns_rr_to_pa(rr, &hostaddr) != nullptr &&
            strcmp(hostaddr.buf, wanted.buf) == 0)
            return dns_rr_remove(list, rr);
    }
    return list;
}

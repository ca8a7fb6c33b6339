// smtp_connect - the destinations of a request (the next hop, then the
// fallback relays), their server addresses, and connections to one
// server after another until every recipient is decided.
#include "connect.h"
#include "host_port.h"
#include "inet_proto.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "own_inet_addr.h"
#include "smtp.h"
#include "smtp_reuse.h"
#include "smtp_stream.h"
#include "sock_addr.h"
#include "stringops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Compared for equality with a counter that has already been incremented, so a limit of 0 never
// matches and means no limit.
extern int var_smtp_mxaddr_limit;

namespace {

// One byte is kept back for the terminator; where sun_path has 108 bytes, the longest path is 107.
constexpr size_t unix_path_max = sizeof(sockaddr_un::sun_path) - 1;

// Matches x.4.6 whatever the first digit is, so both "5.4.6" and "4.4.6" count as a mail loop. The
// test for an empty status keeps status + 1 inside the string.
bool status_is_loop(DSN_BUF *why) {
    const char *status = vstring_str(why->status);
    return status[0] && strncmp(status + 1, ".4.6", 4) == 0;
}

// A connected socket becomes a session; else null with why set.
SMTP_SESSION *smtp_connect_sock(int sock, struct sockaddr *sa, socklen_t salen, const char *name,
                                const char *addr, unsigned port, const char *destination,
                                DSN_BUF *why, int misc_flags) {
    // Taken before connecting, so the start time given to the session includes the time spent on
    // the connection.
    time_t start = time(nullptr);
    int conn_stat;
    int timeout = var_smtp_conn_tmout;
    // With a timeout, the socket is non-blocking just for the connect and goes back to blocking
    // for the session. Without one, a plain connect waits as long as the system does.
    if (timeout > 0) {
        non_blocking(sock, NON_BLOCKING);
        conn_stat = timed_connect(sock, sa, salen, timeout);
        // Changing the socket mode may overwrite errno, which the %m in the failure message needs.
        int saved_errno = errno;
        non_blocking(sock, BLOCKING);
        errno = saved_errno;
    } else {
        conn_stat = sane_connect(sock, sa, salen);
    }
    if (conn_stat < 0) {
        // Port 0 means a unix-domain socket, whose message leaves the port out.
        if (port)
            dsb_simple(why, "4.4.1", "connect to %s[%s]:%u: %m", name, addr, port);
        else
            dsb_simple(why, "4.4.1", "connect to %s[%s]: %m", name, addr);
        // On failure the socket is closed here, after the message has used errno. On success the
        // stream takes the descriptor over.
        close(sock);
        return nullptr;
    }
    VSTREAM *stream = vstream_fdopen(sock, O_RDWR);
    smtp_stream_setup(stream, var_smtp_helo_tmout, var_smtp_rec_deadline);
    return smtp_session_alloc(stream, destination, name, addr, port, start, misc_flags);
}

// This host's one interface address of the family, when it has exactly
// one and it is not a loopback address; else null.
const struct sockaddr *sole_interface_address(int family) {
    // Counts all addresses of the family, because with two or more the choice of source address is
    // left to the system.
    INET_ADDR_LIST *self = own_inet_addr_list();
    const struct sockaddr *found = nullptr;
    int count = 0;
    for (int n = 0; n < self->used; n++) {
        const auto *sa = reinterpret_cast<const struct sockaddr *>(self->addrs + n);
        if (sa->sa_family == family) {
            found = sa;
            count++;
        }
    }
    // The count is tested first, so found is not null when the loopback test looks at it. A socket
    // bound to a loopback address could not reach servers on other hosts.
    return count == 1 && !sock_addr_in_loopback(found) ? found : nullptr;
}

// Picks the local address before the connect: the configured one, else the sole interface address.
// A bind that fails is only a warning, and the connect goes ahead with a source chosen by the
// system.
void bind_source(int sock, int family) {
    const char *param = family == AF_INET6 ? "smtp_bind_address6" : "smtp_bind_address";
    const char *value = family == AF_INET6 ? var_smtp_bind_addr6 : var_smtp_bind_addr;
    if (*value == 0) {
        if (const struct sockaddr *sa = sole_interface_address(family)) {
            socklen_t len =
                family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
            MAI_HOSTADDR_STR hostaddr;
            sockaddr_to_hostaddr(sa, len, &hostaddr, nullptr, 0);
            if (bind(sock, sa, len) < 0)
                msg_warn("%s: bind %s: %m", __func__, hostaddr.buf);
            else if (msg_verbose)
                msg_info("%s: bind %s", __func__, hostaddr.buf);
        }
        return;
    }
    struct addrinfo *res = nullptr;
    int err = hostaddr_to_sockaddr(value, nullptr, 0, &res);
    // A value that does not parse ends the process, unlike a failed bind, since it would be wrong
    // for every connection of this family.
    if (err != 0)
        msg_fatal("%s: bad %s parameter: %s: %s", __func__, param, value, gai_strerror(err));
    // An address of the other family cannot be bound to this socket, so it is passed over without
    // a message.
    if (res->ai_family == family) {
        if (bind(sock, res->ai_addr, res->ai_addrlen) < 0)
            msg_warn("%s: bind %s: %m", __func__, value);
        else if (msg_verbose)
            msg_info("%s: bind %s", __func__, value);
    }
    freeaddrinfo(res);
}

SMTP_SESSION *smtp_connect_addr(const char *destination, DNS_RR *addr, unsigned port, DSN_BUF *why,
                                int misc_flags) {
    // Clears the reason left by the server tried before, so that why describes this attempt alone.
    dsb_reset(why);
    struct sockaddr_storage ss;
    socklen_t salen = sizeof(ss);
    auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
    if (dns_rr_to_sa(addr, port, sa, &salen) != 0) {
        msg_warn("%s: skip address type %s: %m", __func__, dns_strtype(addr->type));
        dsb_simple(why, "4.4.0", "network address conversion failed: %m");
        return nullptr;
    }
    // Failing to get a socket is fatal, while a failed connect only sets why and lets the caller
    // try the next server.
    int sock = socket(sa->sa_family, SOCK_STREAM, 0);
    if (sock < 0)
        msg_fatal("%s: socket: %m", __func__);
    // The window size has to be set before the connect, because TCP agrees on window scaling while
    // the connection is being opened.
    if (inet_windowsize > 0)
        set_inet_windowsize(sock, inet_windowsize);
    bind_source(sock, sa->sa_family);
    MAI_HOSTADDR_STR hostaddr;
    dns_rr_to_pa(addr, &hostaddr);
    const char *name = var_smtp_cname_overr ? addr->rname : addr->qname;
    if (msg_verbose)
        msg_info("%s: trying: %s[%s] port %d...", __func__, name, hostaddr.buf, ntohs(port));
    // The port arrives in network byte order, which the socket address needs; messages and the
    // session get it in host order.
    return smtp_connect_sock(sock, sa, salen, name, hostaddr.buf, ntohs(port), destination, why,
                             misc_flags);
}

SMTP_SESSION *smtp_connect_unix(const char *path, DSN_BUF *why, int misc_flags) {
    dsb_reset(why);
    // Too long a path would be cut or overrun sun_path, so it is refused with a temporary status
    // and the mail is deferred.
    if (strlen(path) > unix_path_max) {
        msg_warn("unix-domain name too long: %s", path);
        dsb_simple(why, "4.3.5", "Server configuration error");
        return nullptr;
    }

    struct sockaddr_un sun {};

    sun.sun_family = AF_UNIX;
    // The extra byte copies the terminator, for which the length check has left room.
    memcpy(sun.sun_path, path, strlen(path) + 1);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0)
        msg_fatal("%s: socket: %m", __func__);
    if (msg_verbose)
        msg_info("%s: trying: %s...", __func__, path);
    // There is no remote host name, so this host's own name stands in. The path serves as both
    // address and destination, and port 0 selects the message without a port.
    return smtp_connect_sock(sock, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun),
                             var_myhostname, path, 0, path, why, misc_flags);
}

// A new session: handshake, then the transfer; QUIT when the handshake
// failed on a connection that still works. Returns whether the session
// got past the handshake.
bool run_session(SMTP_STATE *state) {
    // The transfer itself is left to the caller, which runs it when this returns true. Cleanup is
    // the caller's task in both cases.
    SMTP_SESSION *session = state->session;
    if (smtp_helo(state) != 0) {
        // QUIT is sent only over a stream that exists and has seen neither an error nor the end of
        // input; otherwise there is no one to talk to.
        if (session->stream && !vstream_ferror(session->stream) && !vstream_feof(session->stream))
            (void)smtp_quit(state);
        return false;
    }
    return true;
}

// A unix-domain destination has one server and no fallback, so this makes a single attempt: a
// cached session if loading is allowed, else a new connection.
void smtp_connect_local(SMTP_STATE *state, const char *path) {
    smtp_cache_policy(state, path);
    SMTP_SESSION *session = nullptr;
    if (state->misc_flags & SMTP_MISC_FLAG_CONN_LOAD)
        session = smtp_reuse_addr(state, path, 0);
    bool cached = session != nullptr;
    if (!cached)
        session = smtp_connect_unix(path, state->why, state->misc_flags);
    // The recipients stay undecided here, with the reason in state->why; smtp_connect fails them
    // afterwards.
    if (session == nullptr)
        return;
    // Set before the handshake, so that a failure there is already treated as coming from the last
    // server.
    state->misc_flags |= SMTP_MISC_FLAG_FINAL_SERVER;
    state->session = session;
    session->state = state;
    // A cached session has its handshake behind it and goes straight to the transfer.
    if (cached || run_session(state))
        (void)smtp_xfer(state);
    if (!(state->misc_flags & SMTP_MISC_FLAG_FINAL_SERVER))
        msg_panic("%s: unix-domain destination not final!", __func__);
    smtp_cleanup_session(state);
}

// A cached session for a server that is not of the best preference
// (those were looked up before the walk), or null.
SMTP_SESSION *reuse_server(SMTP_STATE *state, DNS_RR *addr, unsigned port, unsigned best_pref) {
    // Servers of the best preference are skipped because smtp_reuse_session has already had its
    // turn with them before the walk.
    if (!(state->misc_flags & SMTP_MISC_FLAG_CONN_LOAD) || addr->pref == best_pref)
        return nullptr;
    MAI_HOSTADDR_STR hostaddr;
    if (dns_rr_to_pa(addr, &hostaddr) == nullptr)
        return nullptr;
    return smtp_reuse_addr(state, hostaddr.buf, ntohs(port));
}

// Walks the addresses of one destination; used_sessions were already
// delivered over cached sessions and count against both limits.
void try_addresses(SMTP_STATE *state, const char *dest, DNS_RR *addr_list, unsigned port,
                   unsigned best_pref, int used_sessions) {
    int addr_count = used_sessions;
    int sess_count = used_sessions;
    // next is chosen before the server is tried. Setting it to null makes the current server the
    // last one, which is how both limits end the walk.
    for (DNS_RR *addr = addr_list, *next; SMTP_RCPT_LEFT(state) > 0 && addr; addr = next) {
        next = addr->next;
        // Counts every address tried, whether or not it answers. With a limit of 5 and 2 used
        // sessions, the third address in the list is the last.
        if (++addr_count == var_smtp_mxaddr_limit)
            next = nullptr;
        SMTP_SESSION *session = reuse_server(state, addr, port, best_pref);
        bool cached = session != nullptr;
        if (!cached)
            session = smtp_connect_addr(dest, addr, port, state->why, state->misc_flags);
        if (session == nullptr) {
            // Logged now because the next attempt resets why, and this server's reason would be
            // lost.
            msg_info("%s", vstring_str(state->why->reason));
            continue;
        }
        state->session = session;
        session->state = state;
        if (addr->pref == best_pref)
            session->features |= SMTP_FEATURE_BEST_MX;
        // The flag must be right before the handshake, since a handshake failure on the last
        // server has no later one to fall back on.
        if ((state->misc_flags & SMTP_MISC_FLAG_FINAL_NEXTHOP) && next == nullptr)
            state->misc_flags |= SMTP_MISC_FLAG_FINAL_SERVER;
        if (cached || run_session(state)) {
            // Only sessions that got past the handshake count here. Reaching the limit can make
            // this server the last after all, so the final flag is worked out again before the
            // transfer.
            if (++sess_count == var_smtp_mxsess_limit)
                next = nullptr;
            if ((state->misc_flags & SMTP_MISC_FLAG_FINAL_NEXTHOP) && next == nullptr)
                state->misc_flags |= SMTP_MISC_FLAG_FINAL_SERVER;
            (void)smtp_xfer(state);
        }
        smtp_cleanup_session(state);
    }
}

// The cache policy of the first destination, and its logical
// destination when sessions may be stored under it.
void remember_destination(SMTP_STATE *state, const char *dest, int lookup_mx, const char *host,
                          unsigned port) {
    // Sets the cache flags on state, so it must run before smtp_connect_inet tests whether
    // sessions may be loaded.
    smtp_cache_policy(state, dest);
    if (!(state->misc_flags & SMTP_MISC_FLAG_CONN_STORE))
        return;
    state->nexthop_lookup_mx = lookup_mx;
    // Frees the earlier name before it is replaced; smtp_connect_inet frees the last one when its
    // walk is over.
    if (state->nexthop_domain)
        myfree(state->nexthop_domain);
    state->nexthop_domain = mystrdup(host);
    state->nexthop_port = port;
}

// Tries the next hop and then each fallback relay until no recipients are left or a destination is
// marked final. Recipients still left are given a status, or passed to another transport, after
// the loop.
void smtp_connect_inet(SMTP_STATE *state, const char *nexthop, const char *def_service) {
    DELIVER_REQUEST *request = state->request;
    // The temporary status set here is applied by smtp_connect, which finds the recipients still
    // undecided.
    if (inet_proto_info()->ai_family_list[0] == 0) {
        dsb_simple(state->why, "4.4.4", "all network protocols are disabled");
        return;
    }
    ARGV *sites = argv_alloc(1);
    argv_add(sites, nexthop, (char *)nullptr);
    // The fallback relays are SMTP servers, so an LMTP delivery has its next hop as the only site.
    if (!(state->misc_flags & SMTP_MISC_FLAG_USE_LMTP))
        argv_split_append(sites, var_smtp_fallback_relay, ", \t\r\n");
    const int non_fallback_sites = 1;
    int site_index = 0;
    VSTRING *why = vstring_alloc(100);
    for (; SMTP_RCPT_LEFT(state) > 0 && site_index < sites->argc; site_index++) {
        const char *dest = sites->argv[site_index];
        if (site_index == 0)
            state->misc_flags |= SMTP_MISC_FLAG_FIRST_NEXTHOP;
        else
            state->misc_flags &= ~SMTP_MISC_FLAG_FIRST_NEXTHOP;
        if (site_index == sites->argc - 1)
            state->misc_flags |= SMTP_MISC_FLAG_FINAL_NEXTHOP;
        char *host;
        unsigned port;
        // host points into the returned buffer, so dest_buf must stay allocated until the
        // addresses have been tried.
        char *dest_buf = smtp_parse_destination(dest, def_service, &host, &port, why);
        if (dest_buf == nullptr) {
            // A broken next hop defers this mail only; the process, and the
            // other mail of the transport, carry on.
            msg_warn("%s", vstring_str(why));
            dsb_simple(state->why, "4.3.5", "%s", vstring_str(why));
            state->misc_flags |= SMTP_MISC_FLAG_FINAL_NEXTHOP;
            break;
        }
        // The messages are advice only; the connection to port 465 is still attempted.
        if (var_helpful_warnings && ntohs(port) == 465) {
            msg_info("CLIENT wrappermode (port smtps/465) is unimplemented");
            msg_info("instead, send to (port submission/587) with STARTTLS");
        }
        if (msg_verbose)
            msg_info("connecting to %s port %d", host, ntohs(port));
        DNS_RR *addr_list;
        if (state->misc_flags & SMTP_MISC_FLAG_USE_LMTP) {
            addr_list = smtp_host_addr(host, state->misc_flags, state->why);
        } else {
            // The flag lives in state across destinations, so it has to be cleared as well as set:
            // a fallback on port 587 must not inherit it from a next hop on port 25.
            if (ntohs(port) == 25)
                state->misc_flags |= SMTP_MISC_FLAG_LOOP_DETECT;
            else
                state->misc_flags &= ~SMTP_MISC_FLAG_LOOP_DETECT;
            int found_myself = 0;
            // A destination in brackets, such as "[mx.test]", names a host, so its addresses are
            // looked up directly and its mail servers are not.
            if ((smtp_host_lookup_mask & SMTP_HOST_FLAG_DNS) && *dest != '[') {
                addr_list = smtp_domain_addr(host, state->misc_flags, state->why, &found_myself);
                // When this host turns up among the mail servers, the walk ends with this
                // destination and the fallback relays are not tried.
                if (found_myself)
                    state->misc_flags |= SMTP_MISC_FLAG_FINAL_NEXTHOP;
            } else {
                addr_list = smtp_host_addr(host, state->misc_flags, state->why);
            }
        }
        if (addr_list == nullptr && status_is_loop(state->why))
            state->misc_flags |= SMTP_MISC_FLAG_FINAL_NEXTHOP;
        // Taken from the head of the list now, because the reuse step below receives the list by
        // address and may change it.
        unsigned best_pref = addr_list ? addr_list->pref : 0;
        int used_sessions = 0;
        if (addr_list) {
            int lookup_mx = (smtp_host_lookup_mask & SMTP_HOST_FLAG_DNS) && *dest != '[' &&
                            !(state->misc_flags & SMTP_MISC_FLAG_USE_LMTP);
            // Only the first destination decides the cache policy and the name that sessions are
            // stored under.
            if (site_index == 0)
                remember_destination(state, dest, lookup_mx, host, ntohs(port));
            if (state->misc_flags & SMTP_MISC_FLAG_CONN_LOAD) {
                addr_list = smtp_scrub_addr_list(state->cache_used, addr_list);
                used_sessions =
                    smtp_reuse_session(state, lookup_mx, host, ntohs(port), &addr_list, best_pref);
            }
        }
        // With a null list this does nothing, and the reason from the failed lookup stays in
        // state->why.
        try_addresses(state, dest, addr_list, port, best_pref, used_sessions);
        dns_rr_free(addr_list);
        myfree(dest_buf);
        if (state->misc_flags & SMTP_MISC_FLAG_FINAL_NEXTHOP) {
            // The break skips the loop's own increment. Adding it here keeps site_index equal to
            // the number of sites tried, which is compared with non_fallback_sites below.
            site_index++;
            break;
        }
    }
    vstring_free(why);
    myfree_and_null(&state->nexthop_domain);

    // Decides what the remaining recipients get. A permanent status may really be the fault of a
    // relay configured on this host, and bouncing the mail for that would be wrong.
    if (SMTP_RCPT_LEFT(state) > 0) {
        const char *status = vstring_str(state->why->status);
        // An empty status means that no attempt left a reason, so a general temporary one is
        // supplied.
        if (*status == 0) {
            dsb_simple(state->why, "4.3.0", "server unavailable or unable to receive mail");
        } else if (*status == '5' && !(state->misc_flags & SMTP_MISC_FLAG_USE_LMTP)) {
            // With one fallback relay tried, site_index is 2, more than the single next hop, so
            // the permanent error came from a relay. It becomes 4.3.5 and the mail is deferred.
            if (site_index > non_fallback_sites) {
                msg_warn("%s configuration problem", "smtp_fallback_relay");
                dsb_status(state->why, "4.3.5");
            } else if (strcmp(nexthop, var_relayhost) == 0) {
                // The next hop is the configured relayhost, so its permanent error is also a local
                // problem and is made temporary.
                msg_warn("%s configuration problem", "relayhost");
                dsb_status(state->why, "4.3.5");
            } else if (status_is_loop(state->why) && *var_best_mx_transp) {
                // The mail loops back to this host and a transport is configured for that case, so
                // the whole request goes there and its result becomes the status.
                dsb_reset(state->why);
                state->status = deliver_pass_all(MAIL_CLASS_PRIVATE, var_best_mx_transp, request);
                // The other transport now answers for these recipients. They are dropped and
                // cleaned up so that smtp_connect does not fail them a second time.
                for (int n = 0; n < SMTP_RCPT_LEFT(state); n++)
                    smtp_rcpt_drop(state, request->rcpt_list.info + n);
                smtp_rcpt_cleanup(state);
            }
        }
    }
    argv_free(sites);
}

} // namespace

// Splits a destination into host and port. On success the caller owns the returned buffer and must
// keep it while using *hostp; *portp is in network byte order. On failure it returns null with why
// set, and leaves both outputs untouched.
char *smtp_parse_destination(const char *destination, const char *def_service, char **hostp,
                             unsigned *portp, VSTRING *why) {
    char *buf = mystrdup(destination);
    const char *host;
    const char *service;
    if (msg_verbose)
        msg_info("smtp_parse_destination: %s %s", destination, def_service);
    if (const char *err = host_port(buf, &host, nullptr, &service, def_service)) {
        vstring_sprintf(why, "%s in server description: %s", err, destination);
        myfree(buf);
        return nullptr;
    }
    if (alldig(service)) {
        long port = strtol(service, nullptr, 10);
        // The length test refuses long digit strings outright, and the range test refuses those
        // that still fit, such as "0" and "65536".
        if (*service == 0 || strlen(service) > 5 || port < 1 || port > 65535) {
            vstring_sprintf(why, "bad network port in destination: %s", destination);
            myfree(buf);
            return nullptr;
        }
        *portp = htons(static_cast<unsigned short>(port));
    } else {
        // A service name is looked up in the system's table, whose port is already in network byte
        // order and so needs no htons.
        struct servent *sp = getservbyname(service, "tcp");
        if (sp == nullptr) {
            vstring_sprintf(why, "unknown service: %s/%s", service, "tcp");
            myfree(buf);
            return nullptr;
        }
        *portp = static_cast<unsigned short>(sp->s_port);
    }
    *hostp = const_cast<char *>(host);
    return buf;
}

// Chooses the kind of connection from the next hop, then makes sure that no recipient leaves
// undecided, whatever happened on the way.
int smtp_connect(SMTP_STATE *state) {
    DELIVER_REQUEST *request = state->request;
    const char *nexthop = request->nexthop;
    if (state->misc_flags & SMTP_MISC_FLAG_USE_LMTP) {
        // The "unix:" and "inet:" prefixes are recognised for LMTP only. An LMTP next hop with
        // neither is taken as a network destination.
        if (strncmp(nexthop, "unix:", 5) == 0) {
            smtp_connect_local(state, nexthop + 5);
        } else {
            if (strncmp(nexthop, "inet:", 5) == 0)
                nexthop += 5;
            smtp_connect_inet(state, nexthop, var_lmtp_tcp_port);
        }
    } else {
        smtp_connect_inet(state, nexthop, "smtp");
    }
    // Whoever is left was reached by no server. Marking the server as final first tells
    // smtp_sess_fail that no other will be tried, so it has to settle them with the reason in
    // state->why.
    if (SMTP_RCPT_LEFT(state) > 0) {
        state->misc_flags |= SMTP_MISC_FLAG_FINAL_SERVER;
        (void)smtp_sess_fail(state);
        smtp_rcpt_cleanup(state);
        // Anyone still undecided at this point would be lost without a status, so the process
        // stops instead.
        if (SMTP_RCPT_LEFT(state) > 0)
            msg_panic("smtp_connect: left-over recipients");
    }
    return state->status;
}

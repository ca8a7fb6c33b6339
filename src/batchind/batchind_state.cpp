// batchind_state.cpp - the per-connection state and the client's identity.
#include "batchind.h"
#include "mail_params.h"
#include "mail_stream.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "peer_addr.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The name of a client that is not on an Internet socket.
constexpr const char *LOCAL_CLIENT_NAME = "localhost";
constexpr const char *LOCAL_CLIENT_ADDR = "127.0.0.1";

// Copies every string, literals included, because batchind_peer_reset() frees each field. It
// leaves namaddr to batchind_peer_init(), which builds it from these values.
void set_identity(BATCHIND_STATE *state, const char *name, const char *addr, const char *rfc_addr,
                  const char *port) {
    state->name = mystrdup(name);
    state->addr = mystrdup(addr);
    state->rfc_addr = mystrdup(rfc_addr);
    state->port = mystrdup(port);
}

// The verified name of the peer, or "unknown".
const char *verified_name(const BATCHIND_STATE *state, const struct sockaddr *sa, socklen_t len,
                          MAI_HOSTNAME_STR *name) {
    if (sockaddr_to_hostname(sa, len, name, nullptr, 0) != 0)
        return "unknown";
    // A name found from the address counts only if this check confirms it against the address, so
    // the caller must have set state->addr and state->addr_family before.
    if (peer_addr_confirm(name->buf, state->addr, sa, state->addr_family) != PEER_ADDR_CONFIRMED)
        return "unknown";
    // Points into the caller's buffer; inet_peer() copies it before that buffer goes out of scope.
    return name->buf;
}

void inet_peer(BATCHIND_STATE *state, struct sockaddr_storage *ss, socklen_t len) {
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(ss);
    MAI_HOSTADDR_STR addr;
    MAI_SERVPORT_STR port;
    MAI_HOSTNAME_STR name;
    int err;

    peer_addr_check_family(sa->sa_family);
    // Both the real and the effective user must be the mail owner. The first message logs the two
    // ids, the second ends the process.
    if (getuid() != var_owner_uid || geteuid() != var_owner_uid) {
        msg_error("incorrect QMQP server privileges: uid=%lu euid=%lu",
                  static_cast<unsigned long>(getuid()), static_cast<unsigned long>(geteuid()));
        msg_fatal("the Vantrel QMQP server must run with $%s privileges", "mail_owner");
    }
    if ((err = sockaddr_to_hostaddr(sa, len, &addr, &port, 0)) != 0)
        msg_fatal("%s: cannot convert client address/port to string: %s", "batchind_peer_init",
                  MAI_STRERROR(err));
    // Cuts the interface scope off a link-local address: "fe80::1%eth0" becomes "fe80::1".
    if (char *scope = strchr(addr.buf, '%'))
        *scope = 0;
    state->addr_family = sa->sa_family;
    if (peer_addr_is_v4_mapped(sa)) {
        peer_addr_unmap_v4("batchind_peer_init", ss, &len, &addr);
        state->addr_family = AF_INET;
    }
    state->addr = mystrdup(addr.buf);
    state->rfc_addr = peer_addr_rfc_form(state->addr_family, addr.buf);
    state->port = mystrdup(port.buf);
    // Must come last, as verified_name() reads the address and family stored above.
    state->name = mystrdup(verified_name(state, sa, len, &name));
}

} // namespace

// Sorts the client into one of three cases: an IPv4 or IPv6 peer is looked up, a descriptor that
// is no socket or has another address family counts as local, and any other getpeername() failure
// makes every field "unknown". Only the first case sets addr_family to something other than 0.
void batchind_peer_init(BATCHIND_STATE *state) {
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&ss);

    state->addr_family = 0;
    if (getpeername(vstream_fileno(state->client), reinterpret_cast<struct sockaddr *>(&ss), &len) <
        0) {
        if (errno == ENOTSOCK)
            set_identity(state, LOCAL_CLIENT_NAME, LOCAL_CLIENT_ADDR, LOCAL_CLIENT_ADDR, "0");
        else
            set_identity(state, "unknown", "unknown", "unknown", "unknown");
    } else if (len == 0 || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) {
        set_identity(state, LOCAL_CLIENT_NAME, LOCAL_CLIENT_ADDR, LOCAL_CLIENT_ADDR, "0");
    } else {
        inet_peer(state, &ss, len);
    }
    // The port becomes part of the logged client name only when port logging is on.
    state->namaddr =
        peer_addr_namaddr(state->name, state->addr, var_batchind_port_log ? state->port : nullptr);
}

// Expects all five fields to be set, as batchind_peer_init() leaves them.
void batchind_peer_reset(BATCHIND_STATE *state) {
    for (char **field :
         {&state->name, &state->addr, &state->port, &state->namaddr, &state->rfc_addr}) {
        myfree(*field);
        *field = nullptr;
    }
}

BATCHIND_STATE *batchind_state_alloc(VSTREAM *client) {
    auto *state = static_cast<BATCHIND_STATE *>(mymalloc(sizeof(BATCHIND_STATE)));

    *state = BATCHIND_STATE{};
    state->client = client;
    state->message = vstring_alloc(1000);
    state->buf = vstring_alloc(100);
    gettimeofday(&state->arrival_time, nullptr);
    state->protocol = "QMQP";
    state->where = BATCHIND_WHERE_INIT;
    state->why_rejected = vstring_alloc(10);
    // Needs state->client, so it follows that assignment.
    batchind_peer_init(state);
    return state;
}

// Leaves the client stream open, since the state does not own it. The fields tested for null are
// those that a connection may end without ever setting.
void batchind_state_free(BATCHIND_STATE *state) {
    vstring_free(state->message);
    vstring_free(state->buf);
    vstring_free(state->why_rejected);
    batchind_peer_reset(state);
    if (state->queue_id)
        myfree(state->queue_id);
    if (state->dest)
        mail_stream_cleanup(state->dest);
    if (state->sender)
        myfree(state->sender);
    if (state->recipient)
        myfree(state->recipient);
    myfree(state);
}

// ingressd_state - the session record and the client's identity.
#include "inet_proto.h"
#include "ingressd.h"
#include "ingressd_params.h"
#include "mail_params.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "peer_addr.h"
#include "stringops.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <netdb.h>
#include <unistd.h>

namespace {

// Name used for clients that are not on an Internet socket.
constexpr const char *LOCAL_CLIENT_NAME = "localhost";

// Stores private copies, which ingressd_peer_reset frees. Old values are overwritten without being
// freed, so the fields must be empty or already reset. One status serves both the name and the
// reverse name; lookup_names may later set them apart.
void set_identity(INGRESSD_STATE *state, const char *name, const char *reverse_name,
                  const char *addr, const char *rfc_addr, const char *port, int status) {
    state->name = mystrdup(name);
    state->reverse_name = mystrdup(reverse_name);
    state->addr = mystrdup(addr);
    state->rfc_addr = mystrdup(rfc_addr);
    state->port = mystrdup(port);
    state->name_status = state->reverse_name_status = status;
}

// Failures that say nothing about the name itself: a name server that did not answer, lack of
// memory, or a system error. A later try may succeed, so they must not mark the client as nameless
// or forged.
bool temporary_lookup_error(int err) {
    return err == EAI_AGAIN || err == EAI_MEMORY || err == EAI_SYSTEM;
}

// Reverse lookup, confirmed by a forward lookup in the client's family.
void lookup_names(INGRESSD_STATE *state) {
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&state->sockaddr);
    MAI_HOSTNAME_STR name;
    int err;

    if ((err = sockaddr_to_hostname(sa, state->sockaddr_len, &name, nullptr, 0)) != 0) {
        // Both names stay "unknown", as inet_peer set them; only the status tells a temporary
        // failure from a lasting one.
        state->name_status = state->reverse_name_status =
            temporary_lookup_error(err) ? INGRESSD_PEER_CODE_TEMP : INGRESSD_PEER_CODE_PERM;
        return;
    }
    myfree(state->reverse_name);
    state->reverse_name = mystrdup(name.buf);
    state->reverse_name_status = INGRESSD_PEER_CODE_OK;
    // Whoever controls the reverse zone can put any name there, so the name must also lead back to
    // the client's address. If it does not, reverse_name keeps the claim while name stays
    // "unknown".
    if ((err = peer_addr_confirm(name.buf, state->addr, sa, state->addr_family)) != 0) {
        state->name_status =
            temporary_lookup_error(err) ? INGRESSD_PEER_CODE_TEMP : INGRESSD_PEER_CODE_FORGED;
        return;
    }
    myfree(state->name);
    state->name = mystrdup(name.buf);
    state->name_status = INGRESSD_PEER_CODE_OK;
}

// Fills the identity of a client on an IPv4 or IPv6 socket. The address is put in its final form
// first, because the name lookup compares against it.
void inet_peer(INGRESSD_STATE *state) {
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&state->sockaddr);
    MAI_HOSTADDR_STR addr;
    MAI_SERVPORT_STR port;
    int err;

    peer_addr_check_family(sa->sa_family);
    // Both the real and the effective user must be the mail owner before a network client is
    // served; otherwise the process ends here.
    if (getuid() != var_owner_uid || geteuid() != var_owner_uid) {
        msg_error("incorrect SMTP server privileges: uid=%lu euid=%lu", (unsigned long)getuid(),
                  (unsigned long)geteuid());
        msg_fatal("the Vantrel SMTP server must run with $%s privileges", "mail_owner");
    }
    if ((err = sockaddr_to_hostaddr(sa, state->sockaddr_len, &addr, &port, 0)) != 0)
        msg_fatal("%s: cannot convert client address/port to string: %s", "ingressd_peer_init",
                  MAI_STRERROR(err));
    // Cuts an IPv6 scope such as "%eth0", which names a local interface and is not part of the
    // address.
    if (char *zone = strchr(addr.buf, '%'))
        *zone = 0;
    state->addr_family = sa->sa_family;
    // An IPv4 client on an IPv6 socket shows up as an IPv4-mapped address. The socket address, its
    // length, the text and the family all change to IPv4 together, so that later steps see one
    // consistent address.
    if (peer_addr_is_v4_mapped(sa)) {
        peer_addr_unmap_v4("ingressd_peer_init", &state->sockaddr, &state->sockaddr_len, &addr);
        state->addr_family = AF_INET;
    }
    char *rfc = peer_addr_rfc_form(state->addr_family, addr.buf);
    // Starting values, which remain if ingressd_peername_lookup is off: no name, with the
    // permanent failure status.
    set_identity(state, "unknown", "unknown", addr.buf, rfc, port.buf, INGRESSD_PEER_CODE_PERM);
    myfree(rfc);
    if (var_ingressd_peername_lookup)
        lookup_names(state);
}

} // namespace

int ingressd_error_classes(const char *text) {
    return mail_error_masks("notify_classes", text);
}

bool ingressd_stand_alone(const INGRESSD_STATE *state) {
    // True when the session runs on standard input under a user other than the mail owner, as when
    // someone starts the server by hand.
    return state->client == VSTREAM_IN && getuid() != var_owner_uid;
}

// Sorts clients into three kinds: gone before they could be identified, not on an Internet socket,
// and on the network. Old identity strings are not freed, so call ingressd_peer_reset first when
// replacing an identity.
void ingressd_peer_init(INGRESSD_STATE *state) {
    struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&state->sockaddr);

    if (inet_proto_info() == nullptr)
        inet_proto_init("ingressd_peer_init", "all");
    state->sockaddr_len = sizeof(state->sockaddr);
    memset(&state->sockaddr, 0, sizeof(state->sockaddr));
    // ENOTSOCK is no failure here: a pipe or terminal leaves the zeroed address family in place
    // and so falls into the local case below.
    if (getpeername(vstream_fileno(state->client), sa, &state->sockaddr_len) < 0 &&
        errno != ENOTSOCK) {
        // The client went away before we could ask.
        set_identity(state, "unknown", "unknown", "unknown", "unknown", "unknown",
                     INGRESSD_PEER_CODE_PERM);
        state->addr_family = 0;
    } else if (errno = 0, state->sockaddr_len == 0 ||
                              (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) {
        // The local client gets the loopback address of the first protocol family in use, so that
        // address checks see a form that this configuration knows.
        bool v6 = inet_proto_info()->ai_family_list[0] == PF_INET6;
        set_identity(state, LOCAL_CLIENT_NAME, LOCAL_CLIENT_NAME, v6 ? "::1" : "127.0.0.1",
                     v6 ? "IPv6:::1" : "127.0.0.1", "0", INGRESSD_PEER_CODE_OK);
        state->addr_family = 0;
    } else {
        inet_peer(state);
    }
    state->namaddr = peer_addr_namaddr(state->name, state->addr,
                                       var_ingressd_client_port_log ? state->port : nullptr);
}

void ingressd_peer_reset(INGRESSD_STATE *state) {
    for (char **field : {&state->name, &state->reverse_name, &state->addr, &state->namaddr,
                         &state->rfc_addr, &state->port}) {
        myfree(*field);
        *field = nullptr;
    }
}

void ingressd_state_init(INGRESSD_STATE *state, VSTREAM *stream, const char *service) {
    *state = INGRESSD_STATE{};
    state->client = stream;
    state->buffer = vstring_alloc(100);
    state->addr_buf = vstring_alloc(100);
    state->dsn_buf = vstring_alloc(100);
    state->dsn_orcpt_buf = vstring_alloc(100);
    state->service = mystrdup(service);
    state->protocol = mystrdup("SMTP");
    state->where = "CONNECT";
    // Reads the notify_classes parameter, which must therefore be loaded before a session starts.
    state->notify_mask = ingressd_error_classes(var_notify_classes);
    state->instance = vstring_alloc(10);
    for (INGRESSD_DEFER *defer : {&state->defer_if_reject, &state->defer_if_permit}) {
        defer->reason = vstring_alloc(10);
        defer->dsn = vstring_alloc(10);
    }
    // Clears the setting for the whole process, not just this session. The test reads
    // state->client, so the stream has to be stored first.
    if (ingressd_stand_alone(state))
        var_ingressd_sasl_enable = 0;
    ingressd_peer_init(state);
}

// Frees what ingressd_state_init allocated, along with optional buffers that were made on demand.
// The SASL server, its strings and its reply buffer are not freed here, so
// ingressd_sasl_deactivate must run first; the final assignment would otherwise drop the pointers.
void ingressd_state_reset(INGRESSD_STATE *state) {
    myfree(state->service);
    vstring_free(state->buffer);
    vstring_free(state->addr_buf);
    vstring_free(state->dsn_buf);
    vstring_free(state->dsn_orcpt_buf);
    vstring_free(state->instance);
    if (state->access_denied)
        myfree(state->access_denied);
    myfree(state->protocol);
    for (INGRESSD_DEFER *defer : {&state->defer_if_reject, &state->defer_if_permit}) {
        vstring_free(defer->reason);
        vstring_free(defer->dsn);
    }
    if (state->expand_buf)
        vstring_free(state->expand_buf);
    if (state->prepend)
        argv_free(state->prepend);
    if (state->milter_argv)
        myfree(state->milter_argv);
    ingressd_peer_reset(state);
    ingressd_chat_reset(state);
    *state = INGRESSD_STATE{};
}

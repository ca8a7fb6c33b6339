// ingressd_hostchk - the tests of client names, the HELO argument, the
// domains of envelope addresses and whether this host is a backup mail
// exchanger of a recipient domain. Temporary DNS failures never reject by
// themselves: they follow a temporary-failure action or postpone the
// decision.
#include "dns.h"
#include "inet_proto.h"
#include "ingressd_check_int.h"
#include "ingressd_tables.h"
#include "mail_conf.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "own_inet_addr.h"
#include "resolve_local.h"
#include "valid_hostname.h"
#include "valid_mailhost_addr.h"
#include "vstring.h"

#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

namespace {

// The reply codes stay 0 until ingressd_hostchk_init loads the parameter table, so no test here
// may run before it.
int var_unk_client_code;
int var_bad_name_code;
int var_non_fqdn_code;
int var_unk_name_code;
int var_unk_addr_code;
char *var_perm_mx_networks;
// Null when permit_mx_backup_networks is empty. permit_mx_backup then skips the test of the
// primary hosts, and all_auth_mx_addr, which uses the list unconditionally, must not be called.
MATCH_LIST *mx_backup_networks;

// The name without one trailing dot ("name." is judged as "name", but
// "name.." as written).
std::string dup_if_truncate(const char *name) {
    size_t len = strlen(name);

    // The length test keeps name[len - 2] inside the string for "" and ".", which are returned as
    // written. "host.example." becomes "host.example".
    if (len >= 2 && name[len - 1] == '.' && name[len - 2] != '.')
        return std::string(name, len - 1);
    return name;
}

// The class is compared by content. Any class other than the sender's gets the recipient status
// 4.1.2.
const char *unknown_dsn(const char *reply_class) {
    return strcmp(reply_class, INGRESSD_NAME_SENDER) == 0 ? "4.1.8" : "4.1.2";
}

// The MX host names of one list, in order.
bool i_am_mx(INGRESSD_STATE *state, DNS_RR *mx_list, const char *reply_name,
             const char *reply_class);

// Records a defer-if-reject decision when the host's addresses cannot be
// found; yes when one of them is ours or a proxy's.
bool has_my_addr(INGRESSD_STATE *state, const char *host, const char *reply_name,
                 const char *reply_class) {
    struct addrinfo *res0;
    const INET_PROTO_INFO *proto = inet_proto_info();

    int err = hostname_to_sockaddr_pf(host, PF_UNSPEC, nullptr, 0, &res0);
    if (err != 0) {
        // False here means "not known" rather than "not ours". The caller carries on as with a
        // foreign host, and the recorded decision keeps the doubt. res0 holds no result on this
        // path, so there is nothing to free.
        defer_if(state, &state->defer_if_reject, MAIL_ERROR_POLICY, 450, "4.4.4",
                 "<%s>: %s rejected: Unable to look up mail exchanger host %s: %s", reply_name,
                 reply_class, host, MAI_STRERROR(err));
        return false;
    }
    bool mine = false;
    for (struct addrinfo *res = res0; res != nullptr && !mine; res = res->ai_next) {
        // The family list is a string of small non-zero numbers ended by a zero byte, so strchr
        // works as a membership test. Addresses of a family this host does not use cannot make it
        // a mail exchanger.
        if (strchr(reinterpret_cast<const char *>(proto->sa_family_list), res->ai_family) ==
            nullptr) {
            if (msg_verbose)
                msg_info("skipping address family %d for host %s", res->ai_family, host);
            continue;
        }
        mine = own_inet_addr(res->ai_addr) || proxy_inet_addr(res->ai_addr);
    }
    freeaddrinfo(res0);
    return mine;
}

// Compares all names before looking up any address. If the second record is a local name, the
// first one's address is never looked up, which saves a query and a possible defer-if-reject
// decision. Only a positive answer from resolve_local counts as local.
bool i_am_mx(INGRESSD_STATE *state, DNS_RR *mx_list, const char *reply_name,
             const char *reply_class) {
    for (DNS_RR *rr = mx_list; rr; rr = rr->next)
        if (resolve_local(rr->data) > 0)
            return true;
    for (DNS_RR *rr = mx_list; rr; rr = rr->next)
        if (has_my_addr(state, rr->data, reply_name, reply_class))
            return true;
    return false;
}

// Yes when every address of the host matches permit_mx_backup_networks.
bool all_auth_mx_addr(INGRESSD_STATE *state, const char *host, const char *reply_name,
                      const char *reply_class) {
    DNS_RR *addr_list;
    MAI_HOSTADDR_STR hostaddr;

    if (dns_lookup_v(host, 0, &addr_list, nullptr, nullptr, DNS_REQ_FLAG_NONE,
                     inet_proto_info()->dns_atype_list) != DNS_OK) {
        // A host that cannot be looked up counts as not authorized, so the permit is withheld, and
        // the recorded decision notes that the cause may be temporary.
        defer_if(state, &state->defer_if_reject, MAIL_ERROR_POLICY, 450, "4.4.4",
                 "<%s>: %s rejected: Unable to look up host %s as mail exchanger", reply_name,
                 reply_class, host);
        return false;
    }
    bool all = true;
    for (DNS_RR *rr = addr_list; rr && all; rr = rr->next) {
        if (dns_rr_to_pa(rr, &hostaddr) == nullptr) {
            msg_warn("%s: skipping record type %s for host %s: %m", __func__,
                     dns_strtype(rr->type), host);
            continue;
        }
        // The list was set up with two match functions, match_hostname and match_hostaddr, and
        // takes one argument for each. The address serves as both, as no host name is to be
        // matched here.
        if (!match_list_match(mx_backup_networks, hostaddr.buf, hostaddr.buf)) {
            // A zero result means either "no match" or "table lookup failed", and only the error
            // field tells them apart. This depends on MATCH_FLAG_ERROR_RETURN being set in
            // ingressd_hostchk_init. Both cases withhold the permit, but only the failure records
            // a deferral.
            if (mx_backup_networks->error != 0) {
                msg_warn("%s: %s lookup error for address %s for %s", __func__,
                         "permit_mx_backup_networks", hostaddr.buf, host);
                defer_if(state, &state->defer_if_reject, MAIL_ERROR_POLICY, 450, "4.4.4",
                         "<%s>: %s rejected: Unable to verify host %s as mail exchanger",
                         reply_name, reply_class, host);
            }
            all = false;
        }
    }
    dns_rr_free(addr_list);
    return all;
}

// Yes when every record of the (sorted) list's lowest preference passes.
bool permit_mx_primary(INGRESSD_STATE *state, DNS_RR *primaries, const char *reply_name,
                       const char *reply_class) {
    // Relies on permit_mx_backup having cut the list after the lowest preference; otherwise the
    // backups, this host among them, would be tested too. The first host that fails ends the loop.
    for (DNS_RR *rr = primaries; rr; rr = rr->next)
        if (!all_auth_mx_addr(state, rr->data, reply_name, reply_class))
            return false;
    return true;
}

// One of the three bits is enough. The relay class is left out on purpose: reject_unknown_address
// still looks up relay domains, while permit_mx_backup tests that bit itself.
bool is_final_class(int flags) {
    return (flags & (RESOLVE_CLASS_LOCAL | RESOLVE_CLASS_ALIAS | RESOLVE_CLASS_VIRTUAL)) != 0;
}

} // namespace

// The one place where a failed resolve is handled. The callers go on to read the recipient and
// class bits without testing RESOLVE_FLAG_FAIL themselves.
const RESOLVE_REPLY *resolve_or_abort(INGRESSD_STATE *state, const char *addr) {
    const RESOLVE_REPLY *reply = ingressd_resolve_addr(addr);

    if (reply->flags & RESOLVE_FLAG_FAIL)
        reject_dict_retry(state, addr);
    return reply;
}

// Must run before any test in this module, as it sets the reply codes and the network list. The
// string table has to be loaded before the list is built, because var_perm_mx_networks is
// dereferenced there.
void ingressd_hostchk_init(void) {
    get_mail_conf_int_table(ingressd_hostchk_int_table);
    get_mail_conf_str_table(ingressd_hostchk_str_table);
    mx_backup_networks =
        *var_perm_mx_networks
            ? match_list_init(match_parent_style("permit_mx_backup_networks") |
                                  MATCH_FLAG_ERROR_RETURN,
                              var_perm_mx_networks, 2, match_hostname, match_hostaddr)
            : nullptr;
}

int reject_unknown_client(INGRESSD_STATE *state) {
    if (state->name_status == INGRESSD_PEER_CODE_OK)
        return INGRESSD_CHECK_DUNNO;
    // A temporary lookup failure answers 450 whatever the configured code is: with
    // unknown_client_reject_code set to 550, a client whose lookup timed out still gets 450 and
    // can try again.
    int code = state->name_status == INGRESSD_PEER_CODE_TEMP ? 450 : var_unk_client_code;
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, code, "4.7.1",
                                 "Client host rejected: cannot find your hostname, [%s]",
                                 state->addr);
}

int reject_unknown_reverse_name(INGRESSD_STATE *state) {
    if (state->reverse_name_status == INGRESSD_PEER_CODE_OK)
        return INGRESSD_CHECK_DUNNO;
    // The test is the other way round from reject_unknown_client: only a permanent failure gets
    // the configured code, and every other status except OK gets 450.
    int code = state->reverse_name_status == INGRESSD_PEER_CODE_PERM ? var_unk_client_code : 450;
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, code, "4.7.1",
                                 "Client host rejected: cannot find your reverse hostname, [%s]",
                                 state->addr);
}

int reject_invalid_hostaddr(INGRESSD_STATE *state, const char *addr, const char *reply_name,
                            const char *reply_class) {
    std::string test_addr = addr;
    size_t len = test_addr.size();

    if (addr[0] == '[' && len > 2 && addr[len - 1] == ']')
        test_addr = test_addr.substr(1, len - 2);
    if (valid_mailhost_addr(test_addr.c_str(), 0) == nullptr)
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_bad_name_code, "5.5.2",
                                     "<%s>: %s rejected: invalid ip address", reply_name,
                                     reply_class);
    return INGRESSD_CHECK_DUNNO;
}

int reject_invalid_hostname(INGRESSD_STATE *state, const char *name, const char *reply_name,
                            const char *reply_class) {
    std::string test_name = dup_if_truncate(name);

    // A bare address is accepted as a name here. reject_non_fqdn_hostname has no such exception.
    if (!valid_hostname(test_name.c_str(), 0) && !valid_hostaddr(test_name.c_str(), 0))
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_bad_name_code, "5.5.2",
                                     "<%s>: %s rejected: Invalid name", reply_name, reply_class);
    return INGRESSD_CHECK_DUNNO;
}

int reject_non_fqdn_hostname(INGRESSD_STATE *state, const char *name, const char *reply_name,
                             const char *reply_class) {
    std::string test_name = dup_if_truncate(name);

    // The dot is searched for after the trailing one is gone, so "localhost." is judged as
    // "localhost" and rejected, while "host.example." passes.
    if (!valid_hostname(test_name.c_str(), 0) || test_name.find('.') == std::string::npos)
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_non_fqdn_code, "5.5.2",
                                     "<%s>: %s rejected: need fully-qualified hostname",
                                     reply_name, reply_class);
    return INGRESSD_CHECK_DUNNO;
}

int reject_unknown_hostname(INGRESSD_STATE *state, const char *name, const char *reply_name,
                            const char *reply_class) {
    // One record of type A, AAAA or MX is enough, and STOP_OK ends the search at the first type
    // that gives one. No records are requested back because only the status matters.
    int status = dns_lookup_l(name, 0, nullptr, nullptr, nullptr, DNS_REQ_FLAG_STOP_OK, T_A,
                              T_AAAA, T_MX, 0);

    if (status == DNS_OK)
        return INGRESSD_CHECK_DUNNO;
    // A name server that does not answer proves nothing about the name, so the configured
    // temporary-failure action decides instead of the reject code.
    if (status == DNS_RETRY)
        return reject_tempfail(state, var_unk_name_tf_act, MAIL_ERROR_POLICY, 450, "4.7.1",
                               "<%s>: %s rejected: Host not found", reply_name, reply_class);
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_unk_name_code, "4.7.1",
                                 "<%s>: %s rejected: %s", reply_name, reply_class,
                                 status == DNS_INVAL ? "Malformed DNS server reply"
                                                     : "Host not found");
}

int reject_non_fqdn_address(INGRESSD_STATE *state, const char *addr, const char *reply_name,
                            const char *reply_class) {
    // The last '@' separates the domain, since a quoted local part may contain one too:
    // "a@b"@example.com gives example.com. Without any '@' the domain is empty and is rejected
    // below.
    const char *at = strrchr(addr, '@');
    const char *domain = at ? at + 1 : "";

    // An address literal has no name to qualify, so it passes. A leading '[' also means that the
    // string is not empty, which keeps the index of the last character in range.
    if (domain[0] == '[' && domain[strlen(domain) - 1] == ']')
        return INGRESSD_CHECK_DUNNO;
    std::string test_dom = dup_if_truncate(domain);
    if (test_dom.empty() || !valid_hostname(test_dom.c_str(), 0) ||
        test_dom.find('.') == std::string::npos)
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_non_fqdn_code, "4.5.2",
                                     "<%s>: %s rejected: need fully-qualified address", reply_name,
                                     reply_class);
    return INGRESSD_CHECK_DUNNO;
}

int reject_unknown_mailhost(INGRESSD_STATE *state, const char *domain, const char *reply_name,
                            const char *reply_class) {
    // MX is asked first, then the address types, because a domain without MX records receives mail
    // at its own address. Unlike in reject_unknown_hostname, a malformed answer also ends the
    // search, so a later type cannot hide it.
    int status = dns_lookup_l(domain, 0, nullptr, nullptr, nullptr,
                              DNS_REQ_FLAG_STOP_OK | DNS_REQ_FLAG_STOP_INVAL, T_MX, T_A, T_AAAA, 0);

    if (status == DNS_OK)
        return INGRESSD_CHECK_DUNNO;
    const char *dsn = unknown_dsn(reply_class);
    if (status == DNS_RETRY)
        return reject_tempfail(state, var_unk_addr_tf_act, MAIL_ERROR_POLICY, 450, dsn,
                               "<%s>: %s rejected: Domain not found", reply_name, reply_class);
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_unk_addr_code, dsn,
                                 "<%s>: %s rejected: %s", reply_name, reply_class,
                                 status == DNS_INVAL ? "Malformed DNS server reply"
                                                     : "Domain not found");
}

int reject_unknown_address(INGRESSD_STATE *state, const char *addr, const char *reply_name,
                           const char *reply_class) {
    const RESOLVE_REPLY *reply = resolve_or_abort(state, addr);
    const char *at = strrchr(vstring_str(reply->recipient), '@');

    // Only domains that must be found through DNS are looked up. The test uses the resolved
    // recipient rather than addr, since resolving may change the domain.
    if (at == nullptr || is_final_class(reply->flags) || at[1] == '[')
        return INGRESSD_CHECK_DUNNO;
    return reject_unknown_mailhost(state, at + 1, reply_name, reply_class);
}

int permit_mx_backup(INGRESSD_STATE *state, const char *recipient, const char *reply_name,
                     const char *reply_class) {
    const RESOLVE_REPLY *reply = resolve_or_abort(state, recipient);
    const char *at = strrchr(vstring_str(reply->recipient), '@');

    // After resolving, an address without a domain has no exchanger to look for, so it is
    // permitted.
    if (at == nullptr)
        return INGRESSD_CHECK_OK;
    // Must come before the class tests: a sender-specified route through one of our domains would
    // otherwise be permitted because of that domain's class, although the mail goes on elsewhere.
    if (!var_allow_untrusted_route && (reply->flags & RESOLVE_FLAG_ROUTED))
        return INGRESSD_CHECK_DUNNO;
    if (is_final_class(reply->flags) || (reply->flags & RESOLVE_CLASS_RELAY))
        return INGRESSD_CHECK_OK;
    const char *domain = at + 1;
    if (domain[0] == '[')
        return INGRESSD_CHECK_DUNNO;

    DNS_RR *mx_list = nullptr;
    int status = dns_lookup(domain, T_MX, 0, &mx_list, nullptr, nullptr);
    if (status != DNS_OK) {
        // Only a temporary failure leaves a deferral behind. A domain that has no MX records
        // simply has no backup host.
        if (status == DNS_RETRY)
            defer_if(state, &state->defer_if_reject, MAIL_ERROR_POLICY, 450, "4.4.4",
                     "<%s>: %s rejected: Unable to look up mail exchanger information",
                     reply_name, reply_class);
        return INGRESSD_CHECK_DUNNO;
    }
    // The split below needs the lowest preference first and equal preferences side by side.
    mx_list = dns_rr_sort(mx_list, dns_rr_compare_pref_any);

    // Split the list after the records of the lowest preference.
    DNS_RR *last_primary = mx_list;
    // With preferences 10, 10, 20, 30 the loop stops at the second 10 and backups starts at 20.
    // When all preferences are equal, backups is null and this host cannot be a backup.
    while (last_primary->next && last_primary->next->pref == mx_list->pref)
        last_primary = last_primary->next;
    DNS_RR *backups = last_primary->next;
    last_primary->next = nullptr;

    int result = INGRESSD_CHECK_DUNNO;
    // The order saves lookups. A host among the primaries is no mere backup, so that is ruled out
    // first; then it must appear among the backups; only then are the primaries' addresses
    // compared with the networks, if any are configured.
    if (!i_am_mx(state, mx_list, reply_name, reply_class) && backups != nullptr &&
        i_am_mx(state, backups, reply_name, reply_class) &&
        (mx_backup_networks == nullptr ||
         permit_mx_primary(state, mx_list, reply_name, reply_class)))
        result = INGRESSD_CHECK_OK;
    // The cut above made two separate lists, so each has to be freed.
    dns_rr_free(mx_list);
    dns_rr_free(backups);
    return result;
}

// The module's parameter tables.
const CONFIG_INT_TABLE ingressd_hostchk_int_table[] = {
    {"unknown_client_reject_code", 450, &var_unk_client_code, 0, 0},
    {"invalid_hostname_reject_code", 501, &var_bad_name_code, 0, 0},
    {"non_fqdn_reject_code", 504, &var_non_fqdn_code, 0, 0},
    {"unknown_hostname_reject_code", 450, &var_unk_name_code, 0, 0},
    {"unknown_address_reject_code", 450, &var_unk_addr_code, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};
// The empty default leaves mx_backup_networks null, so by default the primaries' addresses do not
// matter. The row of nulls ends the table.
const CONFIG_STR_TABLE ingressd_hostchk_str_table[] = {
    {"permit_mx_backup_networks", "", &var_perm_mx_networks, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

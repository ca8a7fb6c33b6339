// ingressd_access - access table lookups (whole keys, then shorter forms)
// and the interpretation of the actions that the tables answer.
#include "cleanup_user.h"
#include "dict.h"
#include "dns.h"
#include "dsn_util.h"
#include "ingressd_check_int.h"
#include "ingressd_params.h"
#include "is_header.h"
#include "mail_params.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "split_addr.h"
#include "stringops.h"
#include "valid_hostname.h"
#include "vstring.h"

#include <cstring>
#include <netdb.h>
#include <string>
#include <strings.h>

namespace {

// Turns a client name, network address, mail address or server name into a restriction result. The
// lookup functions try a series of ever less specific keys through check_access and stop at the
// first entry found. check_table_result then interprets the entry's value, which can reject, store
// side effects in the session state, or run a nested restriction list that may lead back to these
// lookups. Whether an entry was found is reported apart from the result, so a DUNNO entry ends the
// key search yet decides nothing. Evaluation can leave by exception, so memory held across it is
// freed in catch blocks.
constexpr const char *CONFIG_ERROR = "451 4.3.5 Server configuration error";
// Bounds state->recursion, so that a table entry and a restriction class that name each other end
// in a server error instead of nesting without end.
constexpr int MAX_TABLE_RECURSION = 100;

// FILTER, HOLD, DISCARD and REDIRECT act through the cleanup service.
bool can_delegate_action(INGRESSD_STATE *state, const char *table, const char *action,
                         const char *reply_class) {
    // A false result makes the callers answer DUNNO: the entry is skipped with a warning and the
    // remaining restrictions still run.
    if (*var_ingressd_proxy_filt && !ingressd_stand_alone(state)) {
        msg_warn("access table %s: with %s specified, action %s is unavailable", table,
                 "ingressd_proxy_filter", action);
        return false;
    }
    if (strcmp(reply_class, INGRESSD_NAME_ETRN) == 0) {
        msg_warn("access table %s: action %s is unavailable in %s", table, action,
                 "ingressd_etrn_restrictions");
        return false;
    }
    return true;
}

// Outside a mail transaction there is no message to act on.
bool not_in_client_helo(INGRESSD_STATE *state, const char *table, const char *action,
                        const char *) {
    // A null sender stands for "no transaction yet"; the result is true when the action may
    // proceed.
    if (state->sender == nullptr) {
        msg_warn("access table %s: with %s=%s, action %s is always skipped in %s or %s "
                 "restrictions",
                 table, "ingressd_delay_reject", "no", action, INGRESSD_NAME_CLIENT,
                 INGRESSD_NAME_HELO);
        return false;
    }
    return true;
}

bool delegate(INGRESSD_STATE *state, const char *table, const char *action,
              const char *reply_class) {
    // The order matters for the log: when the first test fails the second is not run, so an
    // unavailable action gives one warning, not two.
    return can_delegate_action(state, table, action, reply_class) &&
           not_in_client_helo(state, table, action, reply_class);
}

// FILTER and REDIRECT: logs what the entry triggers and keeps its target
// for the message, in place of one that an earlier entry set.
void keep_action_target(INGRESSD_STATE *state, char **saved, const char *label, const char *action,
                        const char *target, const char *reply_name, const char *reply_class) {
    VSTRING *why = vstring_alloc(10);
    vstring_sprintf(why, "<%s>: %s triggers %s %s", reply_name, reply_class, action, target);
    log_whatsup(state, label, vstring_str(why));
    vstring_free(why);
    if (*saved)
        myfree(*saved);
    *saved = mystrdup(target);
}

// A reply code and its status: the status from the text, or the default
// adjusted to the role of the address.
int table_verdict(INGRESSD_STATE *state, int code, const char *def_dsn, const char *text,
                  const char *reply_name, const char *reply_class) {
    DSN_SPLIT dp;

    // A status at the start of the text replaces the default. With "5.1.1 No such user" the reply
    // uses 5.1.1 and "No such user"; with "Go away" it uses def_dsn and the whole text; with no
    // text at all it says "Access denied".
    dsn_split(&dp, def_dsn, text);
    return ingressd_check_reject(
        state, MAIL_ERROR_POLICY, code, ingressd_dsn_fix(dp.dsn.data, reply_class),
        "<%s>: %s rejected: %s", reply_name, reply_class, *dp.text ? dp.text : "Access denied");
}

// "4NN text" or "5NN text": a code with a non-empty text.
bool is_reply_code(const char *value) {
    // The tests run left to right and stop at the terminating null, so a value shorter than four
    // characters is not read past its end. "450 busy" passes; "450" and "450 " followed by nothing
    // do not.
    return (value[0] == '4' || value[0] == '5') && ascii_isdigit(value[1]) &&
           ascii_isdigit(value[2]) && (value[3] == ' ' || value[3] == '\t') &&
           value[3 + strspn(value + 3, " \t")] != 0;
}

// A table value that is a list of restrictions.
int table_restrictions(INGRESSD_STATE *state, const char *table, const char *value,
                       const char *datum, const char *reply_name, const char *reply_class,
                       const char *def_acl) {
    // A colon would mean a type:name table inside a table value, which is refused as a
    // configuration error before anything is evaluated.
    if (strchr(value, ':') != nullptr) {
        msg_warn("access table %s has entry with lookup table: %s", table, value);
        msg_warn("do not specify lookup tables inside INGRESSD access maps");
        msg_warn("define a restriction class and specify its name instead.");
        reject_server_error(state);
    }
    // The depth is only tested here, not counted; the nested generic_checks call below is what
    // makes another level possible.
    if (state->recursion > MAX_TABLE_RECURSION) {
        msg_warn("access table %s entry %s causes unreasonable recursion", table, datum);
        reject_server_error(state);
    }
    ARGV *restrictions = argv_split(value, " ,\t\r\n");
    // A value with nothing but separators, such as ", ", yields no words. It is logged and counts
    // as OK, not as DUNNO.
    if (restrictions->argc == 0) {
        msg_warn("access table %s entry %s has empty value", table, datum);
        argv_free(restrictions);
        return INGRESSD_CHECK_OK;
    }
    int status;
    // A nested restriction may throw its verdict, and the list belongs to this function, so it is
    // freed on both ways out.
    try {
        status = generic_checks(state, restrictions, reply_name, reply_class, def_acl);
    } catch (...) {
        argv_free(restrictions);
        throw;
    }
    argv_free(restrictions);
    return status;
}

// A table lookup in one table: the value, or null with *error set.
const char *table_lookup(const char *myname, const char *table, const char *key, int scope,
                         bool *skipped, int *error) {
    DICT *dict = dict_handle(table);

    *error = 0;
    *skipped = false;
    // Failures are returned as if the table had answered CONFIG_ERROR. check_table_result then
    // reads that as a reply code: 451, status 4.3.5 and the text "Server configuration error", so
    // a broken table defers the client instead of looking like a missing entry.
    if (dict == nullptr) {
        msg_warn("%s: unexpected dictionary: %s", myname, table);
        return CONFIG_ERROR;
    }
    // Shortened keys are tried only in tables flagged DICT_FLAG_FIXED. Other tables, such as
    // pattern tables, see the full key alone, because a pattern could match a fragment it was not
    // written for.
    if (scope == INGRESSD_SCOPE_PARTIAL && !(dict->flags & DICT_FLAG_FIXED)) {
        *skipped = true;
        return nullptr;
    }
    const char *value = dict->lookup(dict, key);
    // A null value alone means "no such key"; only together with a nonzero dict->error is it a
    // failed lookup.
    if (value == nullptr && dict->error != 0) {
        msg_warn("%s: table lookup problem", table);
        return CONFIG_ERROR;
    }
    return value;
}

// Accepts null from callers that do not need to know, and only ever sets the flag, so callers must
// start it at 0.
void set_found(int *found) {
    if (found)
        *found = 1;
}

} // namespace

int check_table_result(INGRESSD_STATE *state, const char *table, const char *value,
                       const char *datum, const char *reply_name, const char *reply_class,
                       const char *def_acl) {
    // Splits the value into its first word and the rest. "REJECT  go away" gives word_len 6 and
    // the text "go away"; without a second word the text is empty.
    size_t word_len = strcspn(value, " \t");
    const char *text = value + word_len + strspn(value + word_len, " \t");
    // Compares the whole first word without regard to case, so "reject" matches REJECT but
    // "REJECTED" does not and falls through to the later cases.
    auto is = [&](const char *word) {
        return word_len == strlen(word) && strncasecmp(value, word, word_len) == 0;
    };

    if (is("DUNNO"))
        return INGRESSD_CHECK_DUNNO;
    if (is("REJECT"))
        return table_verdict(state, var_access_map_code, "5.7.1", text, reply_name, reply_class);
    if (is("DEFER"))
        return table_verdict(state, var_access_map_defer_code, "4.7.1", text, reply_name,
                             reply_class);
    if (is("WARN")) {
        log_whatsup(state, "warn", text);
        return INGRESSD_CHECK_DUNNO;
    }
    // FILTER ends in DUNNO in every case, including a malformed target: it affects where the
    // message goes, not whether it is accepted.
    if (is("FILTER")) {
        if (!delegate(state, table, "FILTER", reply_class))
            return INGRESSD_CHECK_DUNNO;
        if (*text == 0) {
            msg_warn("access table %s entry \"%s\" has FILTER entry without value", table, datum);
        } else if (strchr(text, ':') == nullptr) {
            msg_warn("access table %s entry \"%s\" requires transport:destination", table, datum);
        } else {
            keep_action_target(state, &state->saved_filter, "filter", "FILTER", text, reply_name,
                               reply_class);
        }
        return INGRESSD_CHECK_DUNNO;
    }
    if (is("HOLD")) {
        // The flag test keeps a second HOLD entry for the same message from being logged again.
        if (delegate(state, table, "HOLD", reply_class) &&
            !(state->saved_flags & CLEANUP_FLAG_HOLD)) {
            VSTRING *why = vstring_alloc(10);
            vstring_sprintf(why, "<%s>: %s %s", reply_name, reply_class,
                            *text ? text : "triggers HOLD action");
            log_whatsup(state, "hold", vstring_str(why));
            vstring_free(why);
            state->saved_flags |= CLEANUP_FLAG_HOLD;
        }
        return INGRESSD_CHECK_DUNNO;
    }
    // Unlike HOLD, FILTER and REDIRECT, this answers OK, so no later restriction of the list can
    // reject a message that is to be accepted and dropped. When the action is unavailable it is
    // DUNNO instead.
    if (is("DISCARD")) {
        if (!delegate(state, table, "DISCARD", reply_class))
            return INGRESSD_CHECK_DUNNO;
        VSTRING *why = vstring_alloc(10);
        vstring_sprintf(why, "<%s>: %s %s", reply_name, reply_class,
                        *text ? text : "triggers DISCARD action");
        log_whatsup(state, "discard", vstring_str(why));
        vstring_free(why);
        state->discard = 1;
        state->saved_flags |= CLEANUP_FLAG_DISCARD;
        return INGRESSD_CHECK_OK;
    }
    if (is("REDIRECT")) {
        if (!delegate(state, table, "REDIRECT", reply_class))
            return INGRESSD_CHECK_DUNNO;
        // Only the presence of "@" is checked; a target without it is logged and ignored, and an
        // earlier saved target stays in place.
        if (strchr(text, '@') == nullptr) {
            msg_warn("access table %s entry \"%s\" requires user@domain target", table, datum);
        } else {
            keep_action_target(state, &state->saved_redirect, "redirect", "REDIRECT", text,
                               reply_name, reply_class);
        }
        return INGRESSD_CHECK_DUNNO;
    }
    if (is("defer_if_permit") || is("defer_if_reject")) {
        DSN_SPLIT dp;
        dsn_split(&dp, "4.7.1", text);
        const char *reason = *dp.text ? dp.text : "Service unavailable";
        // Both forms record the decision in their own slot of the session state, so that it takes
        // effect later, depending on how the other restrictions turn out.
        if (is("defer_if_reject"))
            return defer_if(state, &state->defer_if_reject, MAIL_ERROR_POLICY,
                            var_access_map_defer_code, dp.dsn.data, "%s", reason);
        // Under warn_if_reject the decision goes through ingressd_check_reject at once, since a
        // recorded defer_if_permit would outlast the warning scope and could defer the client for
        // real.
        if (state->warn_if_reject)
            return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_access_map_defer_code,
                                         dp.dsn.data, "%s", reason);
        return defer_if(state, &state->defer_if_permit, MAIL_ERROR_POLICY,
                        var_access_map_defer_code, dp.dsn.data, "%s", reason);
    }
    if (is("PREPEND")) {
        // Uses only the transaction test, not delegate, so PREPEND remains available with a
        // before-queue filter and in ETRN restrictions.
        if (!not_in_client_helo(state, table, "PREPEND", reply_class))
            return INGRESSD_CHECK_DUNNO;
        // By the end of the message its header has gone by, so there is no place left to add a
        // line.
        if (strcmp(state->where, "END-OF-MESSAGE") == 0) {
            msg_warn("access table %s: action PREPEND must be used before %s", table,
                     "ingressd_end_of_data_restrictions");
        } else if (is_header(text) == 0) {
            msg_warn("access table %s entry \"%s\" requires header: text", table, datum);
        } else {
            // The list is made on first use; each further PREPEND entry appends to it, so the
            // lines keep the order in which the entries matched.
            if (state->prepend == nullptr)
                state->prepend = argv_alloc(1);
            argv_add(state->prepend, text, (char *)nullptr);
        }
        return INGRESSD_CHECK_DUNNO;
    }
    // Must come before the reply code test: "550" without text is all digits and therefore
    // permits, while "550 Go away" goes on to the next test and rejects.
    if (alldig(value))
        return INGRESSD_CHECK_OK;
    // The first digit picks the default status, so it agrees with the code: "450 busy" gets 4.7.1
    // and "550 no" gets 5.7.1. The text starts at value + 4, after three digits and one blank.
    if (is_reply_code(value)) {
        int code = atoi(value);
        return table_verdict(state, code, value[0] == '4' ? "4.7.1" : "5.7.1", value + 4,
                             reply_name, reply_class);
    }
    if (is("OK") || is("RELAY"))
        return INGRESSD_CHECK_OK;
    // Whatever matched no action above is taken as a list of restriction names. A misspelled
    // action word therefore ends up here too.
    return table_restrictions(state, table, value, datum, reply_name, reply_class, def_acl);
}

int check_access(INGRESSD_STATE *state, const char *table, const char *name, int scope, int *found,
                 const char *reply_name, const char *reply_class, const char *def_acl) {
    bool skipped;
    int error;
    const char *value = table_lookup("check_access", table, name, scope, &skipped, &error);

    // DUNNO here comes without setting found, which tells the caller to go on with its next key.
    if (value == nullptr)
        return INGRESSD_CHECK_DUNNO;
    // Set before the value is interpreted, so an entry that answers DUNNO, or a failed lookup
    // turned into an error reply, also stops the search.
    set_found(found);
    return check_table_result(state, table, value, name, reply_name, reply_class, def_acl);
}

int check_domain_access(INGRESSD_STATE *state, const char *table, const char *domain, int scope,
                        int *found, const char *reply_name, const char *reply_class,
                        const char *def_acl) {
    int local_found = 0;

    if (*domain == 0)
        return INGRESSD_CHECK_DUNNO;
    // The full name is tried first, with the caller's scope; the parents below are always partial
    // keys.
    int status =
        check_access(state, table, domain, scope, &local_found, reply_name, reply_class, def_acl);
    // A numeric address has no parent domains, so its dots must not be used to cut it up here;
    // check_addr_access handles networks.
    if (local_found || valid_hostaddr(domain, 0)) {
        if (local_found)
            set_found(found);
        return status;
    }
    // Each round moves to the next dot. For a.example.com the keys are "example.com" and "com" in
    // parent style, else ".example.com" and ".com". The search starts at name + 1, so a leading
    // dot is not taken as a parent boundary. In parent style a trailing dot leaves an empty key,
    // which ends the loop.
    for (const char *name = domain; (name = strchr(name + 1, '.')) != nullptr;) {
        const char *key = ingressd_access_parent_style ? name + 1 : name;
        if (*key == 0)
            break;
        status = check_access(state, table, key, INGRESSD_SCOPE_PARTIAL, &local_found, reply_name,
                              reply_class, def_acl);
        if (local_found) {
            set_found(found);
            return status;
        }
    }
    return INGRESSD_CHECK_DUNNO;
}

int check_addr_access(INGRESSD_STATE *state, const char *table, const char *address, int scope,
                      int *found, const char *reply_name, const char *reply_class,
                      const char *def_acl) {
    int local_found = 0;
    // A private copy, because the loop shortens the address in place.
    char *addr = mystrdup(address);
    int delim = strchr(addr, ':') ? ':' : '.';
    int status = INGRESSD_CHECK_DUNNO;

    try {
        // Cuts at the last delimiter each time: a.b.c.d is tried as a.b.c.d, a.b.c, a.b and a, and
        // a:b::c as a:b::c, a:b:, a:b and a. Whole components are removed, so table keys cannot
        // express a prefix that ends inside one.
        for (char *cut;;) {
            status = check_access(state, table, addr, scope, &local_found, reply_name, reply_class,
                                  def_acl);
            if (local_found || (cut = strrchr(addr, delim)) == nullptr)
                break;
            *cut = 0;
            scope = INGRESSD_SCOPE_PARTIAL;
        }
    } catch (...) {
        myfree(addr);
        throw;
    }
    myfree(addr);
    if (local_found)
        set_found(found);
    return local_found ? status : INGRESSD_CHECK_DUNNO;
}

int check_namadr_access(INGRESSD_STATE *state, const char *table, const char *name,
                        const char *addr, int scope, int *found, const char *reply_name,
                        const char *reply_class, const char *def_acl) {
    int local_found = 0;
    // The name takes precedence: any entry for it or its parents, even DUNNO, keeps the address
    // from being looked up.
    int status = check_domain_access(state, table, name, scope, &local_found, reply_name,
                                     reply_class, def_acl);
    if (local_found) {
        set_found(found);
        return status;
    }
    return check_addr_access(state, table, addr, scope, found, reply_name, reply_class, def_acl);
}

int check_mail_access(INGRESSD_STATE *state, const char *table, const char *addr, int *found,
                      const char *reply_name, const char *reply_class, const char *def_acl) {
    const RESOLVE_REPLY *reply = ingressd_resolve_addr(addr);

    // If resolving failed there is no reliable key to search with, so the request is deferred here
    // instead of being treated as not listed.
    if (reply->flags & RESOLVE_FLAG_FAIL)
        reject_dict_retry(state, addr);
    const char *resolved = vstring_str(reply->recipient);
    const char *at = strrchr(resolved, '@');
    if (at == nullptr) {
        msg_warn("%s: no @domain in address: %s", "check_mail_access", resolved);
        return INGRESSD_CHECK_DUNNO;
    }
    // The address without its extension, or null when no delimiter is configured or there is no
    // extension to remove. It is made from addr, not from the resolved form, and is lowercased
    // separately for that reason.
    char *bare = *var_rcpt_delim ? strip_addr(addr, nullptr, *var_rcpt_delim) : nullptr;
    if (bare)
        lowercase(bare);
    VSTRING *key = vstring_alloc(100);
    int local_found = 0;
    int status = INGRESSD_CHECK_DUNNO;

    // The keys in order; the first one that a table answers decides.
    auto try_key = [&](const char *k, int scope, bool domain) {
        status = domain ? check_domain_access(state, table, k, scope, &local_found, reply_name,
                                              reply_class, def_acl)
                        : check_access(state, table, k, scope, &local_found, reply_name,
                                       reply_class, def_acl);
        return local_found != 0;
    };
    // Goes from most to least specific. For user+ext at host.example, with "+" as delimiter, the
    // keys are the full address, the address without "+ext", host.example and its parents,
    // "user+ext@", and last "user@". Only the first has full scope, so the rest are not tried in
    // pattern tables.
    try {
        if (!try_key(resolved, INGRESSD_SCOPE_FULL, false) &&
            !(bare && try_key(bare, INGRESSD_SCOPE_PARTIAL, false)) &&
            !try_key(at + 1, INGRESSD_SCOPE_PARTIAL, true)) {
            // The length includes the "@", which keeps a local part key such as "user@" distinct
            // from a domain key "user".
            vstring_strncpy(key, resolved, at + 1 - resolved);
            if (!try_key(vstring_str(key), INGRESSD_SCOPE_PARTIAL, false) && bare) {
                const char *bare_at = strrchr(bare, '@');
                vstring_strncpy(key, bare, bare_at ? bare_at + 1 - bare : strlen(bare));
                if (bare_at)
                    try_key(vstring_str(key), INGRESSD_SCOPE_PARTIAL, false);
            }
        }
    } catch (...) {
        vstring_free(key);
        if (bare)
            myfree(bare);
        throw;
    }
    vstring_free(key);
    if (bare)
        myfree(bare);
    if (!local_found)
        return INGRESSD_CHECK_DUNNO;
    // Set before the routing test below, so the entry still counts as found when its OK is
    // weakened to DUNNO.
    set_found(found);
    // A source-routed recipient never gets OK from an access table.
    if (status == INGRESSD_CHECK_OK && !var_allow_untrusted_route &&
        (reply->flags & RESOLVE_FLAG_ROUTED) && strcmp(reply_class, INGRESSD_NAME_RECIPIENT) == 0)
        status = INGRESSD_CHECK_DUNNO;
    return status;
}

int check_server_access(INGRESSD_STATE *state, const char *table, const char *name, int type,
                        const char *reply_name, const char *reply_class, const char *def_acl) {
    const char *myname = "check_server_access";

    if (type != T_MX && type != T_NS)
        msg_panic("%s: unexpected resource type \"%s\" in request", myname, dns_strtype(type));
    // Takes a mail address or a plain domain; without "@" the whole name is the domain.
    const char *at = strrchr(name, '@');
    const char *domain = at ? at + 1 : name;
    // An address literal such as [a.b.c.d] names its mail server directly, so no DNS lookup is
    // made. It has no name servers, hence DUNNO for NS, and also for a missing bracket or an
    // invalid address.
    if (*domain == '[') {
        size_t len = strlen(domain);
        if (type != T_MX || len < 2 || domain[len - 1] != ']')
            return INGRESSD_CHECK_DUNNO;
        std::string inside(domain + 1, len - 2);
        const char *addr = inside.c_str();
        if (strncasecmp(addr, "IPv6:", 5) == 0 ? !valid_ipv6_hostaddr(addr + 5, 0)
                                               : !valid_ipv4_hostaddr(addr, 0))
            return INGRESSD_CHECK_DUNNO;
        // The "IPv6:" tag is SMTP syntax and not part of the address, so it is removed before the
        // table lookup.
        if (strncasecmp(addr, "IPv6:", 5) == 0)
            addr += 5;
        return check_addr_access(state, table, addr, INGRESSD_SCOPE_FULL, nullptr, reply_name,
                                 reply_class, def_acl);
    }
    DNS_RR *servers = nullptr;
    VSTRING *why = vstring_alloc(10);
    int dns_status = dns_lookup(domain, type, 0, &servers, nullptr, why);
    // SMTP delivers to the domain's own host when it has no MX record, so one is made up that
    // points to the domain itself. The length includes the terminating null because the data is
    // later read as a string.
    if (dns_status == DNS_NOTFOUND && type == T_MX) {
        servers = dns_rr_create(domain, domain, T_MX, C_IN, 0, 0, domain, strlen(domain) + 1);
        dns_status = DNS_OK;
    }
    // Name servers are usually recorded at a parent zone, so the search climbs: for a.b.example it
    // asks for b.example, then example. It stops at the first answer other than "not found", or
    // when no label is left.
    for (const char *parent = domain; dns_status == DNS_NOTFOUND && type == T_NS;) {
        if ((parent = strchr(parent, '.')) == nullptr || *++parent == 0)
            break;
        dns_status = dns_lookup(parent, type, 0, &servers, nullptr, why);
    }
    // A lookup failure, temporary or not, is only logged; the restriction then has no opinion
    // instead of deferring the client.
    if (dns_status != DNS_OK) {
        msg_warn("Unable to look up %s host for %s: %s", dns_strtype(type), domain,
                 vstring_str(why));
        vstring_free(why);
        return INGRESSD_CHECK_DUNNO;
    }
    vstring_free(why);
    int status = INGRESSD_CHECK_DUNNO;
    int found = 0;
    try {
        // Servers are tried in the order of the list until one has an entry. An entry that answers
        // DUNNO sets found and so also ends the search.
        for (DNS_RR *rr = servers; rr && !found && status == INGRESSD_CHECK_DUNNO; rr = rr->next) {
            const char *server = rr->data;
            // Some records hold an address where a host name belongs; it is looked up as an
            // address, with its networks, and is not resolved.
            if (valid_hostaddr(server, 0)) {
                status = check_addr_access(state, table, server, INGRESSD_SCOPE_FULL, &found,
                                           reply_name, reply_class, def_acl);
                continue;
            }
            status = check_domain_access(state, table, server, INGRESSD_SCOPE_FULL, &found,
                                         reply_name, reply_class, def_acl);
            if (found || status != INGRESSD_CHECK_DUNNO)
                break;
            struct addrinfo *res0;
            int err = hostname_to_sockaddr_pf(server, PF_UNSPEC, nullptr, 0, &res0);
            // One server that does not resolve does not end the check; the next one is still
            // tried.
            if (err != 0) {
                msg_warn("Unable to look up %s host %s for %s %s: %s", dns_strtype(type), server,
                         reply_class, reply_name, MAI_STRERROR(err));
                continue;
            }
            for (struct addrinfo *res = res0; res && !found && status == INGRESSD_CHECK_DUNNO;
                 res = res->ai_next) {
                MAI_HOSTADDR_STR addr;
                if (sockaddr_to_hostaddr(res->ai_addr, res->ai_addrlen, &addr, nullptr, 0) != 0)
                    continue;
                // The address list belongs to this round and the outer handler frees only the DNS
                // records, so it needs its own cleanup before the exception goes on.
                try {
                    status = check_addr_access(state, table, addr.buf, INGRESSD_SCOPE_FULL, &found,
                                               reply_name, reply_class, def_acl);
                } catch (...) {
                    freeaddrinfo(res0);
                    throw;
                }
            }
            freeaddrinfo(res0);
        }
    } catch (...) {
        dns_rr_free(servers);
        throw;
    }
    dns_rr_free(servers);
    return status;
}

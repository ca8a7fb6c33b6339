// ingressd_rbl - DNS block and allow lists: the query name of a client
// address or a domain, the per-process answer cache, answer patterns and
// the reply made from a template.
#include "ctable.h"
#include "dict.h"
#include "dns.h"
#include "dsn_util.h"
#include "ingressd_check_int.h"
#include "ingressd_expand.h"
#include "ingressd_tables.h"
#include "ip_match.h"
#include "mac_expand.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "maps.h"
#include "msg.h"
#include "mymalloc.h"
#include "scoped.h"
#include "stringops.h"
#include "valid_hostname.h"
#include "vstring.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

namespace {

constexpr int RBL_CACHE_SIZE = 100;
constexpr int RBL_BYTE_CACHE_SIZE = 1000;
// Counts the separators as well, so a long TXT answer cannot fill the reply.
constexpr ssize_t RBL_TXT_LIMIT = 500;
constexpr const char *RBL_SEPARATORS = " \t\r\n,";

int var_maps_rbl_code;
char *var_maps_rbl_domains;
char *var_rbl_reply_maps;
char *var_default_rbl_reply;

MAPS *rbl_reply_maps;
CTABLE *rbl_cache;      // query name -> answer, "not listed" or the failure sentinel
CTABLE *rbl_byte_cache; // answer pattern -> compiled pattern

// One cached listing.
struct INGRESSD_RBL_STATE {
    char *txt; // the TXT records joined, or null
    DNS_RR *a; // the A records
};

// The one temporary-failure result, never freed.
INGRESSD_RBL_STATE rbl_fail_sentinel;

struct INGRESSD_RBL_EXPAND_CONTEXT {
    INGRESSD_STATE *state;
    const char *domain; // the list domain without the pattern
    const char *what;   // the address or name looked up
    const char *reply_class;
    const char *txt; // the TXT text, or ""
};

// The TXT strings in order, " / " between two while room remains, at
// most RBL_TXT_LIMIT characters in all; null without TXT records.
char *rbl_txt_join(const char *query) {
    DNS_RR *txt_list = nullptr;

    if (dns_lookup(query, T_TXT, 0, &txt_list, nullptr, nullptr) != DNS_OK)
        return nullptr;
    VSTRING *txt = vstring_alloc(100);
    for (DNS_RR *rr = txt_list; rr; rr = rr->next) {
        // With 400 characters collected, left is 100; the separator takes 3, so up to 97
        // characters of the next string are added. Records of another type, such as an alias in
        // the answer, are skipped.
        ssize_t left = RBL_TXT_LIMIT - VSTRING_LEN(txt);
        if (rr->type != T_TXT || left <= 0)
            continue;
        if (VSTRING_LEN(txt) > 0) {
            if (left <= 3)
                break;
            vstring_strcat(txt, " / ");
            left -= 3;
        }
        vstring_strncat(txt, rr->data, left);
    }
    dns_rr_free(txt_list);
    return vstring_export(txt);
}

// Runs when the query name is not in rbl_cache, and the result is stored there. The A lookup
// decides whether the name is listed; the TXT lookup follows only for a listed name. A null result
// is stored too, which saves asking again about an unlisted name.
void *rbl_pagein(const char *query, void *) {
    DNS_RR *addr_list = nullptr;
    vstring_ptr why(vstring_alloc(10));
    int status = dns_lookup(query, T_A, 0, &addr_list, nullptr, why.get());

    if (status != DNS_OK) {
        if (status != DNS_NOTFOUND)
            msg_warn("%s: RBL lookup error: %s", query, vstring_str(why.get()));
        return status == DNS_NOTFOUND ? nullptr : &rbl_fail_sentinel;
    }
    auto *rbl = static_cast<INGRESSD_RBL_STATE *>(mymalloc(sizeof(INGRESSD_RBL_STATE)));
    rbl->txt = rbl_txt_join(query);
    rbl->a = addr_list;
    return rbl;
}

void rbl_pageout(void *data, void *) {
    auto *rbl = static_cast<INGRESSD_RBL_STATE *>(data);

    // Null and the sentinel are valid cache values without heap memory of their own, so they must
    // be passed over before anything is released.
    if (rbl == nullptr || rbl == &rbl_fail_sentinel)
        return;
    if (rbl->txt)
        myfree(rbl->txt);
    dns_rr_free(rbl->a);
    myfree(rbl);
}

// Compiles the text after the "=" of a list name. The parser gets a writable copy, which leaves
// the cache's key untouched. A malformed pattern ends the process when a listed answer first needs
// it, not in ingressd_rbl_init.
void *rbl_byte_pagein(const char *pattern, void *) {
    vstring_ptr byte_codes(vstring_alloc(100));
    vstring_ptr copy(vstring_alloc(100));
    char *err = ip_match_parse(byte_codes.get(), vstring_str(vstring_strcpy(copy.get(), pattern)));

    if (err != nullptr)
        msg_fatal("RBL reply error: %s", err);
    return ip_match_save(byte_codes.get());
}

void rbl_byte_pageout(void *data, void *) {
    myfree(data);
}

// Does some A record of the answer match the compiled pattern?
bool rbl_match_addr(const INGRESSD_RBL_STATE *rbl, const char *byte_codes) {
    // One matching record is enough, whatever its place in the answer. Other record types are
    // skipped because their data is not a four-byte IPv4 address to compare.
    for (DNS_RR *rr = rbl->a; rr; rr = rr->next) {
        if (rr->type != T_A) {
            msg_info("%s: skipping record type %s for query %s", "rbl_match_addr",
                     dns_strtype(rr->type), rr->qname);
            continue;
        }
        if (ip_match_execute(byte_codes, rr->data))
            return true;
    }
    return false;
}

// The cached answer for the query name in query (cut here at its "="),
// limited by the pattern after the "=".
const INGRESSD_RBL_STATE *find_dnsxl(VSTRING *query) {
    char *pattern = strchr(vstring_str(query), '=');

    // Cutting the pattern off before the lookup makes the bare name the cache key, so two rules
    // that use the same list with different patterns share one DNS answer.
    if (pattern)
        *pattern++ = 0;
    auto *rbl =
        static_cast<const INGRESSD_RBL_STATE *>(ctable_locate(rbl_cache, vstring_str(query)));
    // The sentinel must be returned before matching. It has no A records, so rbl_match_addr would
    // find nothing and turn a DNS failure into "not listed".
    if (pattern == nullptr || rbl == nullptr || rbl == &rbl_fail_sentinel)
        return rbl;
    // Patterns have their own cache, so this lookup cannot evict the listing in rbl. A later
    // lookup of another query name can.
    auto *byte_codes = static_cast<const char *>(ctable_locate(rbl_byte_cache, pattern));
    return rbl_match_addr(rbl, byte_codes) ? rbl : nullptr;
}

const INGRESSD_RBL_STATE *find_dnsxl_addr(const char *rbl_domain, const char *addr) {
    vstring_ptr query(vstring_alloc(100));

    if (strchr(addr, ':') != nullptr) {
        unsigned char bytes[16];
        if (inet_pton(AF_INET6, addr, bytes) != 1)
            msg_fatal("%s: unable to convert address %s", "find_dnsxl_addr", addr);
        // Writes 32 one-digit labels from the last byte to the first, low half before high half:
        // an address that starts with the bytes 0x20 0x01 gives a text that ends in "1.0.0.2."
        // before the list domain is added.
        for (int i = sizeof(bytes) - 1; i >= 0; i--)
            vstring_sprintf_append(query.get(), "%x.%x.", bytes[i] & 0xf, bytes[i] >> 4);
    } else {
        argv_ptr octets(argv_split(addr, "."));
        for (ssize_t i = octets->argc - 1; i >= 0; i--)
            vstring_sprintf_append(query.get(), "%s.", octets->argv[i]);
    }
    vstring_strcat(query.get(), rbl_domain);
    return find_dnsxl(query.get());
}

// Names that no list can hold: literals, empty, malformed, numeric.
bool rbl_can_list_domain(const char *domain) {
    if (*domain == '[' || *domain == 0 || !valid_hostname(domain, DONT_GRIPE))
        return false;
    const char *last = strrchr(domain, '.');
    last = last ? last + 1 : domain;
    // If the last label is all digits, strspn reaches the null byte at its end and the result is
    // false: "host.123" is refused, while "host.4u" stops at the "u" and is accepted.
    return last[strspn(last, "0123456789")] != 0;
}

const INGRESSD_RBL_STATE *find_dnsxl_domain(const char *rbl_domain, const char *what) {
    // The last "@" is taken, so a quoted local part that contains one does not upset the split. A
    // name that cannot be listed yields null without a DNS query.
    const char *at = strrchr(what, '@');
    const char *domain = at ? at + 1 : what;

    if (!rbl_can_list_domain(domain))
        return nullptr;
    vstring_ptr query(vstring_alloc(100));
    vstring_sprintf(query.get(), "%s.%s", domain, rbl_domain);
    return find_dnsxl(query.get());
}

const char *rbl_expand_lookup(const char *name, int mode, void *context) {
    auto *ctx = static_cast<INGRESSD_RBL_EXPAND_CONTEXT *>(context);
    static VSTRING *code;

    if (strcmp(name, "rbl_code") == 0) {
        // The number needs storage that outlives this call, hence one static buffer that is
        // allocated on first use and overwritten by the next expansion of rbl_code.
        if (code == nullptr)
            code = vstring_alloc(10);
        vstring_sprintf(code, "%d", var_maps_rbl_code);
        return vstring_str(code);
    }
    if (strcmp(name, "rbl_domain") == 0)
        return ctx->domain;
    if (strcmp(name, "rbl_reason") == 0 || strcmp(name, "rbl_txt") == 0)
        return ctx->txt;
    if (strcmp(name, "rbl_what") == 0)
        return ctx->what;
    if (strcmp(name, "rbl_class") == 0)
        return ctx->reply_class;
    return ingressd_expand_lookup(name, mode, ctx->state);
}

int rbl_reject_reply(INGRESSD_STATE *state, const INGRESSD_RBL_STATE *rbl, const char *rbl_domain,
                     const char *what, const char *reply_class) {
    const char *myname = "rbl_reject_reply";
    const char *template_text = nullptr;

    if (rbl_reply_maps) {
        // The key is the list domain with its "=pattern" part, so one list can have different
        // templates for different answer patterns.
        template_text = maps_find(rbl_reply_maps, rbl_domain, DICT_FLAG_NONE);
        if (template_text == nullptr && rbl_reply_maps->error)
            reject_server_error(state);
    }
    if (template_text == nullptr)
        template_text = var_default_rbl_reply;

    vstring_ptr domain(vstring_alloc(100));
    vstring_strncpy(domain.get(), rbl_domain, strcspn(rbl_domain, "="));
    INGRESSD_RBL_EXPAND_CONTEXT ctx = {.state = state,
                                       .domain = vstring_str(domain.get()),
                                       .what = what,
                                       .reply_class = reply_class,
                                       .txt = rbl->txt ? rbl->txt : ""};
    vstring_ptr why(vstring_alloc(100));
    // Runs at most twice. A mapped template that does not parse is replaced by the default and
    // expanded again; the pointer comparison spots a default that fails as well, which is fatal
    // because nothing is left to fall back on.
    while (mac_expand(why.get(), template_text, MAC_EXP_FLAG_NONE, ingressd_expand_filter(),
                      rbl_expand_lookup, &ctx) &
           MAC_PARSE_FAILED) {
        if (template_text == var_default_rbl_reply)
            msg_fatal("%s: bad default rbl reply template: %s", myname, var_default_rbl_reply);
        msg_warn("%s: bad rbl reply template for domain %s: %s", myname, rbl_domain, template_text);
        template_text = var_default_rbl_reply;
    }

    const char *reply = vstring_str(why.get());
    // The tests stop at the first mismatch, so a short or empty reply is not read past its end.
    // "554 text" passes; "250 text" and "5541" do not, and the client then gets a temporary 450.
    if ((reply[0] != '4' && reply[0] != '5') || !ascii_isdigit(reply[1]) ||
        !ascii_isdigit(reply[2]) || reply[3] != ' ') {
        msg_warn("rbl response code configuration error: %s", reply);
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, 450, "4.7.1", "%s",
                                     "Service unavailable");
    }
    DSN_SPLIT dp;
    // Splits an optional enhanced status from the text after the code. With the default settings
    // the reply is "554 Service unavailable; ...", which has none, so the status starts as "4.7.1"
    // while the code is 554.
    dsn_split(&dp, "4.7.1", reply + 4);
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, atoi(reply),
                                 ingressd_dsn_fix(dp.dsn.data, reply_class), "%s",
                                 *dp.text ? dp.text : "Service unavailable");
}

} // namespace

void ingressd_rbl_init(void) {

    get_mail_conf_int_table(ingressd_rbl_int_table);
    get_mail_conf_str_table(ingressd_rbl_str_table);
    get_mail_conf_raw_table(ingressd_rbl_raw_table);
    // The settings have to be loaded before this point, since the map is made from one of them. An
    // unset map stays null, and rbl_reject_reply then uses the default template.
    if (*var_rbl_reply_maps)
        rbl_reply_maps = maps_create("rbl_reply_maps", var_rbl_reply_maps, DICT_FLAG_LOCK);
    rbl_cache = ctable_create(RBL_CACHE_SIZE, rbl_pagein, rbl_pageout, nullptr);
    rbl_byte_cache = ctable_create(RBL_BYTE_CACHE_SIZE, rbl_byte_pagein, rbl_byte_pageout, nullptr);
}

int reject_rbl_addr(INGRESSD_STATE *state, const char *rbl_domain, const char *addr,
                    const char *reply_class) {
    const INGRESSD_RBL_STATE *rbl = find_dnsxl_addr(rbl_domain, addr);

    // A failed lookup counts as not listed, so an outage of a block list does not stop mail. The
    // sentinel must not reach rbl_reject_reply, which would build a rejection from it.
    if (rbl == nullptr || rbl == &rbl_fail_sentinel)
        return INGRESSD_CHECK_DUNNO;
    return rbl_reject_reply(state, rbl, rbl_domain, addr, reply_class);
}

int reject_rbl_domain(INGRESSD_STATE *state, const char *rbl_domain, const char *what,
                      const char *reply_class) {
    const INGRESSD_RBL_STATE *rbl = find_dnsxl_domain(rbl_domain, what);

    if (rbl == nullptr || rbl == &rbl_fail_sentinel)
        return INGRESSD_CHECK_DUNNO;
    return rbl_reject_reply(state, rbl, rbl_domain, what, reply_class);
}

namespace {

// An allow list never permits a client to relay.
bool dnswl_may_relay(INGRESSD_STATE *state) {
    // Matters only at RCPT with a recipient present: there the recipient must be an authorized
    // destination, or the callers give up before the DNS query. At other stages the test passes
    // and permit_auth_destination is not called.
    return !(state->where && strcmp(state->where, "RCPT") == 0 && state->recipient &&
             permit_auth_destination(state, state->recipient) != INGRESSD_CHECK_OK);
}

int dnswl_result(INGRESSD_STATE *state, const INGRESSD_RBL_STATE *rbl, const char *what,
                 const char *reply_class) {
    if (rbl == nullptr)
        return INGRESSD_CHECK_DUNNO;
    // The client might have been on the allow list, so a DNS failure is noted in defer_if_reject:
    // a rejection by a later rule can then become a temporary one instead of a lasting refusal of
    // a listed client.
    if (rbl == &rbl_fail_sentinel)
        return defer_if(state, &state->defer_if_reject, MAIL_ERROR_POLICY, 450, "4.7.1",
                        "<%s>: %s rejected: %s", what, reply_class, "Service unavailable");
    return INGRESSD_CHECK_OK;
}

} // namespace

int permit_dnswl_addr(INGRESSD_STATE *state, const char *dnswl_domain, const char *addr,
                      const char *reply_class) {
    if (!dnswl_may_relay(state))
        return INGRESSD_CHECK_DUNNO;
    return dnswl_result(state, find_dnsxl_addr(dnswl_domain, addr), addr, reply_class);
}

int permit_dnswl_domain(INGRESSD_STATE *state, const char *dnswl_domain, const char *what,
                        const char *reply_class) {
    if (!dnswl_may_relay(state))
        return INGRESSD_CHECK_DUNNO;
    return dnswl_result(state, find_dnsxl_domain(dnswl_domain, what), what, reply_class);
}

int reject_maps_rbl(INGRESSD_STATE *state) {
    static bool warned;
    int result = INGRESSD_CHECK_DUNNO;

    if (!warned) {
        warned = true;
        msg_warn("support for restriction \"%s\" will be removed from %s; use \"%s domain-name\" "
                 "instead",
                 "reject_maps_rbl", var_mail_name, "reject_rbl_client");
    }
    argv_ptr domains(argv_split(var_maps_rbl_domains, RBL_SEPARATORS));
    // Lists are tried in the configured order until one gives a result other than DUNNO.
    for (char **cpp = domains->argv; *cpp && result == INGRESSD_CHECK_DUNNO; cpp++)
        result = reject_rbl_addr(state, *cpp, state->addr, INGRESSD_NAME_CLIENT);
    return result;
}

// The module's parameter tables.
const CONFIG_INT_TABLE ingressd_rbl_int_table[] = {
    {"maps_rbl_reject_code", 554, &var_maps_rbl_code, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const CONFIG_STR_TABLE ingressd_rbl_str_table[] = {
    {"maps_rbl_domains", "", &var_maps_rbl_domains, 0, 0},
    {"rbl_reply_maps", "", &var_rbl_reply_maps, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Kept in a raw table so that the "$" names are not expanded when the setting is loaded;
// rbl_expand_lookup supplies them at reply time. The minimum length of 1 rules out an empty
// default.
const CONFIG_RAW_TABLE ingressd_rbl_raw_table[] = {
    {"default_rbl_reply",
     "$rbl_code Service unavailable; $rbl_class [$rbl_what] blocked using "
     "$rbl_domain${rbl_reason?; $rbl_reason}",
     &var_default_rbl_reply, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

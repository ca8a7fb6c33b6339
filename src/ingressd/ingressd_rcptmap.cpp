// ingressd_rcptmap - refuses envelope addresses that cannot exist: an
// address in a local, virtual-mailbox or relay domain must be listed in
// the table kept for that kind of domain, and optionally the address
// verification service is asked whether mail to it is deliverable.
#include "dict.h"
#include "ingressd_check_int.h"
#include "ingressd_tables.h"
#include "mail_addr_find.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "maps.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "verify_clnt.h"
#include "vstring.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

MAPS *rcpt_canon_maps;
MAPS *canonical_maps;
MAPS *virt_alias_maps;
MAPS *local_rcpt_maps;
MAPS *virt_mailbox_maps;
MAPS *relay_rcpt_maps;
MAPS *sender_login_maps;

int var_local_rcpt_code;
int var_virt_alias_code;
int var_virt_mailbox_code;
int var_relay_rcpt_code;
int var_show_unk_rcpt_table;
int var_verify_poll_count;
int var_verify_poll_delay;
int var_unv_from_rcode;
int var_unv_rcpt_rcode;
int var_unv_from_dcode;
int var_unv_rcpt_dcode;
char *var_unv_from_why;
char *var_unv_rcpt_why;
char *var_rcptmap_input_transp;
char *var_rcptmap_alias_maps;
char *var_rcpt_canon_maps;
char *var_canonical_maps;
char *var_virt_alias_maps;
char *var_local_rcpt_maps;
char *var_virt_mailbox_maps;
char *var_relay_rcpt_maps;
char *var_sender_login_maps;
bool no_unknown_recipient_checks;

MAPS *open_table_list(const char *param, const char *value) {
    return maps_create(param, value, DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX);
}

// An empty list means that the check for that kind of domain is off. It must be asked before a
// lookup, because an empty list finds nothing and would lead to a refusal.
bool is_empty(MAPS *maps) {
    return maps->argv->argc == 0;
}

// A table error leaves the stage.
const char *check_mail_addr_find(INGRESSD_STATE *state, const char *reply_name, MAPS *maps,
                                 const char *key) {
    const char *result = mail_addr_find(maps, key, nullptr);

    // The retry test comes first because a retry is also a nonzero error and has its own reply.
    // Once both tests are passed, null means that the address has no entry, so callers may take it
    // as an answer.
    if (result == nullptr && maps->error == DICT_ERR_RETRY)
        reject_dict_retry(state, reply_name);
    if (result == nullptr && maps->error != 0)
        reject_server_error(state);
    return result;
}

bool is_sender(const char *reply_class) {
    return strcmp(reply_class, INGRESSD_NAME_SENDER) == 0;
}

// Local parts that a local domain accepts without a table entry.
bool is_reserved_local(const char *addr) {
    const char *reserved[] = {var_double_bounce_sender, "postmaster", "MAILER-DAEMON"};

    for (const char *local : reserved) {
        size_t len = strlen(local);
        // The "@" must follow at once: "postmaster" has 10 characters, so "Postmaster@host"
        // matches with "@" at index 10, while "postmasters@host" has an "s" there and does not.
        if (strncasecmp(addr, local, len) == 0 && addr[len] == '@')
            return true;
    }
    return false;
}

int user_unknown(INGRESSD_STATE *state, int code, const char *addr, const char *reply_class,
                 const char *table) {
    // The table text starts with a blank because it is joined directly to "User unknown". When
    // show_user_unknown_table_name is off, the reply does not reveal which table was searched.
    return ingressd_check_reject(state, MAIL_ERROR_BOUNCE, code,
                                 is_sender(reply_class) ? "5.1.0" : "5.1.1",
                                 "<%s>: %s rejected: User unknown%s", addr, reply_class,
                                 var_show_unk_rcpt_table ? table : "");
}

// Looks up the resolved form of the address but quotes the caller's form in replies. The order
// matters: an entry in a rewriting map settles the matter, then an error transport refuses, and
// then the table for the domain's class is searched.
int check_rcpt_maps(INGRESSD_STATE *state, const char *addr, const char *reply_class) {
    const RESOLVE_REPLY *reply = resolve_or_abort(state, addr);
    const char *resolved = vstring_str(reply->recipient);
    // A hit means that the address is subject to rewriting, so it need not exist in the table for
    // its own domain. The mapped value itself is not used.
    for (MAPS *maps : {rcpt_canon_maps, canonical_maps, virt_alias_maps})
        if (check_mail_addr_find(state, addr, maps, resolved) != nullptr)
            return INGRESSD_CHECK_DUNNO;

    if (strcmp(vstring_str(reply->transport), "error") == 0) {
        VSTRING *why = vstring_alloc(100);
        const char *text = vstring_str(reply->nexthop);
        const char *dsn = is_sender(reply_class) ? "5.1.0" : "5.1.1";
        // The next hop of an error transport is "X.Y.Z text" or text.
        std::string status;
        // For "5.1.1 No such user" the span is 5, a blank follows and text[1] is a dot, so the
        // status is "5.1.1" and the text "No such user". For "550 gone" the span is 3, too short
        // for X.Y.Z, so the text stays whole and the default status holds.
        size_t len = strspn(text, "0123456789.");
        if (len >= 5 && text[len] == ' ' && text[1] == '.') {
            // The string is declared outside this block so that it still exists when dsn, which
            // may point into it, is used for the reply.
            status.assign(text, len);
            text += len + 1;
            dsn = ingressd_dsn_fix(status.c_str(), reply_class);
        }
        vstring_strcpy(why, text);
        int code = (reply->flags & RESOLVE_CLASS_ALIAS) ? var_virt_alias_code : 550;
        int result = ingressd_check_reject(state, MAIL_ERROR_BOUNCE, code, dsn,
                                           "<%s>: %s rejected: %s", addr, reply_class,
                                           vstring_str(why));
        vstring_free(why);
        return result;
    }
    // Reserved names pass here without a table entry. The virtual mailbox and relay branches have
    // no such exception, so postmaster must be listed there when their tables are set.
    if (reply->flags & RESOLVE_CLASS_LOCAL) {
        if (is_empty(local_rcpt_maps) || is_reserved_local(resolved) ||
            check_mail_addr_find(state, addr, local_rcpt_maps, resolved) != nullptr)
            return INGRESSD_CHECK_DUNNO;
        return user_unknown(state, var_local_rcpt_code, addr, reply_class,
                            " in local recipient table");
    }
    if (reply->flags & RESOLVE_CLASS_VIRTUAL) {
        if (is_empty(virt_mailbox_maps) ||
            check_mail_addr_find(state, addr, virt_mailbox_maps, resolved) != nullptr)
            return INGRESSD_CHECK_DUNNO;
        return user_unknown(state, var_virt_mailbox_code, addr, reply_class,
                            " in virtual mailbox table");
    }
    if (reply->flags & RESOLVE_CLASS_RELAY) {
        if (is_empty(relay_rcpt_maps) ||
            check_mail_addr_find(state, addr, relay_rcpt_maps, resolved) != nullptr)
            return INGRESSD_CHECK_DUNNO;
        return user_unknown(state, var_relay_rcpt_code, addr, reply_class,
                            " in relay recipient table");
    }
    // Reached by an address in none of these classes, such as one in a remote domain: there is no
    // table to check it against.
    return INGRESSD_CHECK_DUNNO;
}

int check_rcptmap_once(INGRESSD_STATE *state, int &checked, const char *addr,
                       const char *reply_class) {
    if (no_unknown_recipient_checks || checked)
        return INGRESSD_CHECK_DUNNO;
    // The reference is to the sender's or the recipient's own flag in the session. It is set
    // before the lookup so that a repeated check gets DUNNO at once. Under warn_if_reject it stays
    // clear, because a refusal there is not enforced and a later rule must still be able to
    // refuse.
    if (!state->warn_if_reject)
        checked = 1;
    return check_rcpt_maps(state, addr, reply_class);
}

} // namespace

void ingressd_rcptmap_init(void) {
    get_mail_conf_int_table(ingressd_rcptmap_int_table);
    get_mail_conf_nint_table(ingressd_rcptmap_nint_table);
    get_mail_conf_time_table(ingressd_rcptmap_time_table);
    get_mail_conf_bool_table(ingressd_rcptmap_bool_table);
    get_mail_conf_str_table(ingressd_rcptmap_str_table);
    // The word is searched for as a substring of receive_override_options; when it is present,
    // check_rcptmap_once answers DUNNO without resolving the address.
    no_unknown_recipient_checks =
        strstr(var_rcptmap_input_transp, "no_unknown_recipient_checks") != nullptr;

    rcpt_canon_maps = open_table_list("recipient_canonical_maps", var_rcpt_canon_maps);
    canonical_maps = open_table_list("canonical_maps", var_canonical_maps);
    virt_alias_maps = open_table_list("virtual_alias_maps", var_virt_alias_maps);
    local_rcpt_maps = open_table_list("local_recipient_maps", var_local_rcpt_maps);
    virt_mailbox_maps = open_table_list("virtual_mailbox_maps", var_virt_mailbox_maps);
    relay_rcpt_maps = open_table_list("relay_recipient_maps", var_relay_rcpt_maps);
    sender_login_maps = open_table_list("ingressd_sender_login_maps", var_sender_login_maps);
}

namespace {

// The login names that own the sender (blanks, commas, CR or LF between
// them), or null when the resolved sender has no entry.
const char *sender_owners(INGRESSD_STATE *state, const char *sender) {
    const RESOLVE_REPLY *reply = resolve_or_abort(state, sender);
    return check_mail_addr_find(state, sender, sender_login_maps, vstring_str(reply->recipient));
}

bool owned_by(const char *owners, const char *login) {
    // mystrtok writes null bytes into its input, so it gets a copy instead of the lookup result.
    // With owners "sales, support" and login "SUPPORT" the second name matches; names are compared
    // whole and without regard to case.
    std::string list(owners);
    char *cp = list.data();
    for (const char *name; (name = mystrtok(&cp, ", \r\n")) != nullptr;)
        if (strcasecmp(name, login) == 0)
            return true;
    return false;
}

} // namespace

int reject_auth_sender_login_mismatch(INGRESSD_STATE *state, const char *sender) {
    if (state->sasl_username == nullptr)
        return INGRESSD_CHECK_DUNNO;
    const char *owners = sender_owners(state, sender);
    // A sender without an entry is refused like one owned by another login, so where this rule
    // applies, the addresses that logged-in clients send from need entries.
    if (owners != nullptr && owned_by(owners, state->sasl_username))
        return INGRESSD_CHECK_DUNNO;
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, 553, "5.7.1",
                                 "<%s>: Sender address rejected: not owned by user %s", sender,
                                 state->sasl_username);
}

int reject_unauth_sender_login_mismatch(INGRESSD_STATE *state, const char *sender) {
    // The login test comes first, which saves the lookup for a logged-in client. For the rest an
    // entry is enough to refuse: the address has an owner and this client has not logged in. A
    // sender without an entry passes.
    if (state->sasl_username != nullptr || sender_owners(state, sender) == nullptr)
        return INGRESSD_CHECK_DUNNO;
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, 553, "5.7.1",
                                 "<%s>: Sender address rejected: not logged in", sender);
}

int check_recipient_rcpt_maps(INGRESSD_STATE *state, const char *recipient) {
    return check_rcptmap_once(state, state->recipient_rcptmap_checked, recipient,
                              INGRESSD_NAME_RECIPIENT);
}

int check_sender_rcpt_maps(INGRESSD_STATE *state, const char *sender) {
    return check_rcptmap_once(state, state->sender_rcptmap_checked, sender,
                              INGRESSD_NAME_SENDER);
}

// The polling loop gets a final status or runs out of tries; the status then selects a reply code,
// and the code's first digit selects a deferral, a rejection or DUNNO.
int reject_unverified_address(INGRESSD_STATE *state, const char *addr, const char *reply_name,
                              const char *reply_class) {
    bool sender = is_sender(reply_class);
    int defer_code = sender ? var_unv_from_dcode : var_unv_rcpt_dcode;
    // The default reject code is 450, so even an address reported as undeliverable is refused
    // temporarily unless a 5xx code is configured.
    int reject_code = sender ? var_unv_from_rcode : var_unv_rcpt_rcode;
    int action = sender ? var_unv_from_tf_act : var_unv_rcpt_tf_act;
    const char *replacement = sender ? var_unv_from_why : var_unv_rcpt_why;
    const char *dsn = sender ? "4.1.7" : "4.1.1";
    VSTRING *why = vstring_alloc(10);
    int addr_status = ADDR_STATUS_PENDING;
    int status = VERIFY_STATUS_OK;

    // Sleeps between tries, not before the first or after the last: 3 tries with a delay of 3
    // seconds sleep for 6 seconds in total. The loop ends early on a service failure or a status
    // other than pending. The table's lower limit of 1 guarantees one query.
    for (int count = 0; count < var_verify_poll_count; count++) {
        if (count > 0)
            sleep((unsigned)var_verify_poll_delay);
        status = verify_clnt_query(addr, &addr_status, why);
        if (status != VERIFY_STATUS_OK || addr_status != ADDR_STATUS_PENDING)
            break;
    }
    int result = INGRESSD_CHECK_DUNNO;
    if (status != VERIFY_STATUS_OK) {
        msg_warn("%s service failure", var_verify_service);
        result = reject_tempfail(state, action, MAIL_ERROR_POLICY, 450, dsn,
                                 "<%s>: %s rejected: address verification problem", reply_name,
                                 reply_class);
        vstring_free(why);
        return result;
    }
    // Zero stands for no objection; a deliverable address and an unknown status both leave it so.
    int code = 0;
    switch (addr_status) {
    case ADDR_STATUS_DELIVERABLE:
        break;
    // An address still pending after the last try gets the same code as one whose delivery was
    // deferred.
    case ADDR_STATUS_DEFERRED:
    case ADDR_STATUS_PENDING:
        code = defer_code;
        break;
    case ADDR_STATUS_BOUNCED:
        code = reject_code;
        break;
    default:
        msg_warn("unknown address verification status %d", addr_status);
        break;
    }
    if (code >= 400 && *replacement)
        vstring_strcpy(why, replacement);
    // A 4xx code leads to a deferral sent as 450, and a 5xx code is passed on as configured. A 2xx
    // code such as 250 enters neither branch, so the result stays DUNNO and the address is not
    // refused.
    if (code / 100 == 4)
        result = reject_tempfail(state, action, MAIL_ERROR_POLICY, 450, dsn,
                                 "<%s>: %s rejected: unverified address: %.250s", reply_name,
                                 reply_class, vstring_str(why));
    else if (code != 0 && code / 100 != 2)
        result = ingressd_check_reject(state, MAIL_ERROR_POLICY, code, dsn,
                                       "<%s>: %s rejected: undeliverable address: %s",
                                       reply_name, reply_class, vstring_str(why));
    vstring_free(why);
    return result;
}

// The module's parameter tables.
const CONFIG_INT_TABLE ingressd_rcptmap_int_table[] = {
    {"unknown_local_recipient_reject_code", 550, &var_local_rcpt_code, 0, 0},
    {"unknown_virtual_alias_reject_code", 550, &var_virt_alias_code, 0, 0},
    {"unknown_virtual_mailbox_reject_code", 550, &var_virt_mailbox_code, 0, 0},
    {"unknown_relay_recipient_reject_code", 550, &var_relay_rcpt_code, 0, 0},
    {"unverified_sender_reject_code", 450, &var_unv_from_rcode, 200, 599},
    {"unverified_recipient_reject_code", 450, &var_unv_rcpt_rcode, 200, 599},
    {"unverified_sender_defer_code", 450, &var_unv_from_dcode, 200, 499},
    {"unverified_recipient_defer_code", 450, &var_unv_rcpt_dcode, 200, 499},
    {nullptr, 0, nullptr, 0, 0},
};
// The default depends on the stress setting: 1 try under stress, 3 otherwise, so an overloaded
// server does not keep clients waiting in the sleep.
const CONFIG_NINT_TABLE ingressd_rcptmap_nint_table[] = {
    {"address_verify_poll_count", "${stress?1}${stress:3}", &var_verify_poll_count, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
const CONFIG_TIME_TABLE ingressd_rcptmap_time_table[] = {
    {"address_verify_poll_delay", "3s", &var_verify_poll_delay, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
const CONFIG_BOOL_TABLE ingressd_rcptmap_bool_table[] = {
    {"show_user_unknown_table_name", 1, &var_show_unk_rcpt_table},
    {nullptr, 0, nullptr},
};
// alias_maps comes before local_recipient_maps, whose default names it.
const CONFIG_STR_TABLE ingressd_rcptmap_str_table[] = {
    {"unverified_sender_reject_reason", "", &var_unv_from_why, 0, 0},
    {"unverified_recipient_reject_reason", "", &var_unv_rcpt_why, 0, 0},
    {"receive_override_options", "", &var_rcptmap_input_transp, 0, 0},
    {"alias_maps", "dbm:/etc/mail/aliases, nis:mail.aliases", &var_rcptmap_alias_maps, 0, 0},
    {"recipient_canonical_maps", "", &var_rcpt_canon_maps, 0, 0},
    {"canonical_maps", "", &var_canonical_maps, 0, 0},
    {"virtual_alias_maps", "$virtual_maps", &var_virt_alias_maps, 0, 0},
    {"local_recipient_maps", "proxy:unix:passwd.byname $alias_maps", &var_local_rcpt_maps, 0, 0},
    {"virtual_mailbox_maps", "", &var_virt_mailbox_maps, 0, 0},
    {"relay_recipient_maps", "", &var_relay_rcpt_maps, 0, 0},
    {"ingressd_sender_login_maps", "", &var_sender_login_maps, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

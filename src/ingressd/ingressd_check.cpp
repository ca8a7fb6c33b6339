// ingressd_check - access restriction engine. Reads the per-stage
// restriction lists and the restriction classes at start-up, evaluates a
// list word by word against the session, and turns the first decisive
// result into the one reply that the session sends. Temporary failures
// become postponed decisions that change a later verdict of the stage.
#include "ingressd_check.h"

#include "argv.h"
#include "dict.h"
#include "dns.h"
#include "dsn_util.h"
#include "fsspace.h"
#include "ingressd_check_int.h"
#include "ingressd_params.h"
#include "ingressd_sasl_glue.h"
#include "ingressd_tables.h"
#include "input_transp.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "maps.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"
#include "mymalloc.h"
#include "name_code.h"
#include "own_inet_addr.h"
#include "stringops.h"
#include "valid_hostname.h"
#include "vstring.h"

#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// These settings are visible to other modules, unlike the engine's own ones in the unnamed
// namespace below. They get their values in ingressd_check_init and must not be read before it.
int var_access_map_code;
int var_access_map_defer_code;
int var_allow_untrusted_route;
bool ingressd_access_parent_style;
// The four actions hold the codes from tempfail_action, 0 for defer and 1 for defer_if_permit.
int var_unk_name_tf_act;
int var_unk_addr_tf_act;
int var_unv_rcpt_tf_act;
int var_unv_from_tf_act;

namespace {

// An SMTP reply line may have 512 bytes including its CR and LF, which are added when the line is
// sent.
constexpr ssize_t MAX_REPLY_LEN = 510;
// Compared with the nesting depth in state->recursion, it stops restriction classes that name each
// other in a circle.
constexpr int MAX_CLASS_RECURSION = 100;
constexpr int RESOLVE_CACHE_SIZE = 100;
// Commas and white space separate words alike, so "a, b" and "a b" give the same list.
constexpr const char *RESTRICTION_SEPARATORS = " ,\t\r\n";

// The engine's own settings.
int var_reject_code;
int var_defer_code;
int var_relay_code;
int var_plaintext_code;
int var_mul_rcpt_code;
int var_reject_unlisted_sender;
int var_reject_unlisted_rcpt;
// The key looked up for the null sender, in place of the empty string.
char *var_null_access_key;

// The one reply buffer: every entry point returns a pointer into it.
VSTRING *error_text;

// A stage's restriction list: its setting (read through the module's
// table) and the parsed words.
struct stage_list {
    // The setting's name, used when the table at the end reads it and when start-up reports a list
    // without a required word.
    const char *param;
    char *value;
    // Filled from value by ingressd_check_init and kept for the life of the process. The array
    // ends with a null pointer, which the loops over it rely on.
    ARGV *words;
};

// The values index stage_lists, whose rows must stand in the same order; STAGE_COUNT gives its
// size and has to stay last.
enum stage_index { CLIENT, HELO, SENDER, RECIPIENT, ETRN, DATA, EOD, STAGE_COUNT };

constexpr const char *VAR_CLIENT_CHECKS = "ingressd_client_restrictions";
constexpr const char *VAR_HELO_CHECKS = "ingressd_helo_restrictions";
constexpr const char *VAR_MAIL_CHECKS = "ingressd_sender_restrictions";
constexpr const char *VAR_RCPT_CHECKS = "ingressd_recipient_restrictions";
constexpr const char *VAR_ETRN_CHECKS = "ingressd_etrn_restrictions";
constexpr const char *VAR_DATA_CHECKS = "ingressd_data_restrictions";
constexpr const char *VAR_EOD_CHECKS = "ingressd_end_of_data_restrictions";
constexpr const char *VAR_REJECT_TMPF_ACT = "reject_tempfail_action";
constexpr const char *VAR_UNK_NAME_TF_ACT = "unknown_helo_hostname_tempfail_action";
constexpr const char *VAR_UNK_ADDR_TF_ACT = "unknown_address_tempfail_action";
constexpr const char *VAR_UNV_RCPT_TF_ACT = "unverified_recipient_tempfail_action";
constexpr const char *VAR_UNV_FROM_TF_ACT = "unverified_sender_tempfail_action";
constexpr const char *VAR_INPUT_TRANSP = "receive_override_options";

stage_list stage_lists[STAGE_COUNT] = {
    {VAR_CLIENT_CHECKS, nullptr, nullptr}, {VAR_HELO_CHECKS, nullptr, nullptr},
    {VAR_MAIL_CHECKS, nullptr, nullptr},   {VAR_RCPT_CHECKS, nullptr, nullptr},
    {VAR_ETRN_CHECKS, nullptr, nullptr},   {VAR_DATA_CHECKS, nullptr, nullptr},
    {VAR_EOD_CHECKS, nullptr, nullptr},
};

// The engine's other settings, read with the restriction lists.
char *var_rest_classes;
char *var_local_rwr_clients;
char *var_reject_tmpf_act;
char *var_unk_name_tf_text;
char *var_unk_addr_tf_text;
char *var_unv_rcpt_tf_text;
char *var_unv_from_tf_text;
char *var_input_transp;

// Maps a class name to its parsed words. Names are looked up with their exact case, while built-in
// words are compared without regard to case.
std::unordered_map<std::string, ARGV *> ingressd_rest_classes;
// Created with error return, so a failed lookup reaches permit_mynetworks as a negative result.
MATCH_LIST *mynetworks;
MATCH_LIST *relay_domains;

// ---- Start-up ----

// Opens every table that a list names, once per process.
ARGV *ingressd_check_parse(const char *text) {
    ARGV *words = argv_split(text, RESTRICTION_SEPARATORS);

    for (char **cpp = words->argv; *cpp; cpp++) {
        // The endpoint has a colon too and would otherwise be opened as a table below. The
        // increment consumes it, and the loop then moves on to the word after it.
        if (strcasecmp(*cpp, "check_policy_service") == 0 && cpp[1]) {
            policy_client_register(*++cpp); // a server endpoint, not a table
            continue;
        }
        // A table named in several lists is opened for the first one; the later ones find its
        // handle already registered.
        if (strchr(*cpp, ':') != nullptr && dict_handle(*cpp) == nullptr)
            dict_register(*cpp, dict_open(*cpp, O_RDONLY, DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX));
    }
    return words;
}

// Does the list hold a word that stops mail to unauthorized destinations?
bool has_required(ARGV *restrictions, const char **required, std::set<std::string> &searching) {
    for (char **cpp = restrictions->argv; *cpp; cpp++) {
        // The word after warn_if_reject is skipped, since its rejection is just logged and so
        // stops no mail.
        if (strcmp(*cpp, "warn_if_reject") == 0 && cpp[1]) {
            cpp++;
            continue;
        }
        for (const char **word = required; *word; word++)
            if (strcmp(*cpp, *word) == 0)
                return true;
        auto cls = ingressd_rest_classes.find(*cpp);
        // The set holds the classes on the current search path. If class x holds "y" and y holds
        // "x reject", the inner x can't be inserted again and is passed over, and the search goes
        // on to find "reject".
        if (cls != ingressd_rest_classes.end() && searching.insert(*cpp).second) {
            bool found = has_required(cls->second, required, searching);
            // Removed again after the search, so that the class may still be searched when another
            // path leads to it.
            searching.erase(*cpp);
            if (found)
                return true;
        }
    }
    return false;
}

[[noreturn]] void fail_required(const char *param, const char **required) {
    VSTRING *list = vstring_alloc(100);

    // Joins the words as in "a, b or c": nothing before the first, a comma before the middle ones,
    // and " or " before the last, which is known by the null pointer after it.
    for (const char **word = required; *word; word++)
        vstring_sprintf_append(list, "%s%s",
                               word == required ? ""
                               : word[1]        ? ", "
                                                : " or ",
                               *word);
    msg_fatal("parameter \"%s\": specify at least one working instance of: %s", param,
              vstring_str(list));
}

// Turns an action word into its code at start-up, so that a misspelt setting stops the process
// then and not during a session.
int tempfail_action(const char *param, const char *value) {
    static const NAME_CODE actions[] = {{"defer", 0}, {"defer_if_permit", 1}, {nullptr, -1}};
    int code = name_code(actions, NAME_CODE_FLAG_NONE, value);

    if (code < 0)
        msg_fatal("bad configuration: %s = %s", param, value);
    return code;
}

// ---- Verdicts ----

bool only_warning(INGRESSD_STATE *state, int error_class) {
    return state->warn_if_reject && !(error_class & (MAIL_ERROR_SOFTWARE | MAIL_ERROR_RESOURCE));
}

// Builds the complete reply in error_text, repairs it where needed, logs it and returns the
// verdict. ingressd_check_reject is the way in, as it makes sure the buffer exists. The arguments
// must not point into error_text, which is overwritten while they are formatted.
__attribute__((format(printf, 5, 0))) int vreject(INGRESSD_STATE *state, int error_class, int code,
                                                  const char *dsn, const char *format, va_list ap) {
    bool warn = only_warning(state, error_class);

    // Recorded for warnings too, so a postmaster notice can report an error that did not reject
    // the command.
    state->error_mask |= error_class;
    vstring_sprintf(error_text, "%d %s ", code, dsn);
    vstring_vsprintf_append(error_text, format, ap);
    char *reply = vstring_str(error_text);
    // A code such as 250 would tell the client that the command succeeded, so it is replaced by a
    // temporary failure.
    if (code < 400 || code > 599) {
        msg_warn("SMTP reply code configuration error: %s", reply);
        vstring_strcpy(error_text, "450 4.7.1 Service unavailable");
    } else if (dsn_valid(reply + 4) <= 0) {
        // The status is expected right after the three digits and the space, at position 4. A
        // malformed one replaces the whole reply, text included.
        msg_warn("DSN detail code configuration error: %s", reply);
        vstring_strcpy(error_text, "450 4.7.1 Service unavailable");
    }
    // Cut before printable runs, so that the work is done on the part that will be sent.
    if (VSTRING_LEN(error_text) > MAX_REPLY_LEN) {
        vstring_truncate(error_text, MAX_REPLY_LEN);
        VSTRING_TERMINATE(error_text);
    }
    // The pointer is fetched again because writing to the buffer may have moved it. Replacing
    // control characters also keeps text from a table or client from splitting the reply into
    // several lines.
    reply = printable(vstring_str(error_text), ' ');
    // Just a permanent rejection is exchanged for the postponed decision; a 4xx reply is already
    // temporary and goes out as it is.
    if (!warn && state->defer_if_reject.active && reply[0] == '5') {
        INGRESSD_DEFER *defer = &state->defer_if_reject;
        // A software or resource error gets here with warn_if_reject still set. Left set, it would
        // turn the stored policy decision into a mere warning in the call below.
        state->warn_if_reject = 0;
        // Cleared before the call, or a stored reply with a 5xx code would meet the same condition
        // again and recurse without end.
        defer->active = 0;
        return ingressd_check_reject(state, defer->error_class, defer->code,
                                     vstring_str(defer->dsn), "%s", vstring_str(defer->reason));
    }
    // Done before the digit is copied below, so that code and status change together: "554 5.7.1"
    // becomes "454 4.7.1".
    if (var_soft_bounce && reply[0] == '5')
        reply[0] = '4';
    // The status class follows the reply code, so "550 4.7.1 no" is sent as "550 5.7.1 no".
    reply[4] = reply[0];
    log_whatsup(state, warn ? "reject_warning" : "reject", reply);
    // A warning returns DUNNO, so the list goes on with its next word. The text stays in
    // error_text all the same.
    return warn ? INGRESSD_CHECK_DUNNO : INGRESSD_CHECK_REJECT;
}

// ---- Evaluation helpers ----

// Saves a session field and restores it when the entry point returns,
// also when a test left the stage early.
template <typename T> class field_override {
public:
    // The old value is saved before the body assigns the new one. The field must outlive this
    // object, because the destructor writes to it.
    field_override(T &field, T value) : field_(field), saved_(field) { field = value; }

    ~field_override() { field_ = saved_; }

    // A copy would restore the field a second time, perhaps after someone else has changed it.
    field_override(const field_override &) = delete;
    field_override &operator=(const field_override &) = delete;

private:
    T &field_;
    T saved_;
};

// The table argument of a restriction, consumed from the list.
const char *table_arg(INGRESSD_STATE *state, char **&cpp, const char *name) {
    if (cpp[1] == nullptr || strchr(cpp[1], ':') == nullptr) {
        msg_warn("restriction %s: bad argument \"%s\": need maptype:mapname", name,
                 cpp[1] ? cpp[1] : name);
        reject_server_error(state);
    }
    return *++cpp;
}

// Restrictions that test names the client chooses may not permit.
int forbid_whitelist(INGRESSD_STATE *state, const char *name, int status, const char *target) {
    if (status == INGRESSD_CHECK_OK) {
        msg_warn("restriction %s returns OK for %s", name, target);
        msg_warn("this is not allowed for security reasons");
        msg_warn("use DUNNO instead of OK if you want to make an exception");
        // This throws, so an OK does not reach the return below; a rejection, DUNNO or an error
        // code passes through unchanged.
        reject_server_error(state);
    }
    return status;
}

void warn_ignored(INGRESSD_STATE *state, char **cpp) {
    // After warn_if_reject a reject or defer yields DUNNO and the next word does run, so the
    // warning would be wrong.
    if (cpp[1] && !state->warn_if_reject)
        msg_warn("restriction `%s' after `%s' is ignored", cpp[1], cpp[0]);
}

int permit_inet_interfaces(INGRESSD_STATE *state) {
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&state->sockaddr);

    // A session without a socket address, or with one that is not IPv4 or IPv6, can't match a
    // local interface.
    if (state->sockaddr_len == 0 || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6))
        return INGRESSD_CHECK_DUNNO;
    return own_inet_addr(sa) ? INGRESSD_CHECK_OK : INGRESSD_CHECK_DUNNO;
}

int permit_mynetworks(INGRESSD_STATE *state) {
    int found = ingressd_match_client(state, mynetworks);

    if (found > 0)
        return INGRESSD_CHECK_OK;
    // The list's error code is returned as the status. generic_checks answers INGRESSD_CHECK_RETRY
    // with a temporary lookup failure and other negative values with a configuration error.
    return found < 0 ? mynetworks->error : INGRESSD_CHECK_DUNNO;
}

bool is_final_or_relay(int flags) {
    return (flags & (RESOLVE_CLASS_LOCAL | RESOLVE_CLASS_ALIAS | RESOLVE_CLASS_VIRTUAL |
                     RESOLVE_CLASS_RELAY)) != 0;
}

int reject_unauth_destination(INGRESSD_STATE *state, const char *recipient) {
    // An authorized destination gives DUNNO and not OK, so that the words after this one can still
    // reject the recipient.
    if (permit_auth_destination(state, recipient) == INGRESSD_CHECK_OK)
        return INGRESSD_CHECK_DUNNO;
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_relay_code, "5.7.1",
                                 "<%s>: Relay access denied", recipient);
}

// Unlike reject_unauth_destination it permits outright, and it also does so when the client's own
// name is in the relay domains. That is why words after it are reported as ignored.
int check_relay_domains(INGRESSD_STATE *state, const char *recipient, const char *reply_name,
                        const char *reply_class) {
    static bool warned;

    if (!warned) {
        warned = true;
        msg_warn("support for restriction \"%s\" will be removed from %s; use \"%s\" instead",
                 "check_relay_domains", var_mail_name, "reject_unauth_destination");
    }
    if (match_list_match(relay_domains, state->name))
        return INGRESSD_CHECK_OK;
    if (permit_auth_destination(state, recipient) == INGRESSD_CHECK_OK)
        return INGRESSD_CHECK_OK;
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_relay_code, "5.7.1",
                                 "<%s>: %s rejected: Relay access denied", reply_name, reply_class);
}

int permit_naked_ip_address(INGRESSD_STATE *state) {
    const char *helo = state->helo_name;

    msg_warn("restriction %s is deprecated. Use %s or %s instead", "permit_naked_ip_address",
             "permit_mynetworks", "permit_sasl_authenticated");
    // Digits, dots and colons are skipped; if something else follows, the name is not taken for an
    // address. "mail.example" stops at its first letter and gives DUNNO, while "1.2" gets as far
    // as the address test and is refused there.
    if (helo == nullptr || helo[strspn(helo, "0123456789.:")] != 0)
        return INGRESSD_CHECK_DUNNO;
    if (valid_hostaddr(helo, 0))
        return INGRESSD_CHECK_OK;
    return ingressd_check_reject(state, MAIL_ERROR_POLICY, 501, "5.5.2",
                                 "<%s>: %s rejected: Invalid ip address", helo, INGRESSD_NAME_HELO);
}

bool is_unknown(const char *name) {
    return name == nullptr || strcasecmp(name, "unknown") == 0;
}

// A DNS list word with its domain argument; false for another word.
bool dns_list_word(INGRESSD_STATE *state, char **&cpp, int &status) {
    using list_test = int (*)(INGRESSD_STATE *, const char *, const char *, const char *);
    const char *name = *cpp;
    // An unknown reverse name becomes null, which the table below treats as having no subject to
    // look up.
    const char *rev = is_unknown(state->reverse_name) ? nullptr : state->reverse_name;
    const char *sender = state->sender && *state->sender ? state->sender : nullptr;

    const struct {
        const char *word;
        list_test test;
        const char *subject; // no test without one
        const char *reply_class;
    } list_words[] = {
        {"reject_rbl_client", reject_rbl_addr, state->addr, INGRESSD_NAME_CLIENT},
        {"reject_rbl", reject_rbl_addr, state->addr, INGRESSD_NAME_CLIENT},
        {"permit_dnswl_client", permit_dnswl_addr, state->addr, INGRESSD_NAME_CLIENT},
        {"reject_rhsbl_client", reject_rbl_domain, is_unknown(state->name) ? nullptr : state->name,
         INGRESSD_NAME_CLIENT},
        {"permit_rhswl_client", permit_dnswl_domain,
         is_unknown(state->name) ? nullptr : state->name, INGRESSD_NAME_CLIENT},
        {"reject_rhsbl_reverse_client", reject_rbl_domain, rev, INGRESSD_NAME_REV_CLIENT},
        {"reject_rhsbl_helo", reject_rbl_domain, state->helo_name, INGRESSD_NAME_HELO},
        {"reject_rhsbl_sender", reject_rbl_domain, sender, INGRESSD_NAME_SENDER},
        {"reject_rhsbl_recipient", reject_rbl_domain, state->recipient, INGRESSD_NAME_RECIPIENT},
    };

    for (const auto &list : list_words) {
        if (strcasecmp(name, list.word) != 0)
            continue;
        if (cpp[1] == nullptr) {
            // Here a missing argument costs a warning and the word has no effect, whereas
            // table_arg ends the stage for a missing table.
            msg_warn("restriction %s requires domain name argument", name);
            status = INGRESSD_CHECK_DUNNO;
            return true;
        }
        // Consumed before the subject is tested. Otherwise the domain would be taken for the next
        // restriction whenever there is nothing to look up.
        const char *domain = *++cpp;
        status = list.subject ? list.test(state, domain, list.subject, list.reply_class)
                              : INGRESSD_CHECK_DUNNO;
        return true;
    }
    return false;
}

// One word (and its argument) of a list; the cursor ends on the last word
// consumed. `handled` is cleared for a word that is no built-in.
int check_word(INGRESSD_STATE *state, char **&cpp, const char *reply_name, const char *reply_class,
               const char *def_acl, bool &handled) {
    // Saved now because the cursor moves when an argument is consumed, while messages still need
    // the restriction's own name.
    const char *name = *cpp;
    int status;
    // Built-in words match in upper or lower case.
    auto is = [name](const char *word) { return strcasecmp(name, word) == 0; };
    const char *table;

    // Assumed for the whole chain of tests below; just the lookup among the DNS list words at the
    // end can clear it.
    handled = true;
    if (is("permit")) {
        warn_ignored(state, cpp);
        return INGRESSD_CHECK_OK;
    }
    if (is("defer")) {
        warn_ignored(state, cpp);
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_defer_code, "4.3.2",
                                     "<%s>: %s rejected: Try again later", reply_name, reply_class);
    }
    if (is("reject")) {
        warn_ignored(state, cpp);
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_reject_code, "5.7.1",
                                     "<%s>: %s rejected: Access denied", reply_name, reply_class);
    }
    if (is("reject_unauth_pipelining")) {
        // The flag must have been set earlier in the session; this word does not look at the input
        // itself.
        if (!(state->flags & INGRESSD_FLAG_ILL_PIPELINING))
            return INGRESSD_CHECK_DUNNO;
        return ingressd_check_reject(state, MAIL_ERROR_PROTOCOL, 503, "5.5.0",
                                     "<%s>: %s rejected: Improper use of SMTP command pipelining",
                                     reply_name, reply_class);
    }
    if (is("defer_if_permit")) {
        // In warning mode nothing may be postponed, because the decision would later become a real
        // reply. Going through the reject path logs it as a warning and returns DUNNO.
        if (state->warn_if_reject)
            return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_defer_code, "4.7.0",
                                         "<%s>: %s rejected: defer_if_permit requested", reply_name,
                                         reply_class);
        return defer_if(state, &state->defer_if_permit, MAIL_ERROR_POLICY, var_defer_code, "4.7.0",
                        "<%s>: %s rejected: defer_if_permit requested", reply_name, reply_class);
    }
    // Stored for vreject, which exchanges a later permanent rejection of the same stage for this
    // temporary one.
    if (is("defer_if_reject"))
        return defer_if(state, &state->defer_if_reject, MAIL_ERROR_POLICY, var_defer_code, "4.7.0",
                        "<%s>: %s rejected: defer_if_reject requested", reply_name, reply_class);
    if (is("sleep")) {
        // Checked before the conversion, so that a word is not read as 0 seconds and a following
        // restriction is not swallowed as the number.
        if (cpp[1] == nullptr || !alldig(cpp[1])) {
            msg_warn("restriction %s must be followed by number", name);
            reject_server_error(state);
        }
        // The process waits here and handles no other input of the session meanwhile. The list
        // then goes on.
        sleep((unsigned)atoi(*++cpp));
        return INGRESSD_CHECK_DUNNO;
    }
    if (is("reject_plaintext_session"))
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_plaintext_code, "4.7.1", "%s",
                                     "Session encryption is required");
    if (is("permit_inet_interfaces"))
        return permit_inet_interfaces(state);
    if (is("permit_mynetworks"))
        return permit_mynetworks(state);
    if (is(CHECK_CLIENT_ACL)) {
        table = table_arg(state, cpp, name);
        // Looks up both the client's name and its address; the combined form in namaddr is what
        // the reply shows.
        return check_namadr_access(state, table, state->name, state->addr, INGRESSD_SCOPE_FULL,
                                   nullptr, state->namaddr, INGRESSD_NAME_CLIENT, def_acl);
    }
    if (is(CHECK_REVERSE_CLIENT_ACL)) {
        table = table_arg(state, cpp, name);
        // The owner of the client's address chooses its reverse name, so an OK found through it is
        // refused as a configuration error.
        return forbid_whitelist(state, name,
                                check_namadr_access(state, table, state->reverse_name, state->addr,
                                                    INGRESSD_SCOPE_FULL, nullptr, state->namaddr,
                                                    INGRESSD_NAME_REV_CLIENT, def_acl),
                                state->reverse_name);
    }
    if (is("check_ccert_access")) {
        // The result is not needed, but the call checks the argument and consumes it.
        table_arg(state, cpp, name);
        return INGRESSD_CHECK_DUNNO;
    }

    // The name servers or mail exchangers of a name the client controls.
    struct server_check {
        const char *word;
        int type;
        const char *subject;
        const char *reply_name;
        const char *reply_class;
        bool needs_text; // skipped when the subject is empty
    };

    const char *sender = state->sender;
    const char *recipient = state->recipient;
    // Built anew on each call, because the rows hold pointers into the current session. An unknown
    // client name becomes null, and its check is skipped.
    const server_check server_checks[] = {
        {"check_client_ns_access", T_NS, is_unknown(state->name) ? nullptr : state->name,
         state->namaddr, INGRESSD_NAME_CLIENT, true},
        {"check_client_mx_access", T_MX, is_unknown(state->name) ? nullptr : state->name,
         state->namaddr, INGRESSD_NAME_CLIENT, true},
        {"check_reverse_client_hostname_ns_access", T_NS,
         is_unknown(state->reverse_name) ? nullptr : state->reverse_name, state->namaddr,
         INGRESSD_NAME_REV_CLIENT, true},
        {"check_reverse_client_hostname_mx_access", T_MX,
         is_unknown(state->reverse_name) ? nullptr : state->reverse_name, state->namaddr,
         INGRESSD_NAME_REV_CLIENT, true},
        {"check_helo_ns_access", T_NS, state->helo_name, state->helo_name, INGRESSD_NAME_HELO,
         false},
        {"check_helo_mx_access", T_MX, state->helo_name, state->helo_name, INGRESSD_NAME_HELO,
         false},
        {"check_sender_ns_access", T_NS, sender, sender, INGRESSD_NAME_SENDER, true},
        {"check_sender_mx_access", T_MX, sender, sender, INGRESSD_NAME_SENDER, true},
        {"check_recipient_ns_access", T_NS, recipient, recipient, INGRESSD_NAME_RECIPIENT, true},
        {"check_recipient_mx_access", T_MX, recipient, recipient, INGRESSD_NAME_RECIPIENT, true},
    };
    for (const server_check &check : server_checks) {
        if (!is(check.word))
            continue;
        // Taken before the subject is tested: left in the list, a word such as "hash:x" would be
        // read as an access check of its own.
        table = table_arg(state, cpp, name);
        if (check.subject == nullptr || (check.needs_text && *check.subject == 0))
            return INGRESSD_CHECK_DUNNO;
        return forbid_whitelist(state, name,
                                check_server_access(state, table, check.subject, check.type,
                                                    check.reply_name, check.reply_class, def_acl),
                                check.subject);
    }
    if (is(CHECK_HELO_ACL)) {
        table = table_arg(state, cpp, name);
        if (state->helo_name == nullptr)
            return INGRESSD_CHECK_DUNNO;
        return check_domain_access(state, table, state->helo_name, INGRESSD_SCOPE_FULL, nullptr,
                                   state->helo_name, INGRESSD_NAME_HELO, def_acl);
    }
    if (is("permit_naked_ip_address"))
        return permit_naked_ip_address(state);
    if (is(CHECK_SENDER_ACL)) {
        table = table_arg(state, cpp, name);
        if (sender == nullptr)
            return INGRESSD_CHECK_DUNNO;
        // The null sender is looked up under var_null_access_key, "<>" by default, while the reply
        // shows the empty address as it was given.
        if (*sender == 0)
            return check_access(state, table, var_null_access_key, INGRESSD_SCOPE_FULL, nullptr,
                                sender, INGRESSD_NAME_SENDER, def_acl);
        return check_mail_access(state, table, sender, nullptr, sender, INGRESSD_NAME_SENDER,
                                 def_acl);
    }
    if (is(CHECK_RECIP_ACL)) {
        // The argument is consumed first, so the word can stand in a client or HELO list, where no
        // recipient is known yet.
        table = table_arg(state, cpp, name);
        if (recipient == nullptr)
            return INGRESSD_CHECK_DUNNO;
        return check_mail_access(state, table, recipient, nullptr, recipient,
                                 INGRESSD_NAME_RECIPIENT, def_acl);
    }
    if (is("permit_auth_destination"))
        return recipient ? permit_auth_destination(state, recipient) : INGRESSD_CHECK_DUNNO;
    if (is("reject_unauth_destination"))
        return recipient ? reject_unauth_destination(state, recipient) : INGRESSD_CHECK_DUNNO;
    if (is("check_relay_domains")) {
        warn_ignored(state, cpp);
        return recipient ? check_relay_domains(state, recipient, recipient, INGRESSD_NAME_RECIPIENT)
                         : INGRESSD_CHECK_DUNNO;
    }
    if (is("permit_sasl_authenticated"))
        return permit_sasl_auth(state, INGRESSD_CHECK_OK, INGRESSD_CHECK_DUNNO);
    // No TLS in this build: nothing to permit on.
    if (is("permit_tls_all_clientcerts") || is("permit_tls_clientcerts"))
        return INGRESSD_CHECK_DUNNO;
    if (is("reject_multi_recipient_bounce")) {
        // With the null sender, a recipient count of 1 passes at DATA and 2 is refused; at other
        // stages a count of 1 is already refused.
        int limit = strcmp(state->where, "DATA") == 0 ? 1 : 0;
        if (sender && *sender == 0 && state->rcpt_count > limit)
            return ingressd_check_reject(state, MAIL_ERROR_POLICY, var_mul_rcpt_code, "5.5.3",
                                         "<%s>: %s rejected: Multi-recipient bounce", reply_name,
                                         reply_class);
        return INGRESSD_CHECK_DUNNO;
    }
    if (is(CHECK_ETRN_ACL)) {
        table = table_arg(state, cpp, name);
        if (state->etrn_name == nullptr)
            return INGRESSD_CHECK_DUNNO;
        return check_domain_access(state, table, state->etrn_name, INGRESSD_SCOPE_FULL, nullptr,
                                   state->etrn_name, INGRESSD_NAME_ETRN, def_acl);
    }
    if (is("reject_unknown_client_hostname") || is("reject_unknown_client"))
        return reject_unknown_client(state);
    if (is("reject_unknown_reverse_client_hostname"))
        return reject_unknown_reverse_name(state);

    // HELO tests; an address literal is judged as one whatever the test.
    const char *helo = state->helo_name;
    using helo_test = int (*)(INGRESSD_STATE *, const char *, const char *, const char *);
    const struct {
        const char *word;
        helo_test test;
    } helo_tests[] = {
        {"reject_invalid_helo_hostname", reject_invalid_hostname},
        {"reject_invalid_hostname", reject_invalid_hostname},
        {"reject_unknown_helo_hostname", reject_unknown_hostname},
        {"reject_unknown_hostname", reject_unknown_hostname},
        {"reject_non_fqdn_helo_hostname", reject_non_fqdn_hostname},
        {"reject_non_fqdn_hostname", reject_non_fqdn_hostname},
    };
    for (const auto &check : helo_tests) {
        if (!is(check.word))
            continue;
        if (helo == nullptr)
            return INGRESSD_CHECK_DUNNO;
        // A name that starts with a bracket is an address literal, which the hostname tests can't
        // judge, so it goes to the address test for all five words.
        if (*helo == '[')
            return reject_invalid_hostaddr(state, helo, helo, INGRESSD_NAME_HELO);
        return check.test(state, helo, helo, INGRESSD_NAME_HELO);
    }

    // Envelope address tests: the sender ones skip the null sender.
    using addr_test = int (*)(INGRESSD_STATE *, const char *, const char *, const char *);
    // Pairs each word with its test and says which address to use, so one loop picks the address,
    // the skip rule and the reply class together.
    const struct {
        const char *word;
        addr_test test;
        bool of_sender;
    } addr_tests[] = {
        {"reject_unknown_sender_domain", reject_unknown_address, true},
        {"reject_unknown_address", reject_unknown_address, true},
        {"reject_non_fqdn_sender", reject_non_fqdn_address, true},
        {"reject_unverified_sender", reject_unverified_address, true},
        {"reject_unknown_recipient_domain", reject_unknown_address, false},
        {"reject_non_fqdn_recipient", reject_non_fqdn_address, false},
        {"reject_unverified_recipient", reject_unverified_address, false},
    };
    for (const auto &check : addr_tests) {
        if (!is(check.word))
            continue;
        const char *addr = check.of_sender ? sender : recipient;
        // Besides the null sender this skips a recipient that is missing or empty.
        if (addr == nullptr || *addr == 0)
            return INGRESSD_CHECK_DUNNO;
        return check.test(state, addr, addr,
                          check.of_sender ? INGRESSD_NAME_SENDER : INGRESSD_NAME_RECIPIENT);
    }
    if (is("permit_mx_backup"))
        return recipient ? permit_mx_backup(state, recipient, recipient, INGRESSD_NAME_RECIPIENT)
                         : INGRESSD_CHECK_DUNNO;
    // An empty recipient has nothing to look up in the recipient tables and is left to the other
    // restrictions.
    if (is("check_recipient_maps") || is("reject_unlisted_recipient"))
        return recipient && *recipient ? check_recipient_rcpt_maps(state, recipient)
                                       : INGRESSD_CHECK_DUNNO;
    if (is("reject_unlisted_sender"))
        return sender && *sender ? check_sender_rcpt_maps(state, sender) : INGRESSD_CHECK_DUNNO;
    if (is("reject_authenticated_sender_login_mismatch") ||
        is("reject_unauthenticated_sender_login_mismatch")) {
        // The word counts as handled although it has no effect; reported as unknown it would be
        // searched among the classes and end the stage.
        if (!var_ingressd_sasl_enable) {
            msg_warn("restriction `%s' ignored: no SASL support", name);
            return INGRESSD_CHECK_DUNNO;
        }
        if (sender == nullptr || *sender == 0)
            return INGRESSD_CHECK_DUNNO;
        // The name is tested again to choose between the two checks, since both words share the
        // conditions above.
        return is("reject_authenticated_sender_login_mismatch")
                   ? reject_auth_sender_login_mismatch(state, sender)
                   : reject_unauth_sender_login_mismatch(state, sender);
    }
    if (is("check_policy_service")) {
        // The same rule as in table_arg, with a message that fits a server endpoint.
        if (cpp[1] == nullptr || strchr(cpp[1], ':') == nullptr) {
            msg_warn("restriction %s must be followed by transport:server", name);
            reject_server_error(state);
        }
        return check_policy_service(state, *++cpp, reply_name, reply_class, def_acl);
    }
    if (is("reject_maps_rbl"))
        return reject_maps_rbl(state);
    // The last group of built-in words. If the name is not among them, generic_checks looks for a
    // restriction class, so a class can't replace a built-in word of the same name.
    handled = dns_list_word(state, cpp, status);
    if (handled)
        return status;
    return INGRESSD_CHECK_DUNNO;
}

// ---- Stages ----

// Runs one stage's list; an abort ends it with the abort's result.
int run_stage(INGRESSD_STATE *state, ARGV *list, const char *reply_name, const char *reply_class,
              const char *def_acl) {
    // State from an earlier stage or an earlier abort is cleared here, except defer_if_permit: it
    // carries over between stages, and the callers set it before this call.
    state->recursion = 0;
    state->warn_if_reject = 0;
    state->defer_if_reject.active = 0;
    try {
        return generic_checks(state, list, reply_name, reply_class, def_acl);
    } catch (const ingressd_check_abort &abort) {
        // The exception skipped the lines in generic_checks that restore the depth, so it is reset
        // here.
        state->recursion = 0;
        return abort.result;
    }
}

// The recipient table check at the end of a stage, outside any list.
int run_implicit(INGRESSD_STATE *state, int (*check)(INGRESSD_STATE *, const char *),
                 const char *addr) {
    // A warn_if_reject at the end of the stage's list may still be set, and would turn this
    // check's rejection into a warning.
    state->warn_if_reject = 0;
    state->defer_if_reject.active = 0;
    try {
        return check(state, addr);
    } catch (const ingressd_check_abort &abort) {
        return abort.result;
    }
}

// A pending defer_if_permit decision turns a permit into its reply.
int apply_defer_if_permit(INGRESSD_STATE *state, int status) {
    // DUNNO is treated like OK here, because a list that ends without a decision lets the command
    // through. An actual rejection stands as it is.
    if (status == INGRESSD_CHECK_REJECT || !state->defer_if_permit.active)
        return status;
    INGRESSD_DEFER *defer = &state->defer_if_permit;
    return ingressd_check_reject(state, defer->error_class, defer->code, vstring_str(defer->dsn),
                                 "%s", vstring_str(defer->reason));
}

// Null means that the command may go on. Otherwise the pointer leads into the shared buffer, so
// the reply must be sent or copied before the next rejection overwrites it.
char *stage_reply(int status) {
    return status == INGRESSD_CHECK_REJECT ? vstring_str(error_text) : nullptr;
}

// DATA and end-of-data: one of several recipients does not speak for all.
char *check_message_stage(INGRESSD_STATE *state, stage_index stage, const char *reply_name,
                          const char *reply_class) {
    // With three recipients the field is null during the list, so recipient tests give DUNNO; with
    // one, that recipient is tested as usual. The old pointer comes back when the function
    // returns.
    field_override<char *> recipient(state->recipient,
                                     state->rcpt_count > 1 ? nullptr : state->recipient);
    // Decisions postponed at earlier stages do not count here; a decision made in this list does,
    // and is applied below.
    state->defer_if_permit.active = 0;
    // Without a default access check, a bare table name in these two lists is a configuration
    // error.
    int status = run_stage(state, stage_lists[stage].words, reply_name, reply_class, nullptr);
    return stage_reply(apply_defer_if_permit(state, status));
}

// ---- local_header_rewrite_clients ----

constexpr const char *REWRITE_CLIENTS = "local_header_rewrite_clients";

// One word of the list: a client test, or the table of a check_address_map
// (null when the list ends without one).
struct rewrite_test {
    const char *word;
    MAPS *table;
};

std::vector<rewrite_test> rewrite_tests;

// Turns the setting into tests once at start-up, so that a session just walks the vector.
// "check_address_map hash:x" and "hash:x" alone give the same test.
void rewrite_tests_init(void) {
    ARGV *words = argv_split(var_local_rwr_clients, RESTRICTION_SEPARATORS);

    for (ssize_t i = 0; i < words->argc; ++i) {
        const char *word = words->argv[i];
        if (strcasecmp(word, "check_address_map") == 0) {
            if (i + 1 == words->argc) {
                // Kept as a test without a table, so that rewrite_match reports the error when a
                // session reaches it and start-up goes on.
                rewrite_tests.push_back({.word = mystrdup(word), .table = nullptr});
                break;
            }
            // The word now names the table, and the increment consumes it, so both spellings
            // continue with the same code below.
            word = words->argv[++i];
        } else if (strchr(word, ':') == nullptr) {
            rewrite_tests.push_back({.word = mystrdup(word), .table = nullptr});
            continue;
        }
        rewrite_tests.push_back(
            {.word = mystrdup(word), .table = maps_create(REWRITE_CLIENTS, word, DICT_FLAG_LOCK)});
    }
    argv_free(words);
}

// OK, dunno, or a negative table error.
int rewrite_match(INGRESSD_STATE *state, const rewrite_test &test) {
    if (test.table) {
        if (maps_find(test.table, state->addr, 0) != nullptr)
            return INGRESSD_CHECK_OK;
        // A null result means either no entry or a failed lookup, and the table's error field
        // tells which.
        if (test.table->error) {
            msg_warn("%s: %s: lookup error", REWRITE_CLIENTS, test.word);
            return test.table->error;
        }
        return INGRESSD_CHECK_DUNNO;
    }
    if (strcasecmp(test.word, "check_address_map") == 0) {
        msg_warn("restriction %s: bad argument \"%s\": need maptype:mapname", test.word, test.word);
        // Throws, so the comparisons below are not reached; ingressd_check_rewrite catches it.
        reject_server_error(state);
    }
    if (strcasecmp(test.word, "permit_inet_interfaces") == 0)
        return permit_inet_interfaces(state);
    if (strcasecmp(test.word, "permit_mynetworks") == 0)
        return permit_mynetworks(state);
    // Without a SASL server or TLS these never match.
    if (strcasecmp(test.word, "permit_sasl_authenticated") != 0 &&
        strcasecmp(test.word, "permit_tls_all_clientcerts") != 0 &&
        strcasecmp(test.word, "permit_tls_clientcerts") != 0)
        msg_warn("parameter %s: invalid request: %s", REWRITE_CLIENTS, test.word);
    return INGRESSD_CHECK_DUNNO;
}

// ingressd_check_init assigns this value and ingressd_check_no_milters adds a bit to it. The
// second must therefore come after the first, or its bit is lost.
int input_transp_bits;

} // namespace

// ---- Shared with the table actions ----

int permit_auth_destination(INGRESSD_STATE *state, const char *recipient) {
    const RESOLVE_REPLY *reply = resolve_or_abort(state, recipient);

    // A resolved address without a domain part belongs to this system, so there is nothing to
    // relay.
    if (strchr(vstring_str(reply->recipient), '@') == nullptr)
        return INGRESSD_CHECK_OK;
    // A routed address names a further destination of the client's choice. Judging it by its outer
    // domain could permit relaying, so it stays undecided unless the setting allows such routes.
    if (!var_allow_untrusted_route && (reply->flags & RESOLVE_FLAG_ROUTED))
        return INGRESSD_CHECK_DUNNO;
    return is_final_or_relay(reply->flags) ? INGRESSD_CHECK_OK : INGRESSD_CHECK_DUNNO;
}

// Returns a static buffer that the next call overwrites. Fields not known yet are left out, so
// early in a session the text is shorter or empty.
const char *ingressd_whatsup(const INGRESSD_STATE *state) {
    static VSTRING *buf;

    if (buf == nullptr)
        buf = vstring_alloc(100);
    VSTRING_RESET(buf);
    // Terminated here so that the result is an empty string when none of the fields below is set.
    VSTRING_TERMINATE(buf);
    if (state->sender)
        vstring_sprintf_append(buf, " from=<%s>", state->sender);
    if (state->recipient)
        vstring_sprintf_append(buf, " to=<%s>", state->recipient);
    if (state->protocol)
        vstring_sprintf_append(buf, " proto=%s", state->protocol);
    if (state->helo_name)
        vstring_sprintf_append(buf, " helo=<%s>", state->helo_name);
    return vstring_str(buf);
}

void log_whatsup(INGRESSD_STATE *state, const char *label, const char *text) {
    VSTRING *buf = vstring_alloc(100);

    // NOQUEUE stands in for the queue ID as long as the session has none.
    vstring_sprintf(buf, "%s: %s: %s from %s: %s;%s", state->queue_id ? state->queue_id : "NOQUEUE",
                    label, state->where, state->namaddr, text, ingressd_whatsup(state));
    // Printed through "%s" because the text holds names from the client, and a percent sign in
    // them must not act as a format.
    msg_info("%s", vstring_str(buf));
    vstring_free(buf);
}

int ingressd_check_reject(INGRESSD_STATE *state, int error_class, int code, const char *dsn,
                          const char *format, ...) {
    va_list ap;

    // Lets this function be used before ingressd_check_init has made the buffer.
    if (error_text == nullptr)
        error_text = vstring_alloc(100);
    va_start(ap, format);
    int status = vreject(state, error_class, code, dsn, format, ap);
    va_end(ap);
    return status;
}

// Gives the last reply that was built, including one that was just logged as a warning, so it is
// no proof of a rejection. Before the first one the result is an empty string.
const char *ingressd_check_last_reply(void) {
    return error_text ? vstring_str(error_text) : "";
}

int defer_if(INGRESSD_STATE *state, INGRESSD_DEFER *defer, int error_class, int code,
             const char *dsn, const char *format, ...) {
    va_list ap;

    (void)state;
    // The first decision of its kind wins; a later one is dropped until the flag is cleared. The
    // list goes on in both cases, as DUNNO is returned.
    if (defer->active)
        return INGRESSD_CHECK_DUNNO;
    defer->active = 1;
    defer->code = code;
    defer->error_class = error_class;
    // Status and reason are written into strings owned by the record, because the arguments may be
    // gone when the decision is used: reject_tempfail frees its text right after this call.
    vstring_strcpy(defer->dsn, dsn);
    va_start(ap, format);
    vstring_vsprintf(defer->reason, format, ap);
    va_end(ap);
    return INGRESSD_CHECK_DUNNO;
}

int reject_tempfail(INGRESSD_STATE *state, int action, int error_class, int code, const char *dsn,
                    const char *format, ...) {
    // The text is formatted once into a buffer of its own, since both functions below take
    // separate arguments and not an argument list. It is then passed through "%s", so percent
    // signs in it do no harm.
    VSTRING *text = vstring_alloc(100);
    va_list ap;

    va_start(ap, format);
    vstring_vsprintf(text, format, ap);
    va_end(ap);
    // Rejects at once when the action is defer, and also in warning mode, where the reject path
    // just logs. Otherwise the decision waits in defer_if_permit and takes effect if the stage
    // would permit.
    int status = action == INGRESSD_TEMPFAIL_DEFER || state->warn_if_reject
                     ? ingressd_check_reject(state, error_class, code, dsn, "%s", vstring_str(text))
                     : defer_if(state, &state->defer_if_permit, error_class, code, dsn, "%s",
                                vstring_str(text));
    vstring_free(text);
    return status;
}

void reject_dict_retry(INGRESSD_STATE *state, const char *reply_name) {
    // A lookup error counts as a data error, which only_warning would soften to DUNNO. With the
    // flag cleared the abort carries a rejection.
    state->warn_if_reject = 0;
    throw ingressd_check_abort{ingressd_check_reject(state, MAIL_ERROR_DATA, 451, "4.3.0",
                                                     "<%s>: Temporary lookup failure", reply_name)};
}

// Does not return: the throw leaves the nested lists and ends the stage. Callers depend on this,
// as table_arg does when it uses the argument after its check.
void reject_server_error(INGRESSD_STATE *state) {
    state->warn_if_reject = 0;
    throw ingressd_check_abort{ingressd_check_reject(state, MAIL_ERROR_SOFTWARE, 451, "4.3.5", "%s",
                                                     "Server configuration error")};
}

// Runs the words in order until one decides, and calls itself for a restriction class at the next
// depth. The result is OK, REJECT or DUNNO; negative codes from lookups are turned into aborts
// here and do not reach the caller.
int generic_checks(INGRESSD_STATE *state, ARGV *restrictions, const char *reply_name,
                   const char *reply_class, const char *def_acl) {
    // The outermost list of a stage runs at depth 1, a class named in it at depth 2.
    int saved_recursion = state->recursion++;
    int status = INGRESSD_CHECK_DUNNO;
    bool handled;

    for (char **cpp = restrictions->argv; *cpp; cpp++) {
        // Once a table action has chosen to discard the message, more restrictions could just add
        // a contradicting verdict.
        if (state->discard)
            break;
        const char *name = *cpp;
        if (strcasecmp(name, "warn_if_reject") == 0) {
            // The depth is stored, not just 1, so that the flag lasts for a whole class. For
            // "warn_if_reject strict" at depth 1, the words of strict run at depth 2 with the flag
            // still set, and it is cleared when the class returns.
            if (state->warn_if_reject == 0)
                state->warn_if_reject = state->recursion;
            continue;
        }
        if (strchr(name, ':') != nullptr) {
            if (def_acl == nullptr) {
                msg_warn("specify one of (%s, %s, %s, %s, %s, %s) before %s restriction \"%s\"",
                         CHECK_CLIENT_ACL, CHECK_REVERSE_CLIENT_ACL, CHECK_HELO_ACL,
                         CHECK_SENDER_ACL, CHECK_RECIP_ACL, CHECK_ETRN_ACL, reply_class, name);
                reject_server_error(state);
            }
            // Read the table as the argument of the stage's access check.
            const char *pair[] = {def_acl, name, nullptr};
            char **pcp = const_cast<char **>(pair);
            status = check_word(state, pcp, reply_name, reply_class, def_acl, handled);
        } else {
            // The cursor is passed by reference and may come back on the word's argument; the loop
            // then steps to the next restriction.
            status = check_word(state, cpp, reply_name, reply_class, def_acl, handled);
            if (!handled) {
                auto cls = ingressd_rest_classes.find(name);
                if (cls == ingressd_rest_classes.end()) {
                    msg_warn("unknown ingressd restriction: \"%s\"", name);
                    reject_server_error(state);
                }
                // A class that names itself would otherwise recurse until the stack is used up. It
                // is treated as a configuration error when the depth reaches 100.
                if (state->recursion >= MAX_CLASS_RECURSION) {
                    msg_warn("restriction class %s causes unreasonable recursion", name);
                    reject_server_error(state);
                }
                // The class gives its status like a single word: DUNNO means that the list
                // continues after the class name.
                status = generic_checks(state, cls->second, reply_name, reply_class, def_acl);
            }
        }
        // Tested before the general case below, so that a failure that may pass gets "451 4.3.0"
        // and not the configuration error reply.
        if (status == INGRESSD_CHECK_RETRY)
            reject_dict_retry(state, reply_name);
        if (status < 0)
            reject_server_error(state);
        // The warning covers the one word or class after warn_if_reject. Inside a class the stored
        // depth is smaller than the current one, so the flag survives there.
        if (state->warn_if_reject >= state->recursion)
            state->warn_if_reject = 0;
        if (status != 0)
            break;
        // With both decisions pending the outcome is settled: a permit becomes a temporary
        // failure, and so does a permanent rejection. More lookups would not change that.
        if (state->defer_if_permit.active && state->defer_if_reject.active)
            break;
    }
    // Reached on a normal end; after an exception run_stage resets the depth.
    state->recursion = saved_recursion;
    return status;
}

// ---- Entry points ----

int ingressd_cleanup_flags(int cleanup_flags) {
    return input_transp_cleanup(cleanup_flags, input_transp_bits);
}

void ingressd_check_no_milters(void) {
    // Adds to the bits read from the configuration and so leaves the other overrides in force.
    input_transp_bits |= INPUT_TRANSP_MILTER;
}

void ingressd_check_init(void) {
    // The settings come first, because everything below is built from their values.
    get_mail_conf_int_table(ingressd_check_int_table);
    get_mail_conf_bool_table(ingressd_check_bool_table);
    get_mail_conf_str_table(ingressd_check_str_table);

    // The flag makes a failed table lookup return an error to permit_mynetworks, which can then
    // answer with a temporary failure.
    mynetworks = match_list_init(match_parent_style("mynetworks") | MATCH_FLAG_ERROR_RETURN,
                                 var_mynetworks, 2, match_hostname, match_hostaddr);
    relay_domains = match_list_init(match_parent_style(VAR_RELAY_DOMAINS), var_relay_domains, 1,
                                    match_hostname);
    ingressd_access_parent_style = match_parent_style("ingressd_access_maps") != 0;
    error_text = vstring_alloc(100);
    ingressd_resolve_init(RESOLVE_CACHE_SIZE);

    for (stage_list &stage : stage_lists)
        stage.words = ingressd_check_parse(stage.value);
    ARGV *names = argv_split(var_rest_classes, RESTRICTION_SEPARATORS);
    for (char **name = names->argv; *name; name++) {
        // A class name doubles as the name of a parameter that holds its words. A missing or empty
        // definition stops start-up, since the class would otherwise do nothing without notice.
        const char *value = mail_conf_lookup_eval(*name);
        if (value == nullptr || *value == 0)
            msg_fatal("restriction class `%s' needs a definition", *name);
        ingressd_rest_classes[*name] = ingressd_check_parse(value);
    }
    argv_free(names);
    // A class supplied by the engine itself. It is assigned after the configured ones, so it
    // replaces one of the same name.
    ingressd_rest_classes["reject_sender_login_mismatch"] = argv_split(
        "reject_authenticated_sender_login_mismatch reject_unauthenticated_sender_login_mismatch",
        RESTRICTION_SEPARATORS);

    // One of these words must be in the recipient list, directly or inside a class, or the server
    // could relay mail for strangers. A word that follows warn_if_reject does not count.
    const char *required[] = {"check_relay_domains",
                              "reject_unauth_destination",
                              "reject",
                              "defer",
                              "defer_if_permit",
                              nullptr};
    std::set<std::string> searching;
    // Must come after the classes are loaded, because the search follows class names.
    if (!has_required(stage_lists[RECIPIENT].words, required, searching))
        fail_required(stage_lists[RECIPIENT].param, required);

    rewrite_tests_init();
    ingressd_hostchk_init();
    ingressd_rbl_init();
    ingressd_rcptmap_init();
    // Just the check matters here, so the code is dropped. The four settings below take this value
    // through their defaults.
    tempfail_action(VAR_REJECT_TMPF_ACT, var_reject_tmpf_act);
    var_unk_name_tf_act = tempfail_action(VAR_UNK_NAME_TF_ACT, var_unk_name_tf_text);
    var_unk_addr_tf_act = tempfail_action(VAR_UNK_ADDR_TF_ACT, var_unk_addr_tf_text);
    var_unv_rcpt_tf_act = tempfail_action(VAR_UNV_RCPT_TF_ACT, var_unv_rcpt_tf_text);
    var_unv_from_tf_act = tempfail_action(VAR_UNV_FROM_TF_ACT, var_unv_from_tf_text);
    input_transp_bits = input_transp_mask(VAR_INPUT_TRANSP, var_input_transp);
}

char *ingressd_check_client(INGRESSD_STATE *state) {
    if (state->name == nullptr || state->addr == nullptr)
        return nullptr;
    // The first stage starts without a postponed decision; the later ones inherit what it leaves.
    state->defer_if_permit.active = 0;
    int status = run_stage(state, stage_lists[CLIENT].words, state->namaddr, INGRESSD_NAME_CLIENT,
                           CHECK_CLIENT_ACL);
    // Remembered apart from the record itself, so that the HELO stage can be run again and start
    // from the client's result each time.
    state->defer_if_permit_client = state->defer_if_permit.active;
    // A pending defer_if_permit is not applied here. It is passed on and takes effect at the
    // recipient or ETRN stage.
    return stage_reply(status);
}

char *ingressd_check_helo(INGRESSD_STATE *state, char *helo) {
    if (helo == nullptr)
        return nullptr;
    // The tests read the name from the record, so the one under judgement is put there for the
    // duration of the stage. Storing it for good is left to the caller.
    field_override<char *> helo_name(state->helo_name, helo);
    // If the client stage postponed a decision, the flag is set again here and keeps defer_if from
    // replacing that decision's reason.
    state->defer_if_permit.active = state->defer_if_permit_client;
    int status =
        run_stage(state, stage_lists[HELO].words, helo, INGRESSD_NAME_HELO, CHECK_HELO_ACL);
    state->defer_if_permit_helo = state->defer_if_permit.active;
    return stage_reply(status);
}

char *ingressd_check_mail(INGRESSD_STATE *state, char *sender) {
    if (sender == nullptr)
        return nullptr;
    field_override<const char *> saved_sender(state->sender, sender);
    // Either earlier stage may have postponed a decision, and HELO may not have been run at all,
    // so both flags are needed.
    state->defer_if_permit.active = state->defer_if_permit_client || state->defer_if_permit_helo;
    // Cleared for each command, so that a lookup made for an earlier sender does not suppress the
    // one below.
    state->sender_rcptmap_checked = 0;
    int status =
        run_stage(state, stage_lists[SENDER].words, sender, INGRESSD_NAME_SENDER, CHECK_SENDER_ACL);
    state->defer_if_permit_sender = state->defer_if_permit.active;
    // The sender table is consulted at the end just if no restriction did so already. A rejected
    // or discarded message and the null sender need no lookup.
    if (var_reject_unlisted_sender && status != INGRESSD_CHECK_REJECT &&
        !state->sender_rcptmap_checked && !state->discard && *sender)
        status = run_implicit(state, check_sender_rcpt_maps, sender);
    return stage_reply(status);
}

char *ingressd_check_rcpt(INGRESSD_STATE *state, char *recipient) {
    char *err;

    // Mail to the postmaster without a domain is accepted before any restriction runs, so that
    // blocked senders can still reach someone.
    if (recipient == nullptr || strcasecmp(recipient, "postmaster") == 0)
        return nullptr;
    // Set before the delayed stages run, so that their log lines show the recipient too.
    field_override<char *> saved_recipient(state->recipient, recipient);
    state->recipient_rcptmap_checked = 0;
    // With delayed rejection the client, HELO and sender lists run here, again for each recipient.
    // The order matters: each stage starts from the flags that the one before it stored. The first
    // reply ends the chain.
    if (var_ingressd_delay_reject &&
        ((err = ingressd_check_client(state)) != nullptr ||
         (err = ingressd_check_helo(state, state->helo_name)) != nullptr ||
         (err = ingressd_check_mail(state, const_cast<char *>(state->sender))) != nullptr))
        return err;
    state->defer_if_permit.active = state->defer_if_permit_sender;
    int status = run_stage(state, stage_lists[RECIPIENT].words, recipient, INGRESSD_NAME_RECIPIENT,
                           CHECK_RECIP_ACL);
    // Applied before the recipient table check, so a pending temporary failure is sent first and
    // the table is not consulted for this command.
    status = apply_defer_if_permit(state, status);
    if (var_reject_unlisted_rcpt && status != INGRESSD_CHECK_REJECT &&
        !state->recipient_rcptmap_checked && !state->discard)
        status = run_implicit(state, check_recipient_rcpt_maps, recipient);
    return stage_reply(status);
}

char *ingressd_check_etrn(INGRESSD_STATE *state, char *domain) {
    char *err;

    if (domain == nullptr)
        return nullptr;
    field_override<char *> etrn_name(state->etrn_name, domain);
    // The sender list is left out, since ETRN is not part of a mail transaction.
    if (var_ingressd_delay_reject &&
        ((err = ingressd_check_client(state)) != nullptr ||
         (err = ingressd_check_helo(state, state->helo_name)) != nullptr))
        return err;
    // For the same reason just the client's and HELO's postponed decisions are taken over.
    state->defer_if_permit.active = state->defer_if_permit_client || state->defer_if_permit_helo;
    int status =
        run_stage(state, stage_lists[ETRN].words, domain, INGRESSD_NAME_ETRN, CHECK_ETRN_ACL);
    return stage_reply(apply_defer_if_permit(state, status));
}

char *ingressd_check_data(INGRESSD_STATE *state) {
    return check_message_stage(state, DATA, "DATA", INGRESSD_NAME_DATA);
}

// The reply name is a fixed text here, as there is no address or name to show.
char *ingressd_check_eod(INGRESSD_STATE *state) {
    return check_message_stage(state, EOD, "END-OF-MESSAGE", INGRESSD_NAME_EOD);
}

char *ingressd_check_size(INGRESSD_STATE *state, off_t size) {
    // A limit of 0 means no limit. With a limit of 1000, a size of 1000 passes and 1001 is
    // refused.
    if (var_message_limit > 0 && size > var_message_limit) {
        ingressd_check_reject(state, MAIL_ERROR_POLICY, 552, "5.3.4", "%s",
                              "Message size exceeds fixed limit");
        return vstring_str(error_text);
    }
    return nullptr;
}

char *ingressd_check_queue(INGRESSD_STATE *state) {
    constexpr double fudge = 1.5;
    struct fsspace fsbuf;

    // Measures the file system of the current directory, so the process must be running in the
    // queue directory.
    fsspace(".", &fsbuf);
    // Compared in blocks, because bytes could overflow. With blocks of 4096 bytes and a limit of
    // 40960000, a message needs 10000 blocks: 15000 free blocks give 15000 / 1.5 = 10000 and are
    // refused, 15001 pass.
    if ((unsigned long)var_queue_minfree / fsbuf.block_size >= fsbuf.block_free ||
        (unsigned long)var_message_limit / fsbuf.block_size >= fsbuf.block_free / fudge) {
        msg_warn("not enough free space in mail queue: %lu bytes < %g*message size limit",
                 fsbuf.block_free * fsbuf.block_size, fudge);
        ingressd_check_reject(state, MAIL_ERROR_RESOURCE, 452, "4.3.1", "%s",
                              "Insufficient system storage");
        return vstring_str(error_text);
    }
    return nullptr;
}

int ingressd_check_addr(INGRESSD_STATE *, const char *addr) {
    // A missing or empty address is accepted, as there is nothing to resolve; the null sender is
    // such a case.
    if (addr == nullptr || *addr == 0)
        return 0;
    return (ingressd_resolve_addr(addr)->flags & RESOLVE_FLAG_ERROR) ? -1 : 0;
}

// The first test that the client passes makes its context "local".
const char *ingressd_check_rewrite(INGRESSD_STATE *state) {
    int status = INGRESSD_CHECK_DUNNO;

    // Set first, so that a client that passes no test, or whose test fails with an error, is
    // treated as remote.
    state->rewrite_context = "remote";
    try {
        for (const rewrite_test &test : rewrite_tests) {
            if ((status = rewrite_match(state, test)) == INGRESSD_CHECK_OK) {
                state->rewrite_context = "local";
                return nullptr;
            }
            // An error ends the search, because a later match could not make up for a test whose
            // answer is unknown.
            if (status < 0)
                break;
        }
    } catch (const ingressd_check_abort &) {
        // rewrite_match aborts through reject_server_error, which has already written and logged
        // the reply.
        return vstring_str(error_text);
    }
    if (status >= 0)
        return nullptr;
    // The status is a negative table error here. One that may pass gets a 451 4.3.0 reply, the
    // others are reported as a configuration error.
    bool temporary = status == DICT_ERR_RETRY;
    state->error_mask |= temporary ? MAIL_ERROR_RESOURCE : MAIL_ERROR_SOFTWARE;
    const char *reply =
        temporary ? "451 4.3.0 Temporary lookup error" : "451 4.3.5 Server configuration error";
    // These replies are fixed strings that bypass ingressd_check_reject, so the error class and
    // the log line have to be set here.
    log_whatsup(state, "reject", reply);
    return reply;
}

// The module's parameter tables. The four tempfail actions default to
// reject_tempfail_action, read before them.
const CONFIG_STR_TABLE ingressd_check_str_table[] = {
    {VAR_CLIENT_CHECKS, "", &stage_lists[CLIENT].value, 0, 0},
    {VAR_HELO_CHECKS, "", &stage_lists[HELO].value, 0, 0},
    {VAR_MAIL_CHECKS, "", &stage_lists[SENDER].value, 0, 0},
    {VAR_RCPT_CHECKS, "permit_mynetworks, reject_unauth_destination", &stage_lists[RECIPIENT].value,
     0, 0},
    {VAR_ETRN_CHECKS, "", &stage_lists[ETRN].value, 0, 0},
    {VAR_DATA_CHECKS, "", &stage_lists[DATA].value, 0, 0},
    {VAR_EOD_CHECKS, "", &stage_lists[EOD].value, 0, 0},
    {"ingressd_restriction_classes", "", &var_rest_classes, 0, 0},
    {"ingressd_null_access_lookup_key", "<>", &var_null_access_key, 0, 0},
    {REWRITE_CLIENTS, "permit_inet_interfaces", &var_local_rwr_clients, 0, 0},
    {VAR_REJECT_TMPF_ACT, "defer_if_permit", &var_reject_tmpf_act, 0, 0},
    {VAR_UNK_NAME_TF_ACT, "$reject_tempfail_action", &var_unk_name_tf_text, 0, 0},
    {VAR_UNK_ADDR_TF_ACT, "$reject_tempfail_action", &var_unk_addr_tf_text, 0, 0},
    {VAR_UNV_RCPT_TF_ACT, "$reject_tempfail_action", &var_unv_rcpt_tf_text, 0, 0},
    {VAR_UNV_FROM_TF_ACT, "$reject_tempfail_action", &var_unv_from_tf_text, 0, 0},
    {VAR_INPUT_TRANSP, "", &var_input_transp, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
// The middle value is the default: unlisted recipients are refused unless the setting is turned
// off, unlisted senders just when it is turned on.
const CONFIG_BOOL_TABLE ingressd_check_bool_table[] = {
    {"allow_untrusted_routing", 0, &var_allow_untrusted_route},
    {"ingressd_reject_unlisted_sender", 0, &var_reject_unlisted_sender},
    {"ingressd_reject_unlisted_recipient", 1, &var_reject_unlisted_rcpt},
    {nullptr, 0, nullptr},
};
// vreject checks the reply codes when they are used: with reject_code set to 250, a rejection
// would go out as "450 4.7.1 Service unavailable" and a warning would be logged.
const CONFIG_INT_TABLE ingressd_check_int_table[] = {
    {"reject_code", 554, &var_reject_code, 0, 0},
    {"defer_code", 450, &var_defer_code, 0, 0},
    {"relay_domains_reject_code", 554, &var_relay_code, 0, 0},
    {"plaintext_reject_code", 450, &var_plaintext_code, 0, 0},
    {"multi_recipient_bounce_reject_code", 550, &var_mul_rcpt_code, 0, 0},
    {"access_map_reject_code", 554, &var_access_map_code, 0, 0},
    {"access_map_defer_code", 450, &var_access_map_defer_code, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

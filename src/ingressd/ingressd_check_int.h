// ingressd_check_int.h - what the parts of the restriction engine share:
// results, the verdict formatter, the abort path, the access tables and
// the resolve cache.
#pragma once

#include "argv.h"
#include "ingressd.h"
#include "resolve_clnt.h"

#include <cstdarg>

// Results of one restriction.
#define INGRESSD_CHECK_DUNNO 0
#define INGRESSD_CHECK_OK 1
#define INGRESSD_CHECK_REJECT 2
#define INGRESSD_CHECK_RETRY (-1) // a table failed temporarily

// Reply classes (they also choose the status column of ingressd_dsn_fix).
#define INGRESSD_NAME_CLIENT "Client host"
#define INGRESSD_NAME_REV_CLIENT "Unverified Client host"
#define INGRESSD_NAME_HELO "Helo command"
#define INGRESSD_NAME_SENDER "Sender address"
#define INGRESSD_NAME_RECIPIENT "Recipient address"
#define INGRESSD_NAME_ETRN "Etrn command"
#define INGRESSD_NAME_DATA "Data command"
#define INGRESSD_NAME_EOD "End-of-data"

// Default access restrictions of the stages.
#define CHECK_CLIENT_ACL "check_client_access"
#define CHECK_REVERSE_CLIENT_ACL "check_reverse_client_hostname_access"
#define CHECK_HELO_ACL "check_helo_access"
#define CHECK_SENDER_ACL "check_sender_access"
#define CHECK_RECIP_ACL "check_recipient_access"
#define CHECK_ETRN_ACL "check_etrn_access"

// Lookup scope: every table, or fixed-string tables only.
#define INGRESSD_SCOPE_FULL 0
#define INGRESSD_SCOPE_PARTIAL 1

// A test that cannot go on leaves its stage with this; the stage entry
// point takes `result` as the stage's result.
struct ingressd_check_abort {
    int result;
};

// Formats, checks and logs a verdict into the reply buffer: reject, or
// dunno when it only warns.
int ingressd_check_reject(INGRESSD_STATE *state, int error_class, int code, const char *dsn,
                          const char *format, ...) __attribute__((format(printf, 5, 6)));
// The reply of the last verdict.
const char *ingressd_check_last_reply(void);
// Records a postponed decision unless one is active; dunno.
int defer_if(INGRESSD_STATE *state, INGRESSD_DEFER *defer, int error_class, int code,
             const char *dsn, const char *format, ...) __attribute__((format(printf, 6, 7)));
// The rejection log line.
void log_whatsup(INGRESSD_STATE *state, const char *label, const char *text);
// Format a reply and leave the stage (they throw ingressd_check_abort).
[[noreturn]] void reject_dict_retry(INGRESSD_STATE *state, const char *reply_name);
[[noreturn]] void reject_server_error(INGRESSD_STATE *state);
// Evaluates a restriction list (also a table value's list).
int generic_checks(INGRESSD_STATE *state, ARGV *restrictions, const char *reply_name,
                   const char *reply_class, const char *def_acl);
// Settings of the engine and the table actions.
extern int var_access_map_code;
extern int var_access_map_defer_code;
extern int var_allow_untrusted_route;
// Whether access tables match parent domains without a leading dot.
extern bool ingressd_access_parent_style;

// ingressd_access.cpp: table lookups and their actions. `found` (may be
// null) is set when a table entry answered.
int check_table_result(INGRESSD_STATE *state, const char *table, const char *value,
                       const char *datum, const char *reply_name, const char *reply_class,
                       const char *def_acl);
int check_access(INGRESSD_STATE *state, const char *table, const char *name, int scope, int *found,
                 const char *reply_name, const char *reply_class, const char *def_acl);
int check_domain_access(INGRESSD_STATE *state, const char *table, const char *domain, int scope,
                        int *found, const char *reply_name, const char *reply_class,
                        const char *def_acl);
int check_addr_access(INGRESSD_STATE *state, const char *table, const char *address, int scope,
                      int *found, const char *reply_name, const char *reply_class,
                      const char *def_acl);
int check_namadr_access(INGRESSD_STATE *state, const char *table, const char *name,
                        const char *addr, int scope, int *found, const char *reply_name,
                        const char *reply_class, const char *def_acl);
int check_mail_access(INGRESSD_STATE *state, const char *table, const char *addr, int *found,
                      const char *reply_name, const char *reply_class, const char *def_acl);
int check_server_access(INGRESSD_STATE *state, const char *table, const char *name, int type,
                        const char *reply_name, const char *reply_class, const char *def_acl);

// ingressd_resolve.cpp: the resolve cache and status fixing.
void ingressd_resolve_init(int cache_size);
const RESOLVE_REPLY *ingressd_resolve_addr(const char *addr);
const char *ingressd_dsn_fix(const char *status, const char *reply_class);

// Temporary-failure actions of the tests that meet one.
#define INGRESSD_TEMPFAIL_DEFER 0
#define INGRESSD_TEMPFAIL_DEFER_IF_PERMIT 1
extern int var_unk_name_tf_act;
extern int var_unk_addr_tf_act;
extern int var_unv_rcpt_tf_act;
extern int var_unv_from_tf_act;
// A temporary failure under its action: the reply at once (action "defer"
// or warn_if_reject in force), else a defer-if-permit decision and dunno.
int reject_tempfail(INGRESSD_STATE *state, int action, int error_class, int code, const char *dsn,
                    const char *format, ...) __attribute__((format(printf, 6, 7)));

// ingressd_hostchk.cpp: client names, the HELO argument, address domains
// and the backup mail exchanger test.
void ingressd_hostchk_init(void);
// The resolution of an address; a resolve failure leaves the stage.
const RESOLVE_REPLY *resolve_or_abort(INGRESSD_STATE *state, const char *addr);
int reject_unknown_client(INGRESSD_STATE *state);
int reject_unknown_reverse_name(INGRESSD_STATE *state);
int reject_invalid_hostaddr(INGRESSD_STATE *state, const char *addr, const char *reply_name,
                            const char *reply_class);
int reject_invalid_hostname(INGRESSD_STATE *state, const char *name, const char *reply_name,
                            const char *reply_class);
int reject_non_fqdn_hostname(INGRESSD_STATE *state, const char *name, const char *reply_name,
                             const char *reply_class);
int reject_unknown_hostname(INGRESSD_STATE *state, const char *name, const char *reply_name,
                            const char *reply_class);
int reject_non_fqdn_address(INGRESSD_STATE *state, const char *addr, const char *reply_name,
                            const char *reply_class);
int reject_unknown_address(INGRESSD_STATE *state, const char *addr, const char *reply_name,
                           const char *reply_class);
int permit_mx_backup(INGRESSD_STATE *state, const char *recipient, const char *reply_name,
                     const char *reply_class);

// ingressd_rcptmap.cpp: the recipient tables and address verification.
void ingressd_rcptmap_init(void);
int check_recipient_rcpt_maps(INGRESSD_STATE *state, const char *recipient);
int check_sender_rcpt_maps(INGRESSD_STATE *state, const char *sender);
int reject_unverified_address(INGRESSD_STATE *state, const char *addr, const char *reply_name,
                              const char *reply_class);
// The sender is owned by the logged-in user (ingressd_sender_login_maps),
// or no user owns it while the client is not logged in.
int reject_auth_sender_login_mismatch(INGRESSD_STATE *state, const char *sender);
int reject_unauth_sender_login_mismatch(INGRESSD_STATE *state, const char *sender);

// ingressd_check.cpp: is the recipient a destination that this host
// accepts mail for (OK), or not (dunno)? A resolve failure leaves the stage.
int permit_auth_destination(INGRESSD_STATE *state, const char *recipient);

// ingressd_rbl.cpp: DNS block and allow lists. rbl_domain is the list
// domain as written, optionally with "=" and an answer address pattern.
void ingressd_rbl_init(void);
int reject_rbl_addr(INGRESSD_STATE *state, const char *rbl_domain, const char *addr,
                    const char *reply_class);
int reject_rbl_domain(INGRESSD_STATE *state, const char *rbl_domain, const char *what,
                      const char *reply_class);
int permit_dnswl_addr(INGRESSD_STATE *state, const char *dnswl_domain, const char *addr,
                      const char *reply_class);
int permit_dnswl_domain(INGRESSD_STATE *state, const char *dnswl_domain, const char *what,
                        const char *reply_class);
int reject_maps_rbl(INGRESSD_STATE *state);

// ingressd_policy.cpp: delegation to policy servers. Registering creates
// the server's client once per name; checking asks it for the stage's
// action (an access-table action).
void policy_client_register(const char *name);
int check_policy_service(INGRESSD_STATE *state, const char *server, const char *reply_name,
                         const char *reply_class, const char *def_acl);

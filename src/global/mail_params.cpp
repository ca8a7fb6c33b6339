// mail_params.cpp - reading the global parameters and checking that they
// fit together before a program does anything else.
#include "mail_params.h"

#include "connect.h"
#include "dict.h"
#include "dict_module.h"
#include "get_hostname.h"
#include "inet_proto.h"
#include "mail_conf.h"
#include "mail_dirs.h"
#include "mail_params_private.h"
#include "msg.h"
#include "msg_syslog.h"
#include "mymalloc.h"
#include "mynetworks.h"
#include "own_inet_addr.h"
#include "safe.h"
#include "stringops.h"
#include "valid_hostname.h"
#include "verp_sender.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

// These five ids are not parameters themselves. check_accounts() derives them from the names in
// default_privs, mail_owner and setgid_group, so they mean nothing until it has run.
uid_t var_default_uid;
gid_t var_default_gid;
uid_t var_owner_uid;
gid_t var_owner_gid;
gid_t var_sgid_gid;
// The process id and start time are taken near the end of mail_params_init(), after the account
// checks have passed.
int var_pid;
time_t var_starttime;
char *var_procname;
int var_proc_limit;

// String parameters are null until mail_params_init() reads the table whose record has the
// variable as its target. The first five come from first_str_table, because later steps need them
// early.
char *var_syslog_facility;
char *var_inet_protocols;
char *var_multi_conf_dirs;
char *var_multi_group;
char *var_multi_name;
// This name and the domain below have functions as defaults instead of fixed text, and the
// domain's default is cut out of the host name.
char *var_myhostname;
char *var_mydomain;
char *var_mail_name;
char *var_syslog_name;
char *var_mail_owner;
char *var_sgid_group;
char *var_mydest;
char *var_myorigin;
char *var_relayhost;
char *var_daemon_dir;
char *var_data_dir;
char *var_command_dir;
char *var_queue_dir;
char *var_pid_dir;
char *var_inet_interfaces;
char *var_proxy_interfaces;
char *var_double_bounce_sender;
char *var_default_privs;
char *var_alias_db_map;
char *var_mail_release;
char *var_mail_version;
char *var_db_type;
char *var_hash_queue_names;
char *var_rcpt_delim;
char *var_relay_domains;
char *var_fflush_domains;
char *var_export_environ;
char *var_import_environ;
char *var_mynetworks_style;
char *var_debug_peer_list;
char *var_verp_delims;
char *var_verp_filter;
char *var_par_dom_match;
char *var_config_dirs;
char *var_bounce_service;
char *var_cleanup_service;
char *var_defer_service;
char *var_pickup_service;
char *var_queue_service;
char *var_rewrite_service;
char *var_queuelist_service;
char *var_error_service;
char *var_flush_service;
char *var_verify_service;
char *var_trace_service;
char *var_tablegate_service;
char *var_tablewrite_service;
char *var_int_filt_classes;
char *var_multi_wrapper;
// Filled by the last table read, since its default is worked out by a function that needs other
// settings to be in place.
char *var_mynetworks;
// Plain numbers, yes/no settings and time limits are all held as int; the kind of table that fills
// a variable decides how its text is parsed.
int var_use_limit;
int var_dont_remove;
int var_line_limit;
int var_hash_queue_depth;
int var_fork_tries;
int var_flock_tries;
int var_debug_peer_level;
int var_fault_inj_code;
int var_db_create_buf;
int var_db_read_buf;
int var_header_limit;
int var_token_limit;
int var_mime_maxdepth;
int var_mime_bound_len;
int var_delay_max_res;
// Copied to inet_windowsize during initialization; a later change here does not reach that copy.
int var_inet_windowsize;
// Comes from first_bool_table, ahead of the other yes/no settings, because it decides whether
// dict_allow_surrogate is cleared.
int var_daemon_open_fatal;
int var_disable_dns;
int var_soft_bounce;
int var_ownreq_special;
int var_strict_8bitmime;
int var_strict_7bit_hdrs;
int var_strict_8bit_body;
int var_strict_encoding;
int var_disable_mime_input;
int var_disable_mime_oconv;
int var_verify_neg_cache;
int var_oldlog_compat;
int var_helpful_warnings;
int var_cyrus_sasl_authzid;
char *var_cyrus_conf_path;
int var_multi_enable;
int var_long_queue_ids;
int var_event_drain;
int var_idle_limit;
int var_ipc_timeout;
int var_ipc_idle_limit;
int var_ipc_ttl_limit;
int var_trigger_timeout;
int var_fork_delay;
int var_flock_delay;
int var_flock_stale;
int var_daemon_timeout;
int var_in_flow_delay;
// The one parameter here that is read as a long, so where long is wider than int the limit can go
// past the int range.
long var_message_limit;

// The system host name, completed with a domain when it has none;
// computed once per process.
const char *check_myhostname(void) {
    // Null until the first call. Later calls return the same string, so changing mydomain
    // afterwards has no effect on the name.
    static char *name;

    if (name != nullptr)
        return name;
    const char *host = get_hostname();
    // One dot anywhere is enough for the name to count as complete; it is then copied unchanged.
    if (strchr(host, '.') != nullptr) {
        name = mystrdup(host);
    } else {
        // The domain is looked up directly because var_mydomain is not set yet: the host name's
        // record is read first. check_mydomainname() cannot help either, as it needs the host name
        // that is being built here.
        const char *domain = mail_conf_lookup_eval(VAR_MYDOMAIN);
        // Host "box" with mydomain "example.net" gives "box.example.net"; without a mydomain
        // setting the fallback domain is joined on instead. The null pointer is cast because it
        // ends a variable argument list.
        name = concatenate(host, ".", domain ? domain : DEF_FALLBACK_DOMAIN, (char *)nullptr);
    }
    return name;
}

namespace {

// Used only to name the file in error messages.
const char *const main_cf = "main.cf";

// The text after the host name's first dot, when that text has a dot of
// its own: a name of two labels ("example.com") is a domain, not a host
// in one.
const char *check_mydomainname(void) {
    // Relies on var_myhostname being set, which holds because its record stands before the
    // domain's in function_str_table. Swapping the two records would pass a null pointer to
    // strchr().
    const char *dot = strchr(var_myhostname, '.');

    // "mx.example.com" leaves "example.com", which has a dot and is returned. "mail.example"
    // leaves "example", which has none, so the fallback is used, as it is for a name without any
    // dot. The result may point into var_myhostname, not to a copy.
    return dot && strchr(dot + 1, '.') ? dot + 1 : DEF_FALLBACK_DOMAIN;
}

// clang-format off
const CONFIG_STR_TABLE first_str_table[] = {
    {.name = VAR_SYSLOG_FACILITY, .defval = DEF_SYSLOG_FACILITY, .target = &var_syslog_facility, .min = 1, .max = 0},
    {.name = VAR_INET_PROTOCOLS, .defval = DEF_INET_PROTOCOLS, .target = &var_inet_protocols, .min = 0, .max = 0},
    {.name = VAR_MULTI_CONF_DIRS, .defval = DEF_MULTI_CONF_DIRS, .target = &var_multi_conf_dirs, .min = 0, .max = 0},
    {.name = VAR_MULTI_GROUP, .defval = DEF_MULTI_GROUP, .target = &var_multi_group, .min = 0, .max = 0},
    {.name = VAR_MULTI_NAME, .defval = DEF_MULTI_NAME, .target = &var_multi_name, .min = 0, .max = 0},
    {},
};
// clang-format on

// clang-format off
const CONFIG_BOOL_TABLE first_bool_table[] = {
    {.name = VAR_DAEMON_OPEN_FATAL, .defval = DEF_DAEMON_OPEN_FATAL, .target = &var_daemon_open_fatal},
    {},
};
// clang-format on

// clang-format off
const CONFIG_STR_FN_TABLE function_str_table[] = {
    {.name = VAR_MYHOSTNAME, .defval = check_myhostname, .target = &var_myhostname, .min = 1, .max = 0},
    {.name = VAR_MYDOMAIN, .defval = check_mydomainname, .target = &var_mydomain, .min = 1, .max = 0},
    {},
};
// clang-format on

// clang-format off
const CONFIG_STR_TABLE other_str_table[] = {
    {.name = VAR_MAIL_NAME, .defval = DEF_MAIL_NAME, .target = &var_mail_name, .min = 1, .max = 0},
    {.name = VAR_SYSLOG_NAME, .defval = DEF_SYSLOG_NAME, .target = &var_syslog_name, .min = 1, .max = 0},
    {.name = VAR_MAIL_OWNER, .defval = DEF_MAIL_OWNER, .target = &var_mail_owner, .min = 1, .max = 0},
    {.name = VAR_SGID_GROUP, .defval = DEF_SGID_GROUP, .target = &var_sgid_group, .min = 1, .max = 0},
    {.name = VAR_MYDEST, .defval = DEF_MYDEST, .target = &var_mydest, .min = 0, .max = 0},
    {.name = VAR_MYORIGIN, .defval = DEF_MYORIGIN, .target = &var_myorigin, .min = 1, .max = 0},
    {.name = VAR_RELAYHOST, .defval = DEF_RELAYHOST, .target = &var_relayhost, .min = 0, .max = 0},
    {.name = VAR_DAEMON_DIR, .defval = DEF_DAEMON_DIR, .target = &var_daemon_dir, .min = 1, .max = 0},
    {.name = VAR_DATA_DIR, .defval = DEF_DATA_DIR, .target = &var_data_dir, .min = 1, .max = 0},
    {.name = VAR_COMMAND_DIR, .defval = DEF_COMMAND_DIR, .target = &var_command_dir, .min = 1, .max = 0},
    {.name = VAR_QUEUE_DIR, .defval = DEF_QUEUE_DIR, .target = &var_queue_dir, .min = 1, .max = 0},
    {.name = VAR_PID_DIR, .defval = DEF_PID_DIR, .target = &var_pid_dir, .min = 1, .max = 0},
    {.name = VAR_INET_INTERFACES, .defval = DEF_INET_INTERFACES, .target = &var_inet_interfaces, .min = 0, .max = 0},
    {.name = VAR_PROXY_INTERFACES, .defval = DEF_PROXY_INTERFACES, .target = &var_proxy_interfaces, .min = 0, .max = 0},
    {.name = VAR_DOUBLE_BOUNCE, .defval = DEF_DOUBLE_BOUNCE, .target = &var_double_bounce_sender, .min = 1, .max = 0},
    {.name = VAR_DEFAULT_PRIVS, .defval = DEF_DEFAULT_PRIVS, .target = &var_default_privs, .min = 1, .max = 0},
    {.name = VAR_ALIAS_DB_MAP, .defval = DEF_ALIAS_DB_MAP, .target = &var_alias_db_map, .min = 0, .max = 0},
    {.name = VAR_MAIL_RELEASE, .defval = DEF_MAIL_RELEASE, .target = &var_mail_release, .min = 1, .max = 0},
    {.name = VAR_MAIL_VERSION, .defval = DEF_MAIL_VERSION, .target = &var_mail_version, .min = 1, .max = 0},
    {.name = VAR_DB_TYPE, .defval = DEF_DB_TYPE, .target = &var_db_type, .min = 1, .max = 0},
    {.name = VAR_HASH_QUEUE_NAMES, .defval = DEF_HASH_QUEUE_NAMES, .target = &var_hash_queue_names, .min = 1, .max = 0},
    {.name = VAR_RCPT_DELIM, .defval = DEF_RCPT_DELIM, .target = &var_rcpt_delim, .min = 0, .max = 1},
    {.name = VAR_RELAY_DOMAINS, .defval = DEF_RELAY_DOMAINS, .target = &var_relay_domains, .min = 0, .max = 0},
    {.name = VAR_FFLUSH_DOMAINS, .defval = DEF_FFLUSH_DOMAINS, .target = &var_fflush_domains, .min = 0, .max = 0},
    {.name = VAR_EXPORT_ENVIRON, .defval = DEF_EXPORT_ENVIRON, .target = &var_export_environ, .min = 0, .max = 0},
    {.name = VAR_IMPORT_ENVIRON, .defval = DEF_IMPORT_ENVIRON, .target = &var_import_environ, .min = 0, .max = 0},
    {.name = VAR_MYNETWORKS_STYLE, .defval = DEF_MYNETWORKS_STYLE, .target = &var_mynetworks_style, .min = 1, .max = 0},
    {.name = VAR_DEBUG_PEER_LIST, .defval = DEF_DEBUG_PEER_LIST, .target = &var_debug_peer_list, .min = 0, .max = 0},
    {.name = VAR_VERP_DELIMS, .defval = DEF_VERP_DELIMS, .target = &var_verp_delims, .min = 2, .max = 2},
    {.name = VAR_VERP_FILTER, .defval = DEF_VERP_FILTER, .target = &var_verp_filter, .min = 1, .max = 0},
    {.name = VAR_PAR_DOM_MATCH, .defval = DEF_PAR_DOM_MATCH, .target = &var_par_dom_match, .min = 0, .max = 0},
    {.name = VAR_CONFIG_DIRS, .defval = DEF_CONFIG_DIRS, .target = &var_config_dirs, .min = 0, .max = 0},
    {.name = VAR_BOUNCE_SERVICE, .defval = DEF_BOUNCE_SERVICE, .target = &var_bounce_service, .min = 1, .max = 0},
    {.name = VAR_CLEANUP_SERVICE, .defval = DEF_CLEANUP_SERVICE, .target = &var_cleanup_service, .min = 1, .max = 0},
    {.name = VAR_DEFER_SERVICE, .defval = DEF_DEFER_SERVICE, .target = &var_defer_service, .min = 1, .max = 0},
    {.name = VAR_PICKUP_SERVICE, .defval = DEF_PICKUP_SERVICE, .target = &var_pickup_service, .min = 1, .max = 0},
    {.name = VAR_QUEUE_SERVICE, .defval = DEF_QUEUE_SERVICE, .target = &var_queue_service, .min = 1, .max = 0},
    {.name = VAR_REWRITE_SERVICE, .defval = DEF_REWRITE_SERVICE, .target = &var_rewrite_service, .min = 1, .max = 0},
    {.name = VAR_QUEUELIST_SERVICE, .defval = DEF_QUEUELIST_SERVICE, .target = &var_queuelist_service, .min = 1, .max = 0},
    {.name = VAR_ERROR_SERVICE, .defval = DEF_ERROR_SERVICE, .target = &var_error_service, .min = 1, .max = 0},
    {.name = VAR_FLUSH_SERVICE, .defval = DEF_FLUSH_SERVICE, .target = &var_flush_service, .min = 1, .max = 0},
    {.name = VAR_VERIFY_SERVICE, .defval = DEF_VERIFY_SERVICE, .target = &var_verify_service, .min = 1, .max = 0},
    {.name = VAR_TRACE_SERVICE, .defval = DEF_TRACE_SERVICE, .target = &var_trace_service, .min = 1, .max = 0},
    {.name = VAR_TABLEGATE_SERVICE, .defval = DEF_TABLEGATE_SERVICE, .target = &var_tablegate_service, .min = 1, .max = 0},
    {.name = VAR_TABLEWRITE_SERVICE, .defval = DEF_TABLEWRITE_SERVICE, .target = &var_tablewrite_service, .min = 1, .max = 0},
    {.name = VAR_INT_FILT_CLASSES, .defval = DEF_INT_FILT_CLASSES, .target = &var_int_filt_classes, .min = 0, .max = 0},
    {.name = VAR_MULTI_WRAPPER, .defval = DEF_MULTI_WRAPPER, .target = &var_multi_wrapper, .min = 0, .max = 0},
    {.name = VAR_CYRUS_CONF_PATH, .defval = DEF_CYRUS_CONF_PATH, .target = &var_cyrus_conf_path, .min = 0, .max = 0},
    {},
};
// clang-format on

// clang-format off
const CONFIG_INT_TABLE other_int_table[] = {
    {.name = VAR_USE_LIMIT, .defval = DEF_USE_LIMIT, .target = &var_use_limit, .min = 1, .max = 0},
    {.name = VAR_DONT_REMOVE, .defval = DEF_DONT_REMOVE, .target = &var_dont_remove, .min = 0, .max = 0},
    {.name = VAR_LINE_LIMIT, .defval = DEF_LINE_LIMIT, .target = &var_line_limit, .min = 512, .max = 0},
    {.name = VAR_HASH_QUEUE_DEPTH, .defval = DEF_HASH_QUEUE_DEPTH, .target = &var_hash_queue_depth, .min = 1, .max = 0},
    {.name = VAR_FORK_TRIES, .defval = DEF_FORK_TRIES, .target = &var_fork_tries, .min = 1, .max = 0},
    {.name = VAR_FLOCK_TRIES, .defval = DEF_FLOCK_TRIES, .target = &var_flock_tries, .min = 1, .max = 0},
    {.name = VAR_DEBUG_PEER_LEVEL, .defval = DEF_DEBUG_PEER_LEVEL, .target = &var_debug_peer_level, .min = 1, .max = 0},
    {.name = VAR_FAULT_INJ_CODE, .defval = DEF_FAULT_INJ_CODE, .target = &var_fault_inj_code, .min = 0, .max = 0},
    {.name = VAR_DB_CREATE_BUF, .defval = DEF_DB_CREATE_BUF, .target = &var_db_create_buf, .min = 1, .max = 0},
    {.name = VAR_DB_READ_BUF, .defval = DEF_DB_READ_BUF, .target = &var_db_read_buf, .min = 1, .max = 0},
    {.name = VAR_HEADER_LIMIT, .defval = DEF_HEADER_LIMIT, .target = &var_header_limit, .min = 1, .max = 0},
    {.name = VAR_TOKEN_LIMIT, .defval = DEF_TOKEN_LIMIT, .target = &var_token_limit, .min = 1, .max = 0},
    {.name = VAR_MIME_MAXDEPTH, .defval = DEF_MIME_MAXDEPTH, .target = &var_mime_maxdepth, .min = 1, .max = 0},
    {.name = VAR_MIME_BOUND_LEN, .defval = DEF_MIME_BOUND_LEN, .target = &var_mime_bound_len, .min = 1, .max = 0},
    {.name = VAR_DELAY_MAX_RES, .defval = DEF_DELAY_MAX_RES, .target = &var_delay_max_res, .min = 0, .max = 6},
    {.name = VAR_INET_WINDOW, .defval = DEF_INET_WINDOW, .target = &var_inet_windowsize, .min = 0, .max = 0},
    {},
};
// clang-format on

// clang-format off
const CONFIG_LONG_TABLE long_table[] = {
    {.name = VAR_MESSAGE_LIMIT, .defval = DEF_MESSAGE_LIMIT, .target = &var_message_limit, .min = 0, .max = 0},
    {},
};
// clang-format on

// clang-format off
const CONFIG_BOOL_TABLE bool_table[] = {
    {.name = VAR_DISABLE_DNS, .defval = DEF_DISABLE_DNS, .target = &var_disable_dns},
    {.name = VAR_SOFT_BOUNCE, .defval = DEF_SOFT_BOUNCE, .target = &var_soft_bounce},
    {.name = VAR_OWNREQ_SPECIAL, .defval = DEF_OWNREQ_SPECIAL, .target = &var_ownreq_special},
    {.name = VAR_STRICT_8BITMIME, .defval = DEF_STRICT_8BITMIME, .target = &var_strict_8bitmime},
    {.name = VAR_STRICT_7BIT_HDRS, .defval = DEF_STRICT_7BIT_HDRS, .target = &var_strict_7bit_hdrs},
    {.name = VAR_STRICT_8BIT_BODY, .defval = DEF_STRICT_8BIT_BODY, .target = &var_strict_8bit_body},
    {.name = VAR_STRICT_ENCODING, .defval = DEF_STRICT_ENCODING, .target = &var_strict_encoding},
    {.name = VAR_DISABLE_MIME_INPUT, .defval = DEF_DISABLE_MIME_INPUT, .target = &var_disable_mime_input},
    {.name = VAR_DISABLE_MIME_OCONV, .defval = DEF_DISABLE_MIME_OCONV, .target = &var_disable_mime_oconv},
    {.name = VAR_VERIFY_NEG_CACHE, .defval = DEF_VERIFY_NEG_CACHE, .target = &var_verify_neg_cache},
    {.name = VAR_OLDLOG_COMPAT, .defval = DEF_OLDLOG_COMPAT, .target = &var_oldlog_compat},
    {.name = VAR_HELPFUL_WARNINGS, .defval = DEF_HELPFUL_WARNINGS, .target = &var_helpful_warnings},
    {.name = VAR_CYRUS_SASL_AUTHZID, .defval = DEF_CYRUS_SASL_AUTHZID, .target = &var_cyrus_sasl_authzid},
    {.name = VAR_MULTI_ENABLE, .defval = DEF_MULTI_ENABLE, .target = &var_multi_enable},
    {.name = VAR_LONG_QUEUE_IDS, .defval = DEF_LONG_QUEUE_IDS, .target = &var_long_queue_ids},
    {},
};
// clang-format on

// clang-format off
const CONFIG_TIME_TABLE time_table[] = {
    {.name = VAR_EVENT_DRAIN, .defval = DEF_EVENT_DRAIN, .target = &var_event_drain, .min = 1, .max = 0},
    {.name = VAR_IDLE_LIMIT, .defval = DEF_IDLE_LIMIT, .target = &var_idle_limit, .min = 1, .max = 0},
    {.name = VAR_IPC_TIMEOUT, .defval = DEF_IPC_TIMEOUT, .target = &var_ipc_timeout, .min = 1, .max = 0},
    {.name = VAR_IPC_IDLE, .defval = DEF_IPC_IDLE, .target = &var_ipc_idle_limit, .min = 1, .max = 0},
    {.name = VAR_IPC_TTL, .defval = DEF_IPC_TTL, .target = &var_ipc_ttl_limit, .min = 1, .max = 0},
    {.name = VAR_TRIGGER_TIMEOUT, .defval = DEF_TRIGGER_TIMEOUT, .target = &var_trigger_timeout, .min = 1, .max = 0},
    {.name = VAR_FORK_DELAY, .defval = DEF_FORK_DELAY, .target = &var_fork_delay, .min = 1, .max = 0},
    {.name = VAR_FLOCK_DELAY, .defval = DEF_FLOCK_DELAY, .target = &var_flock_delay, .min = 1, .max = 0},
    {.name = VAR_FLOCK_STALE, .defval = DEF_FLOCK_STALE, .target = &var_flock_stale, .min = 1, .max = 0},
    {.name = VAR_DAEMON_TIMEOUT, .defval = DEF_DAEMON_TIMEOUT, .target = &var_daemon_timeout, .min = 1, .max = 0},
    {.name = VAR_IN_FLOW_DELAY, .defval = DEF_IN_FLOW_DELAY, .target = &var_in_flow_delay, .min = 0, .max = 10},
    {},
};
// clang-format on

// clang-format off
const CONFIG_STR_FN_TABLE function_str_table_2[] = {
    {.name = VAR_MYNETWORKS, .defval = mynetworks, .target = &var_mynetworks, .min = 0, .max = 0},
    {},
};

// clang-format on

const CONFIG_STR_TABLE *const str_tables[] = {first_str_table, other_str_table};
// The lists hold bare pointers without lengths, since a table's empty last record marks its end.
// The two function tables stay separate because they are read at different stages.
const CONFIG_STR_FN_TABLE *const str_fn_tables[] = {function_str_table, function_str_table_2};
const CONFIG_INT_TABLE *const int_tables[] = {other_int_table};
const CONFIG_LONG_TABLE *const long_tables[] = {long_table};
// Two tables for the same reason: the first must be read and acted on before the settings in the
// second are needed.
const CONFIG_BOOL_TABLE *const bool_tables[] = {first_bool_table, bool_table};
const CONFIG_TIME_TABLE *const time_tables[] = {time_table};

// Never returns, so callers can use a lookup result after their null test without an else branch.
// A typical message ends in "parameter myhostname: bad parameter value: bad..name".
[[noreturn]] void bad_param(const char *name, const char *what, const char *value) {
    msg_fatal("file %s/%s: parameter %s: %s: %s", var_config_dir, main_cf, name, what, value);
}

// Applied to both the host name and the domain, whether they were configured or computed. A name
// such as "bad..name", with an empty label, ends the program here.
void check_hostname_param(const char *name, const char *value) {
    if (!valid_hostname(value, DO_GRIPE))
        bad_param(name, "bad parameter value", value);
}

// An unprivileged account that must exist; returns its entry.
const struct passwd *check_user_param(const char *name, const char *user) {
    // The entry lives in storage that belongs to the C library and is overwritten by the next
    // passwd lookup, so a caller must copy what it needs before looking up another account.
    const struct passwd *pwd = getpwnam(user);

    // getpwnam() also returns null when the lookup itself fails, so such an error is reported as
    // an unknown user too.
    if (pwd == nullptr)
        bad_param(name, "unknown user name value", user);
    // User id 0 is root whatever the account is called, so the number is tested and not the name.
    if (pwd->pw_uid == 0)
        msg_fatal("file %s/%s: parameter %s: user %s has privileged user ID", var_config_dir,
                  main_cf, name, user);
    // An ordinary user whose primary group is 0 would still carry root's group rights, so that is
    // refused separately.
    if (pwd->pw_gid == 0)
        msg_fatal("file %s/%s: parameter %s: user %s has privileged group ID", var_config_dir,
                  main_cf, name, user);
    // On return the account exists and both of its ids are nonzero.
    return pwd;
}

// Turns three configured names into numeric ids and ends the program if one is unknown or
// privileged. It needs other_str_table to have been read, and check_overlap() needs the ids that
// it stores.
void check_accounts(void) {
    const struct passwd *pwd = check_user_param(VAR_DEFAULT_PRIVS, var_default_privs);
    // Both ids are copied out now because the next lookup reuses the entry.
    var_default_uid = pwd->pw_uid;
    var_default_gid = pwd->pw_gid;

    pwd = check_user_param(VAR_MAIL_OWNER, var_mail_owner);
    // Stored before the reverse lookup below, which replaces the entry that pwd points to.
    var_owner_uid = pwd->pw_uid;
    var_owner_gid = pwd->pw_gid;
    // The owner's user id must map back to the owner: files that it
    // creates would otherwise show up as another account's.
    if ((pwd = getpwuid(var_owner_uid)) != nullptr && strcmp(pwd->pw_name, var_mail_owner) != 0)
        msg_fatal("file %s/%s: parameter %s: user %s has same user ID as %s", var_config_dir,
                  main_cf, VAR_MAIL_OWNER, var_mail_owner, pwd->pw_name);

    // Unlike the two users, the group is looked up directly here, with the same kind of checks: it
    // must exist, be unprivileged and map back to its own name.
    const struct group *grp = getgrnam(var_sgid_group);
    if (grp == nullptr)
        bad_param(VAR_SGID_GROUP, "unknown group name", var_sgid_group);
    // The id is stored first and then compared with 0 in the same expression; check_overlap() uses
    // the stored value later.
    if ((var_sgid_gid = grp->gr_gid) == 0)
        msg_fatal("file %s/%s: parameter %s: group %s has privileged group ID", var_config_dir,
                  main_cf, VAR_SGID_GROUP, var_sgid_group);
    // Two group names can share one id, and getgrgid() then returns just one of them. If it is not
    // the configured name the program ends. A null result is let through, because it shows no
    // conflicting name.
    if ((grp = getgrgid(var_sgid_gid)) != nullptr && strcmp(grp->gr_name, var_sgid_group) != 0)
        msg_fatal("file %s/%s: parameter %s: group %s has same group ID as %s", var_config_dir,
                  main_cf, VAR_SGID_GROUP, var_sgid_group, grp->gr_name);
}

// Keeps the default account, the mail owner and the set-gid group apart, so that rights given to
// one do not spill over to another. It compares the ids stored by check_accounts() and must run
// after it.
void check_overlap(void) {
    // Equal names would also fail the user id test below; testing them first gives the
    // administrator a message that names the actual mistake.
    if (strcmp(var_default_privs, var_mail_owner) == 0)
        msg_fatal("file %s/%s: parameters %s and %s specify the same user %s", var_config_dir,
                  main_cf, VAR_DEFAULT_PRIVS, VAR_MAIL_OWNER, var_default_privs);
    // Different names can still share an id. The reverse lookup in check_accounts() does not
    // notice this when getpwuid() happens to return the owner's name, so the numbers are compared
    // here.
    if (var_default_uid == var_owner_uid)
        msg_fatal("file %s/%s: parameters %s and %s: users %s and %s have the same user ID: %ld",
                  var_config_dir, main_cf, VAR_DEFAULT_PRIVS, VAR_MAIL_OWNER, var_default_privs,
                  var_mail_owner, static_cast<long>(var_owner_uid));
    // First of three group comparisons, which together cover each pair of the default, owner and
    // set-gid groups. The cast to long matches %ld whatever the width of gid_t.
    if (var_default_gid == var_owner_gid)
        msg_fatal("file %s/%s: parameters %s and %s: users %s and %s have the same group ID: %ld",
                  var_config_dir, main_cf, VAR_DEFAULT_PRIVS, VAR_MAIL_OWNER, var_default_privs,
                  var_mail_owner, static_cast<long>(var_owner_gid));
    // Otherwise a process running as the default account would already have the set-gid group's
    // access.
    if (var_default_gid == var_sgid_gid)
        msg_fatal("file %s/%s: parameters %s and %s: user %s and group %s have the same group "
                  "ID: %ld",
                  var_config_dir, main_cf, VAR_DEFAULT_PRIVS, VAR_SGID_GROUP, var_default_privs,
                  var_sgid_group, static_cast<long>(var_sgid_gid));
    // The mail owner's primary group must not double as the set-gid group either, so the three
    // group ids end up pairwise different.
    if (var_owner_gid == var_sgid_gid)
        msg_fatal("file %s/%s: parameters %s and %s: user %s and group %s have the same group "
                  "ID: %ld",
                  var_config_dir, main_cf, VAR_MAIL_OWNER, VAR_SGID_GROUP, var_mail_owner,
                  var_sgid_group, static_cast<long>(var_sgid_gid));
}

// Programs started later log under the same tag.
void export_logtag(void) {
    // The tag that this process may have inherited from the program that started it.
    const char *tag = safe_getenv(CONF_ENV_LOGTAG);

    // The environment is changed only when the tag is absent or different. The last setenv()
    // argument makes it replace an old value, so an inherited "stale" becomes the configured
    // syslog name.
    if (tag == nullptr || strcmp(tag, var_syslog_name) != 0)
        if (setenv(CONF_ENV_LOGTAG, var_syslog_name, 1) < 0)
            msg_fatal("setenv %s %s: %m", CONF_ENV_LOGTAG, var_syslog_name);
}

// Guards parameters that name one destination but are read as free text, where a list would
// otherwise pass unnoticed.
void check_single_value(const char *name, const char *value) {
    // One comma or white space character is enough, even at the end: "a.example b.example" stops
    // at the space. An empty value passes, which relayhost needs because its table allows length
    // 0.
    if (strpbrk(value, ", \t\r\n") != nullptr)
        msg_fatal("%s parameter setting must not contain multiple values: %s", name, value);
}

} // namespace

// Hands the tables out for inspection without reading a parameter. The object is built on the
// first call, and its spans take their lengths from the static arrays above, which live as long as
// the program, so the reference stays valid.
const mail_params_tables &mail_params_table_list() {
    static const mail_params_tables tables = {.str = str_tables,
                                              .str_fn = str_fn_tables,
                                              .int_tables = int_tables,
                                              .long_tables = long_tables,
                                              .bool_tables = bool_tables,
                                              .time_tables = time_tables};
    return tables;
}

// Loads the global parameters in stages, where a stage may use what earlier ones stored. There is
// no status to test: a bad setting ends the process, so a caller that gets control back has a
// consistent set.
void mail_params_init(void) {
    // Read first because the log facility and the protocol list are both used before the bulk of
    // the parameters is read.
    get_mail_conf_str_table(first_str_table);
    // The facility is dealt with ahead of the other checks, since those may have something to log.
    // A false result means that the name was not recognized.
    if (!msg_syslog_facility(var_syslog_facility))
        bad_param(VAR_SYSLOG_FACILITY, "unrecognized value", var_syslog_facility);

    // This table is read by itself so that the choice below is made before the remaining
    // parameters are handled.
    get_mail_conf_bool_table(first_bool_table);
    // When the setting is off, dict_allow_surrogate keeps the value that it already had.
    if (var_daemon_open_fatal)
        dict_allow_surrogate = 0;

    // The protocols are settled before the later steps that work with network addresses, the
    // mynetworks default and own_inet_addr_list().
    inet_proto_init(VAR_INET_PROTOCOLS, var_inet_protocols);

    // The records are handled in table order, so the host name is stored by the time the domain's
    // default function reads it.
    get_mail_conf_str_fn_table(function_str_table);
    // Both names are checked before other_str_table is read, because defaults there build on them:
    // myorigin becomes the host name and mydestination contains both.
    check_hostname_param(VAR_MYHOSTNAME, var_myhostname);
    check_hostname_param(VAR_MYDOMAIN, var_mydomain);

    // For strings, min and max bound the length, and a max of 0 means no upper bound. The verp
    // delimiters have 2 for both and so must be exactly two characters.
    get_mail_conf_str_table(other_str_table);
    // Has to follow the string table, which sets var_daemon_dir; before that the pointer would be
    // null.
    dict_module_dir = var_daemon_dir;
    // For numbers the bounds apply to the value. line_length_limit has min 512 and max 0, so 511
    // is fatal and 2048 is accepted; delay_logging_resolution_limit has max 6, so 7 is fatal.
    get_mail_conf_int_table(other_int_table);
    get_mail_conf_long_table(long_table);
    get_mail_conf_bool_table(bool_table);
    // Bounds on times are in seconds, whatever unit the setting was written in. in_flow_delay may
    // be 0 to 10, so 11 is fatal.
    get_mail_conf_time_table(time_table);

    // These two calls keep this order, since the second compares the ids that the first looks up.
    check_accounts();
    check_overlap();

    // Passes the size on to the connection code; it must come after the integer table has been
    // read.
    inet_windowsize = var_inet_windowsize;

    // Computing the mynetworks default needs mynetworks_style and the interface settings, so this
    // table cannot be merged with the first function table. The address list is then requested
    // with its result dropped: an inet_interfaces address that this machine lacks is fatal here,
    // not at some later use.
    get_mail_conf_str_fn_table(function_str_table_2);
    (void)own_inet_addr_list();

    // The id is kept twice, as a variable for code and as a parameter for lookups by name, so the
    // variable is set first.
    var_pid = getpid();
    set_mail_conf_int(VAR_PID, var_pid);
    var_starttime = time(nullptr);

    // Needs the final syslog_name, and comes after the account checks, so a program that fails
    // those leaves its environment alone.
    export_logtag();

    // A host that relays to itself would get its own mail back. Case is ignored, as in host names
    // generally: "Mail.Example.COM" equals "mail.example.com". An empty relayhost cannot match,
    // because myhostname has at least one character.
    if (fix_strcasecmp(var_myhostname, var_relayhost) == 0)
        msg_fatal("%s and %s parameter settings must not be identical: %s", VAR_MYHOSTNAME,
                  VAR_RELAYHOST, var_myhostname);
    // mydestination may be a list, but these two each stand for a single name.
    check_single_value(VAR_MYORIGIN, var_myorigin);
    check_single_value(VAR_RELAYHOST, var_relayhost);

    // The result is null when the delimiters are good and a reason otherwise. The table has
    // already ensured that there are two characters. The message names both parameters because a
    // delimiter can be wrong only in relation to the filter: with the filter "+", the default
    // second delimiter is refused.
    if (const char *why = verp_delims_verify(var_verp_delims))
        msg_fatal("file %s/%s: parameters %s and %s: %s", var_config_dir, main_cf, VAR_VERP_DELIMS,
                  VAR_VERP_FILTER, why);
}

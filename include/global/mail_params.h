// mail_params.h - the global parameters that every program reads at
// start-up, their names and defaults, and the start-up that reads and
// checks them.
//
// Each parameter has its name VAR_X, its default DEF_X and a global
// variable var_... that mail_params_init() fills. The directory defaults
// DEF_CONFIG_DIR, DEF_DAEMON_DIR, DEF_DATA_DIR, DEF_COMMAND_DIR and
// DEF_QUEUE_DIR are build settings, in the generated header mail_dirs.h
// that only their users include.
#pragma once

#include "mail_version.h"

#include <sys/types.h>
#include <time.h>

// Environment variables read by every program.
#define CONF_ENV_PATH "MAIL_CONFIG"   // configuration directory
// Unlike MAIL_CONFIG, MAIL_DEBUG and MAIL_LOGTAG, this name is not in DEF_IMPORT_ENVIRON, so the
// default import_environment does not list it.
#define CONF_ENV_VERB "MAIL_VERBOSE"  // verbose logging
#define CONF_ENV_DEBUG "MAIL_DEBUG"   // debugging
#define CONF_ENV_LOGTAG "MAIL_LOGTAG" // logging tag

// Names of parameters that programs set themselves.
#define VAR_CONFIG_DIR "config_directory"
#define VAR_PROCNAME "process_name"
// The number is also kept in var_pid, so code that needs it as an int does not have to parse the
// parameter's text.
#define VAR_PID "process_id"
#define VAR_DEBUG_COMMAND "debugger_command"

// Build-time choices: the name of the loopback host in the mydestination
// default, and the domain for a host name without one.
#define DEF_LOOPBACK_NAME "localhost"
// Used when main.cf sets no mydomain: a system host name "mx1" then makes check_myhostname()
// return "mx1.localdomain", while "mx1.example.com" already has a dot and stays as it is.
#define DEF_FALLBACK_DOMAIN "localdomain"

// Special values of inet_interfaces.
#define INET_INTERFACES_ALL "all"
#define INET_INTERFACES_LOCAL "loopback-only"

// The words of mynetworks_style.
#define MYNETWORKS_STYLE_CLASS "class"
// The default style, through DEF_MYNETWORKS_STYLE below.
#define MYNETWORKS_STYLE_SUBNET "subnet"
#define MYNETWORKS_STYLE_HOST "host"

// Reads and checks every global parameter, in a fixed order; any
// inconsistency is fatal. Called by mail_conf_read() after main.cf is
// loaded, again by the master on reload (strings are then replaced), and
// by the service skeletons after their parameter overrides.
void mail_params_init(void);

// Set by mail_params_init() from the password and group databases.
extern uid_t var_default_uid; // default_privs
extern gid_t var_default_gid;
extern uid_t var_owner_uid; // mail_owner
extern gid_t var_owner_gid;
extern gid_t var_sgid_gid; // setgid_group

extern int var_pid;          // process id, also the parameter process_id
extern time_t var_starttime; // when the parameters were read
extern char *var_procname;   // program name, set by the program's start-up code

// ---- Strings ----

#define VAR_SYSLOG_FACILITY "syslog_facility"
#define DEF_SYSLOG_FACILITY "mail"
// A reload in the master runs mail_params_init() again and replaces the strings. Read the variable
// each time it is needed; a pointer saved from it earlier may no longer refer to the current
// value. The same holds for the other string variables below.
extern char *var_syslog_facility;

#define VAR_INET_PROTOCOLS "inet_protocols"
#define DEF_INET_PROTOCOLS "all"
extern char *var_inet_protocols;

#define VAR_MULTI_CONF_DIRS "multi_instance_directories"
#define DEF_MULTI_CONF_DIRS ""
extern char *var_multi_conf_dirs;

#define VAR_MULTI_GROUP "multi_instance_group"
#define DEF_MULTI_GROUP ""
extern char *var_multi_group;

#define VAR_MULTI_NAME "multi_instance_name"
#define DEF_MULTI_NAME ""
extern char *var_multi_name;

#define VAR_MYHOSTNAME "myhostname"
// The default of myhostname: the system host name, completed with "." and
// mydomain (main.cf's, expanded, else the fallback domain) when it has no
// dot; computed once per process.
const char *check_myhostname(void);
extern char *var_myhostname;

// No DEF_ macro stands here. The value also feeds other defaults: it completes a host name without
// a dot in check_myhostname(), and it is the domain of the "localhost." entry in DEF_MYDEST.
#define VAR_MYDOMAIN "mydomain"
extern char *var_mydomain;

#define VAR_MAIL_NAME "mail_name"
#define DEF_MAIL_NAME "Vantrel"
extern char *var_mail_name;

#define VAR_SYSLOG_NAME "syslog_name"
// Adjacent literals join into
// "${multi_instance_name:vantrel}${multi_instance_name?$multi_instance_name}". The ":" part
// supplies its text when the name is empty and the "?" part when it is not, so exactly one of them
// yields text: an empty name gives "vantrel", the name "out1" gives "out1".
#define DEF_SYSLOG_NAME "${" VAR_MULTI_NAME ":vantrel}${" VAR_MULTI_NAME "?$" VAR_MULTI_NAME "}"
extern char *var_syslog_name;

#define VAR_MAIL_OWNER "mail_owner"
// mail_params_init() looks this account up to fill var_owner_uid and var_owner_gid; code that
// needs the ids takes them from there instead of repeating the lookup.
#define DEF_MAIL_OWNER "vantrel"
extern char *var_mail_owner;

#define VAR_SGID_GROUP "setgid_group"
// A group name, not a number: var_sgid_gid holds the id that mail_params_init() finds for it in
// the group database.
#define DEF_SGID_GROUP "dropq"
extern char *var_sgid_group;

#define VAR_MYDEST "mydestination"
// Joins into "$myhostname, localhost.$mydomain, localhost". With myhostname "mx1.example.com" and
// mydomain "example.com" it expands to "mx1.example.com, localhost.example.com, localhost".
// relay_domains and fast_flush_domains build on this value by default, so a change here reaches
// them too.
#define DEF_MYDEST                                                                                 \
    "$" VAR_MYHOSTNAME ", " DEF_LOOPBACK_NAME ".$" VAR_MYDOMAIN ", " DEF_LOOPBACK_NAME
extern char *var_mydest;

#define VAR_MYORIGIN "myorigin"
#define DEF_MYORIGIN "$" VAR_MYHOSTNAME
extern char *var_myorigin;

#define VAR_RELAYHOST "relayhost"
#define DEF_RELAYHOST ""
extern char *var_relayhost;

#define VAR_DAEMON_DIR "daemon_directory"
extern char *var_daemon_dir;

#define VAR_DATA_DIR "data_directory"
extern char *var_data_dir;

#define VAR_COMMAND_DIR "command_directory"
extern char *var_command_dir;

#define VAR_QUEUE_DIR "queue_directory"
extern char *var_queue_dir;

#define VAR_PID_DIR "process_id_directory"
// A relative path, so it is found under the queue directory by programs that have that as their
// current directory.
#define DEF_PID_DIR "pid"
extern char *var_pid_dir;

#define VAR_INET_INTERFACES "inet_interfaces"
#define DEF_INET_INTERFACES INET_INTERFACES_ALL
extern char *var_inet_interfaces;

#define VAR_PROXY_INTERFACES "proxy_interfaces"
#define DEF_PROXY_INTERFACES ""
extern char *var_proxy_interfaces;

#define VAR_DOUBLE_BOUNCE "double_bounce_sender"
#define DEF_DOUBLE_BOUNCE "double-bounce"
extern char *var_double_bounce_sender;

// The process limit of a service without one of its own: the master's
// and the queue manager's, which keeps that many message-flow tokens.
#define VAR_PROC_LIMIT "default_process_limit"
// With the default, the queue manager keeps 100 tokens, which are 100 bytes in the message-flow
// pipe. That pipe is non-blocking and finite: with a limit above its capacity, mail_flow_put()
// returns -1 once the pipe is full, and the tokens written so far stay there.
#define DEF_PROC_LIMIT 100
extern int var_proc_limit;

#define VAR_DEFAULT_PRIVS "default_privs"
// An account name that must be resolved on the host: var_default_uid and var_default_gid receive
// its ids during mail_params_init().
#define DEF_DEFAULT_PRIVS "nobody"
extern char *var_default_privs;

#define VAR_ALIAS_DB_MAP "alias_database"
// A table in "type:name" form. The type is written out here and does not refer to
// default_database_type, so changing DEF_DB_TYPE leaves this default at "dbm".
#define DEF_ALIAS_DB_MAP "dbm:/etc/mail/aliases"
extern char *var_alias_db_map;

#define VAR_MAIL_RELEASE "mail_release_date"
// The date macro comes from mail_version.h, the project header included above; a new release is
// dated there, not here.
#define DEF_MAIL_RELEASE DEF_MAIL_RELEASE_DATE
extern char *var_mail_release;

#define VAR_MAIL_VERSION "mail_version"
extern char *var_mail_version;

#define VAR_DB_TYPE "default_database_type"
#define DEF_DB_TYPE "dbm"
extern char *var_db_type;

#define VAR_HASH_QUEUE_NAMES "hash_queue_names"
#define DEF_HASH_QUEUE_NAMES "deferred, defer"
extern char *var_hash_queue_names;

#define VAR_RCPT_DELIM "recipient_delimiter"
#define DEF_RCPT_DELIM ""
extern char *var_rcpt_delim;

#define VAR_RELAY_DOMAINS "relay_domains"
// First link of a chain of defaults: fast_flush_domains takes relay_domains, which takes
// mydestination. Setting mydestination alone changes all three, while setting relay_domains
// changes only itself and fast_flush_domains.
#define DEF_RELAY_DOMAINS "$" VAR_MYDEST
extern char *var_relay_domains;

#define VAR_FFLUSH_DOMAINS "fast_flush_domains"
#define DEF_FFLUSH_DOMAINS "$" VAR_RELAY_DOMAINS
extern char *var_fflush_domains;

#define VAR_EXPORT_ENVIRON "export_environment"
#define DEF_EXPORT_ENVIRON "TZ MAIL_CONFIG LANG"
extern char *var_export_environ;

#define VAR_IMPORT_ENVIRON "import_environment"
// Two forms are mixed in this list: a bare name such as TZ refers to the variable as the parent
// process set it, while LANG=C carries its own value.
#define DEF_IMPORT_ENVIRON "MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ XAUTHORITY DISPLAY LANG=C"
extern char *var_import_environ;

#define VAR_MYNETWORKS_STYLE "mynetworks_style"
#define DEF_MYNETWORKS_STYLE MYNETWORKS_STYLE_SUBNET
extern char *var_mynetworks_style;

#define VAR_DEBUG_PEER_LIST "debug_peer_list"
#define DEF_DEBUG_PEER_LIST ""
extern char *var_debug_peer_list;

#define VAR_VERP_DELIMS "default_verp_delimiters"
#define DEF_VERP_DELIMS "+="
extern char *var_verp_delims;

#define VAR_VERP_FILTER "verp_delimiter_filter"
// Contains both characters of DEF_VERP_DELIMS, "+" and "="; keep the two defaults consistent when
// either changes.
#define DEF_VERP_FILTER "-=+"
extern char *var_verp_filter;

#define VAR_PAR_DOM_MATCH "parent_domain_matches_subdomains"
// The last break falls inside a word: "batchind_authorized_" and "clients" join into
// batchind_authorized_clients, so no blank or comma may be added there. The entries are spelled
// out and do not use the VAR_ macros; renaming a parameter such as relay_domains means editing
// this text as well.
#define DEF_PAR_DOM_MATCH                                                                          \
    "debug_peer_list,fast_flush_domains,mynetworks,permit_mx_backup_networks,batchind_authorized_" \
    "clients,relay_domains,ingressd_access_maps"
extern char *var_par_dom_match;

#define VAR_CONFIG_DIRS "alternate_config_directories"
#define DEF_CONFIG_DIRS ""
extern char *var_config_dirs;

#define VAR_BOUNCE_SERVICE "bounce_service_name"
// Service names like this one become endpoint paths through mail_pathname(): class "private" and
// name "bounce" give "private/bounce". The configured name therefore has to match the endpoint on
// which the service really listens.
#define DEF_BOUNCE_SERVICE "bounce"
extern char *var_bounce_service;

#define VAR_CLEANUP_SERVICE "cleanup_service_name"
#define DEF_CLEANUP_SERVICE "cleanup"
extern char *var_cleanup_service;

#define VAR_DEFER_SERVICE "defer_service_name"
#define DEF_DEFER_SERVICE "defer"
extern char *var_defer_service;

#define VAR_PICKUP_SERVICE "pickup_service_name"
#define DEF_PICKUP_SERVICE "pickup"
extern char *var_pickup_service;

#define VAR_QUEUE_SERVICE "queue_service_name"
// The queue manager's default name differs from the wording of its parameter, so its endpoint ends
// in "/schedd", not "/queue".
#define DEF_QUEUE_SERVICE "schedd"
extern char *var_queue_service;

#define VAR_REWRITE_SERVICE "rewrite_service_name"
#define DEF_REWRITE_SERVICE "rewrite"
extern char *var_rewrite_service;

#define VAR_QUEUELIST_SERVICE "queuelist_service_name"
#define DEF_QUEUELIST_SERVICE "queuelist"
extern char *var_queuelist_service;

#define VAR_ERROR_SERVICE "error_service_name"
#define DEF_ERROR_SERVICE "error"
extern char *var_error_service;

#define VAR_FLUSH_SERVICE "flush_service_name"
#define DEF_FLUSH_SERVICE "flush"
extern char *var_flush_service;

#define VAR_VERIFY_SERVICE "address_verify_service_name"
#define DEF_VERIFY_SERVICE "verify"
extern char *var_verify_service;

#define VAR_TRACE_SERVICE "trace_service_name"
#define DEF_TRACE_SERVICE "trace"
extern char *var_trace_service;

#define VAR_TABLEGATE_SERVICE "tablegate_service_name"
#define DEF_TABLEGATE_SERVICE "tablegate"
extern char *var_tablegate_service;

#define VAR_TABLEWRITE_SERVICE "tablewrite_service_name"
#define DEF_TABLEWRITE_SERVICE "tablewrite"
extern char *var_tablewrite_service;

#define VAR_INT_FILT_CLASSES "internal_mail_filter_classes"
#define DEF_INT_FILT_CLASSES ""
extern char *var_int_filt_classes;

#define VAR_MULTI_WRAPPER "multi_instance_wrapper"
#define DEF_MULTI_WRAPPER ""
extern char *var_multi_wrapper;

#define VAR_MYNETWORKS "mynetworks"
extern char *var_mynetworks;

// ---- Address rewriting and resolving ----
//
// Read by rewrited, and with the same defaults by the programs that
// classify addresses the same way; each program defines the variables it
// uses.

#define VAR_TRANSPORT_MAPS "transport_maps"
#define DEF_TRANSPORT_MAPS ""
#define VAR_LOCAL_TRANSPORT "local_transport"
// Holds a transport and, after the colon, a destination: with myhostname "mx1.example.com" it
// becomes "local:mx1.example.com". The other transport defaults here name a transport only.
#define DEF_LOCAL_TRANSPORT "local:$" VAR_MYHOSTNAME
#define VAR_VIRT_TRANSPORT "virtual_transport"
#define DEF_VIRT_TRANSPORT "virtual"
#define VAR_RELAY_TRANSPORT "relay_transport"
#define DEF_RELAY_TRANSPORT "relay"
#define VAR_DEF_TRANSPORT "default_transport"
#define DEF_DEF_TRANSPORT "smtp"
// "virtual_maps" is defined nowhere: the default expands to empty.
#define VAR_VIRT_ALIAS_MAPS "virtual_alias_maps"
#define DEF_VIRT_ALIAS_MAPS "$virtual_maps"
#define VAR_VIRT_ALIAS_DOMS "virtual_alias_domains"
// By default the domain list is the table list itself: setting virtual_alias_maps also sets
// virtual_alias_domains. With neither set, the chain ends in the undefined virtual_maps, and both
// are empty.
#define DEF_VIRT_ALIAS_DOMS "$" VAR_VIRT_ALIAS_MAPS
#define VAR_VIRT_MAILBOX_MAPS "virtual_mailbox_maps"
#define DEF_VIRT_MAILBOX_MAPS ""
#define VAR_VIRT_MAILBOX_DOMS "virtual_mailbox_domains"
#define DEF_VIRT_MAILBOX_DOMS "$" VAR_VIRT_MAILBOX_MAPS
#define VAR_RELOCATED_MAPS "relocated_maps"
#define DEF_RELOCATED_MAPS ""
#define VAR_EMPTY_ADDR "empty_address_recipient"
#define DEF_EMPTY_ADDR "MAILER-DAEMON"
#define VAR_VRFY_XPORT_MAPS "address_verify_transport_maps"
// The address_verify_ routing parameters each default to their ordinary counterpart, so
// verification follows normal delivery until one is overridden. The references nest:
// address_verify_local_transport gives "$local_transport", then "local:$myhostname".
#define DEF_VRFY_XPORT_MAPS "$" VAR_TRANSPORT_MAPS
#define VAR_VRFY_LOCAL_XPORT "address_verify_local_transport"
#define DEF_VRFY_LOCAL_XPORT "$" VAR_LOCAL_TRANSPORT
#define VAR_VRFY_VIRT_XPORT "address_verify_virtual_transport"
#define DEF_VRFY_VIRT_XPORT "$" VAR_VIRT_TRANSPORT
#define VAR_VRFY_RELAY_XPORT "address_verify_relay_transport"
#define DEF_VRFY_RELAY_XPORT "$" VAR_RELAY_TRANSPORT
#define VAR_VRFY_DEF_XPORT "address_verify_default_transport"
#define DEF_VRFY_DEF_XPORT "$" VAR_DEF_TRANSPORT
#define VAR_VRFY_RELAYHOST "address_verify_relayhost"
#define DEF_VRFY_RELAYHOST "$" VAR_RELAYHOST
#define VAR_REM_RWR_DOMAIN "remote_header_rewrite_domain"
#define DEF_REM_RWR_DOMAIN ""
#define VAR_SND_RELAY_MAPS "sender_dependent_relayhost_maps"
#define DEF_SND_RELAY_MAPS ""
#define VAR_NULL_RELAY_MAPS_KEY "empty_address_relayhost_maps_lookup_key"
// Stands in for the empty sender address, which would otherwise be an empty lookup key. The
// default-transport maps have a separate key parameter with the same default, so changing one does
// not change the other.
#define DEF_NULL_RELAY_MAPS_KEY "<>"
#define VAR_VRFY_RELAY_MAPS "address_verify_sender_dependent_relayhost_maps"
#define DEF_VRFY_RELAY_MAPS "$" VAR_SND_RELAY_MAPS
#define VAR_SND_DEF_XPORT_MAPS "sender_dependent_default_transport_maps"
#define DEF_SND_DEF_XPORT_MAPS ""
#define VAR_NULL_DEF_XPORT_MAPS_KEY "empty_address_default_transport_maps_lookup_key"
#define DEF_NULL_DEF_XPORT_MAPS_KEY "<>"
#define VAR_VRFY_SND_DEF_XPORT_MAPS "address_verify_sender_dependent_default_transport_maps"
#define DEF_VRFY_SND_DEF_XPORT_MAPS "$" VAR_SND_DEF_XPORT_MAPS

#define VAR_SWAP_BANGPATH "swap_bangpath"
#define DEF_SWAP_BANGPATH 1
#define VAR_APP_DOT_MYDOMAIN "append_dot_mydomain"
#define DEF_APP_DOT_MYDOMAIN 1
#define VAR_APP_AT_MYORIGIN "append_at_myorigin"
#define DEF_APP_AT_MYORIGIN 1
#define VAR_PERCENT_HACK "allow_percent_hack"
#define DEF_PERCENT_HACK 1
#define VAR_RESOLVE_DEQUOTED "resolve_dequoted_address"
#define DEF_RESOLVE_DEQUOTED 1
#define VAR_SHOW_UNK_RCPT_TABLE "show_user_unknown_table_name"
#define DEF_SHOW_UNK_RCPT_TABLE 1
#define VAR_RESOLVE_NULLDOM "resolve_null_domain"
#define DEF_RESOLVE_NULLDOM 0
#define VAR_RESOLVE_NUM_DOM "resolve_numeric_domain"
#define DEF_RESOLVE_NUM_DOM 0
#define VAR_ALLOW_MIN_USER "allow_min_user"
#define DEF_ALLOW_MIN_USER 0

// ---- Integers ----

#define VAR_USE_LIMIT "max_use"
#define DEF_USE_LIMIT 100
extern int var_use_limit;

#define VAR_DONT_REMOVE "dont_remove"
#define DEF_DONT_REMOVE 0
extern int var_dont_remove;

#define VAR_LINE_LIMIT "line_length_limit"
#define DEF_LINE_LIMIT 2048
extern int var_line_limit;

#define VAR_HASH_QUEUE_DEPTH "hash_queue_depth"
#define DEF_HASH_QUEUE_DEPTH 1
extern int var_hash_queue_depth;

#define VAR_FORK_TRIES "fork_attempts"
#define DEF_FORK_TRIES 5
extern int var_fork_tries;

#define VAR_FLOCK_TRIES "deliver_lock_attempts"
// At one deliver_lock_delay (1s) per attempt this is about 20 seconds of trying, far below the 500
// seconds of stale_lock_time.
#define DEF_FLOCK_TRIES 20
extern int var_flock_tries;

#define VAR_DEBUG_PEER_LEVEL "debug_peer_level"
#define DEF_DEBUG_PEER_LEVEL 2
extern int var_debug_peer_level;

#define VAR_FAULT_INJ_CODE "fault_injection_code"
#define DEF_FAULT_INJ_CODE 0
extern int var_fault_inj_code;

#define VAR_DB_CREATE_BUF "berkeley_db_create_buffer_size"
// 16777216 bytes, which fits the int variable. The parentheses keep the product whole when the
// macro is used inside a larger expression.
#define DEF_DB_CREATE_BUF (16 * 1024 * 1024)
extern int var_db_create_buf;

#define VAR_DB_READ_BUF "berkeley_db_read_buffer_size"
#define DEF_DB_READ_BUF (128 * 1024)
extern int var_db_read_buf;

#define VAR_HEADER_LIMIT "header_size_limit"
#define DEF_HEADER_LIMIT 102400
extern int var_header_limit;

#define VAR_TOKEN_LIMIT "header_address_token_limit"
#define DEF_TOKEN_LIMIT 10240
extern int var_token_limit;

#define VAR_MIME_MAXDEPTH "mime_nesting_limit"
#define DEF_MIME_MAXDEPTH 100
extern int var_mime_maxdepth;

#define VAR_MIME_BOUND_LEN "mime_boundary_length_limit"
#define DEF_MIME_BOUND_LEN 2048
extern int var_mime_bound_len;

#define VAR_DELAY_MAX_RES "delay_logging_resolution_limit"
#define DEF_DELAY_MAX_RES 2
extern int var_delay_max_res;

#define VAR_INET_WINDOW "tcp_windowsize"
#define DEF_INET_WINDOW 0
extern int var_inet_windowsize;

// ---- Long integers ----

#define VAR_MESSAGE_LIMIT "message_size_limit"
// 10240000 is 10000 * 1024, slightly less than 10 MiB (10485760). The variable is a long, unlike
// the int limits above, so printf-style output needs %ld.
#define DEF_MESSAGE_LIMIT 10240000
extern long var_message_limit;

// ---- Booleans ----

#define VAR_DAEMON_OPEN_FATAL "daemon_table_open_error_is_fatal"
// Boolean defaults are the integers 0 and 1, and their variables are plain ints.
#define DEF_DAEMON_OPEN_FATAL 0
extern int var_daemon_open_fatal;

#define VAR_DISABLE_DNS "disable_dns_lookups"
#define DEF_DISABLE_DNS 0
extern int var_disable_dns;

#define VAR_SOFT_BOUNCE "soft_bounce"
#define DEF_SOFT_BOUNCE 0
extern int var_soft_bounce;

#define VAR_OWNREQ_SPECIAL "owner_request_special"
#define DEF_OWNREQ_SPECIAL 1
extern int var_ownreq_special;

#define VAR_STRICT_8BITMIME "strict_8bitmime"
#define DEF_STRICT_8BITMIME 0
extern int var_strict_8bitmime;

#define VAR_STRICT_7BIT_HDRS "strict_7bit_headers"
#define DEF_STRICT_7BIT_HDRS 0
extern int var_strict_7bit_hdrs;

#define VAR_STRICT_8BIT_BODY "strict_8bitmime_body"
#define DEF_STRICT_8BIT_BODY 0
extern int var_strict_8bit_body;

#define VAR_STRICT_ENCODING "strict_mime_encoding_domain"
#define DEF_STRICT_ENCODING 0
extern int var_strict_encoding;

#define VAR_DISABLE_MIME_INPUT "disable_mime_input_processing"
#define DEF_DISABLE_MIME_INPUT 0
extern int var_disable_mime_input;

#define VAR_DISABLE_MIME_OCONV "disable_mime_output_conversion"
#define DEF_DISABLE_MIME_OCONV 0
extern int var_disable_mime_oconv;

#define VAR_VERIFY_NEG_CACHE "address_verify_negative_cache"
#define DEF_VERIFY_NEG_CACHE 1
extern int var_verify_neg_cache;

#define VAR_OLDLOG_COMPAT "backwards_bounce_logfile_compatibility"
#define DEF_OLDLOG_COMPAT 1
extern int var_oldlog_compat;

#define VAR_HELPFUL_WARNINGS "helpful_warnings"
#define DEF_HELPFUL_WARNINGS 1
extern int var_helpful_warnings;

#define VAR_CYRUS_SASL_AUTHZID "send_cyrus_sasl_authzid"
#define DEF_CYRUS_SASL_AUTHZID 0
extern int var_cyrus_sasl_authzid;

#define VAR_CYRUS_CONF_PATH "cyrus_sasl_config_path"
#define DEF_CYRUS_CONF_PATH ""
// A string among the booleans, placed beside the other Cyrus SASL setting; it is a char pointer
// and not a flag.
extern char *var_cyrus_conf_path;

#define VAR_MULTI_ENABLE "multi_instance_enable"
#define DEF_MULTI_ENABLE 0
extern int var_multi_enable;

#define VAR_LONG_QUEUE_IDS "enable_long_queue_ids"
#define DEF_LONG_QUEUE_IDS 0
extern int var_long_queue_ids;

// ---- Times, in seconds ----

#define VAR_EVENT_DRAIN "application_event_drain_time"
// Time defaults are strings with a unit, while the variables hold plain seconds: "100s" is stored
// as 100. A bare integer macro would not suit this form.
#define DEF_EVENT_DRAIN "100s"
extern int var_event_drain;

#define VAR_IDLE_LIMIT "max_idle"
#define DEF_IDLE_LIMIT "100s"
extern int var_idle_limit;

#define VAR_IPC_TIMEOUT "ipc_timeout"
// One hour, applied to each operation on a stream and not to a whole conversation. The value must
// stay above 0, because timed_ipc_setup() panics on a limit of 0 or less.
#define DEF_IPC_TIMEOUT "3600s"
extern int var_ipc_timeout;

#define VAR_IPC_IDLE "ipc_idle"
#define DEF_IPC_IDLE "5s"
extern int var_ipc_idle_limit;

#define VAR_IPC_TTL "ipc_ttl"
#define DEF_IPC_TTL "1000s"
extern int var_ipc_ttl_limit;

#define VAR_TRIGGER_TIMEOUT "trigger_timeout"
// Bounds a wake-up sent by mail_trigger(), separately from ipc_timeout, so a service that does not
// take its wake-up holds the sender for about 10 seconds and not an hour.
#define DEF_TRIGGER_TIMEOUT "10s"
extern int var_trigger_timeout;

#define VAR_FORK_DELAY "fork_delay"
#define DEF_FORK_DELAY "1s"
extern int var_fork_delay;

#define VAR_FLOCK_DELAY "deliver_lock_delay"
#define DEF_FLOCK_DELAY "1s"
extern int var_flock_delay;

#define VAR_MAILBOX_LOCK "mailbox_delivery_lock"
// A list of lock methods among the time settings, not a time; this header declares no variable for
// it.
#define DEF_MAILBOX_LOCK "fcntl, dotlock"

#define VAR_FLOCK_STALE "stale_lock_time"
#define DEF_FLOCK_STALE "500s"
extern int var_flock_stale;

#define VAR_DAEMON_TIMEOUT "daemon_timeout"
// 18000 seconds are five hours, five times the default ipc_timeout, so a single operation that
// runs into its IPC limit ends well within this time.
#define DEF_DAEMON_TIMEOUT "18000s"
extern int var_daemon_timeout;

#define VAR_IN_FLOW_DELAY "in_flow_delay"
// Goes with mail_flow_get(): a result of -1 means the tokens ran out, and the process admitting
// mail then pauses instead of refusing the client.
#define DEF_IN_FLOW_DELAY "1s"
extern int var_in_flow_delay;

// ---- Local submission (mailsubmit, dropq); each declares its variable ----

#define VAR_SUBMIT_ACL "authorized_submit_users"
// A table in "type:name" form, like DEF_ALIAS_DB_MAP, and not a plain list of user names.
#define DEF_SUBMIT_ACL "static:anyone"

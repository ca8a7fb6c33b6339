// ingressd_tables.cpp - the SMTP server's own parameters: their tables
// (defaults and limits) and the variables they fill.
#include "ingressd_tables.h"

#include "anvil_clnt.h"
#include "debug_peer.h"
#include "dict.h"
#include "ehlo_mask.h"
#include "escape.h"
#include "flush_clnt.h"
#include "inet_proto.h"
#include "ingressd.h"
#include "ingressd_check.h"
#include "ingressd_expand.h"
#include "ingressd_hide.h"
#include "ingressd_milter.h"
#include "ingressd_params.h"
#include "ingressd_proxy.h"
#include "ingressd_sasl_glue.h"
#include "iostuff.h"
#include "is_header.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "maps.h"
#include "match_list.h"
#include "milter.h"
#include "msg.h"
#include "mymalloc.h"
#include "smtp_reply_footer.h"
#include "smtp_stream.h"
#include "stringops.h"
#include "tls_level.h"
#include "vstream.h"
#include "vstring.h"
#include "watchdog.h"

// Defines variables for the SMTP server's settings and the tables that bind each parameter name to
// a default and a variable. The tables are split by how a value is read: plain integers, numbers
// and booleans whose default is an expression, times, booleans, strings and raw strings. Each ends
// with a row whose name is null, which has to stay last. The variables hold usable values only
// after the tables have been loaded, so code that reads them must run later. Some rows fill
// variables that are defined in other files, such as the SASL ones.
char *var_ingressd_banner;
int var_ingressd_tmout;
int var_ingressd_rec_deadline;
int var_ingressd_soft_erlim;
int var_ingressd_hard_erlim;
int var_ingressd_junk_cmd_limit;
int var_ingressd_err_sleep;
int var_ingressd_hist_thrsh;
char *var_ingressd_noop_cmds;
char *var_ingressd_forbid_cmds;
char *var_ingressd_cmd_filter;
int var_ingressd_helo_required;
int var_ingressd_cconn_limit;
int var_ingressd_crate_limit;
int var_ingressd_cmail_limit;
int var_ingressd_crcpt_limit;
int var_ingressd_cntls_limit;
char *var_ingressd_hoggers;
char *var_ingressd_ehlo_dis_words;
char *var_ingressd_ehlo_dis_maps;
int var_ingressd_rcpt_limit;
int var_ingressd_rcpt_overlim;
int var_strict_rfc821_env;
int var_disable_vrfy_cmd;
char *var_ingressd_verp_clients;
char *var_ingressd_xclient_hosts;
char *var_ingressd_xforward_hosts;
int var_ingressd_client_port_log;
int var_ingressd_peername_lookup;
char *var_notify_classes;
char *var_error_rcpt;
char *var_ingressd_rej_footer;
int var_ingressd_tls_auth_only;
char *var_ingressd_proxy_ehlo;
char *var_ingressd_proxy_opts;
int var_ingressd_proxy_tmout;
// Has no row in the tables below, so loading the parameters does not set it.
int ingressd_proxy_flags;
char *var_filter_xport;
int var_ingressd_delay_open;
int var_ingressd_sasl_auth_hdr;

// The level is kept as text, and the three switches after it are separate booleans; loading the
// tables does not reconcile them with each other.
char *var_ingressd_tls_level;
int var_ingressd_use_tls;
int var_ingressd_enforce_tls;
int var_ingressd_tls_wrappermode;

namespace {

// Local to this file: they give the last two rows of the string table somewhere to store their
// values.
char *var_ingressd_sasl_tls_opts;
char *var_relay_ccerts;

} // namespace

// The columns are name, default, variable, lower bound and upper bound. An upper bound of 0 means
// no limit, as the defaults of 50 and 1000 show. The lower bound is 1 where a zero would make no
// sense, as for the recipient limit, and 0 where zero is an accepted setting, as for the rate
// limits.
const CONFIG_INT_TABLE ingressd_int_table[] = {
    {"ingressd_history_flush_threshold", 100, &var_ingressd_hist_thrsh, 1, 0},
    {"ingressd_client_connection_count_limit", 50, &var_ingressd_cconn_limit, 0, 0},
    {"ingressd_client_connection_rate_limit", 0, &var_ingressd_crate_limit, 0, 0},
    {"ingressd_client_message_rate_limit", 0, &var_ingressd_cmail_limit, 0, 0},
    {"ingressd_client_recipient_rate_limit", 0, &var_ingressd_crcpt_limit, 0, 0},
    {"ingressd_client_new_tls_session_rate_limit", 0, &var_ingressd_cntls_limit, 0, 0},
    {"ingressd_recipient_limit", 1000, &var_ingressd_rcpt_limit, 1, 0},
    {"ingressd_recipient_overshoot_limit", 1000, &var_ingressd_rcpt_overlim, 1, 0},
    {"queue_minfree", 0, &var_queue_minfree, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};
// The defaults are strings because they are expanded before being converted to a number.
// "${stress?1}${stress:20}" yields 1 when the stress parameter has a value and 20 when it is
// empty, as only one of the two parts produces text. Under stress the hard error limit of 1 thus
// falls below the soft limit of 10. Both halves are needed: with one alone, the other case would
// expand to nothing.
const CONFIG_NINT_TABLE ingressd_nint_table[] = {
    {"ingressd_soft_error_limit", "10", &var_ingressd_soft_erlim, 1, 0},
    {"ingressd_hard_error_limit", "${stress?1}${stress:20}", &var_ingressd_hard_erlim, 1, 0},
    {"ingressd_junk_command_limit", "${stress?1}${stress:100}", &var_ingressd_junk_cmd_limit, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
// Expanded like the numbers above, with a time unit at the end. The unit stands outside the braces
// and so applies to both cases: the session timeout becomes "300s" normally and "10s" under
// stress. Only the error sleep time may be zero; the two timeouts must be at least 1.
const CONFIG_TIME_TABLE ingressd_time_table[] = {
    {"ingressd_timeout", "${stress?10}${stress:300}s", &var_ingressd_tmout, 1, 0},
    {"ingressd_error_sleep_time", "1s", &var_ingressd_err_sleep, 0, 0},
    {"ingressd_proxy_timeout", "100s", &var_ingressd_proxy_tmout, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
// The middle column is the default. Delayed rejection, the peer name lookup and the delayed open
// are on unless configured otherwise; the rest are off. With the lookup off, inet_peer leaves
// network clients named "unknown". The SASL switch is not final after loading, since
// ingressd_state_init clears it for a stand-alone session.
const CONFIG_BOOL_TABLE ingressd_bool_table[] = {
    {"ingressd_delay_reject", 1, &var_ingressd_delay_reject},
    {"ingressd_helo_required", 0, &var_ingressd_helo_required},
    {"strict_rfc821_envelopes", 0, &var_strict_rfc821_env},
    {"disable_vrfy_command", 0, &var_disable_vrfy_cmd},
    {"ingressd_client_port_logging", 0, &var_ingressd_client_port_log},
    {"ingressd_peername_lookup", 1, &var_ingressd_peername_lookup},
    {"ingressd_sasl_auth_enable", 0, &var_ingressd_sasl_enable},
    {"ingressd_use_tls", 0, &var_ingressd_use_tls},
    {"ingressd_enforce_tls", 0, &var_ingressd_enforce_tls},
    {"ingressd_tls_wrappermode", 0, &var_ingressd_tls_wrappermode},
    {"ingressd_tls_auth_only", 0, &var_ingressd_tls_auth_only},
    {"ingressd_delay_open_until_valid_rcpt", 1, &var_ingressd_delay_open},
    {"ingressd_sasl_authenticated_header", 0, &var_ingressd_sasl_auth_hdr},
    {"broken_sasl_auth_clients", 0, &var_broken_auth_clients},
    {nullptr, 0, nullptr},
};
// A boolean whose default depends on stress: it expands to "yes" when that parameter has a value
// and to "no" when it is empty. The fixed 0 or 1 of the table above could not express this.
const CONFIG_NBOOL_TABLE ingressd_nbool_table[] = {
    {"ingressd_per_record_deadline", "${stress?yes}${stress:no}", &var_ingressd_rec_deadline},
    {nullptr, nullptr, nullptr},
};
// Here the two bounds apply to the length of the text, so a lower bound of 1 forbids an empty
// value. Rows with an empty default need 0, or their own default would be refused. Defaults such
// as "$myhostname" refer to other parameters and follow their settings. The SASL type and path may
// not be empty because ingressd_sasl_initialize passes them on unchecked, while an empty realm or
// exception list is a case that the SASL code handles. The default type "cyrus" is also the word
// that ingressd_sasl_auth_cmd compares with.
const CONFIG_STR_TABLE ingressd_str_table[] = {
    {"ingressd_banner", "$myhostname ESMTP $mail_name", &var_ingressd_banner, 1, 0},
    {"ingressd_noop_commands", "", &var_ingressd_noop_cmds, 0, 0},
    {"ingressd_forbidden_commands", "CONNECT GET POST", &var_ingressd_forbid_cmds, 0, 0},
    {"ingressd_command_filter", "", &var_ingressd_cmd_filter, 0, 0},
    {"ingressd_client_event_limit_exceptions",
     "${ingressd_client_connection_limit_exceptions:$mynetworks}", &var_ingressd_hoggers, 0, 0},
    {"ingressd_discard_ehlo_keywords", "", &var_ingressd_ehlo_dis_words, 0, 0},
    {"ingressd_discard_ehlo_keyword_address_maps", "", &var_ingressd_ehlo_dis_maps, 0, 0},
    {"ingressd_authorized_verp_clients", "$authorized_verp_clients", &var_ingressd_verp_clients, 0,
     0},
    {"ingressd_authorized_xclient_hosts", "", &var_ingressd_xclient_hosts, 0, 0},
    {"ingressd_authorized_xforward_hosts", "", &var_ingressd_xforward_hosts, 0, 0},
    {"notify_classes", "resource, software", &var_notify_classes, 0, 0},
    {"error_notice_recipient", "postmaster", &var_error_rcpt, 1, 0},
    {"ingressd_tls_security_level", "", &var_ingressd_tls_level, 0, 0},
    {"ingressd_sasl_type", "cyrus", &var_ingressd_sasl_type, 1, 0},
    {"ingressd_sasl_path", "ingressd", &var_ingressd_sasl_path, 1, 0},
    {"ingressd_sasl_security_options", "noanonymous", &var_ingressd_sasl_opts, 0, 0},
    {"ingressd_sasl_local_domain", "", &var_ingressd_sasl_realm, 0, 0},
    {"ingressd_sasl_exceptions_networks", "", &var_ingressd_sasl_exceptions, 0, 0},
    {"ingressd_milters", "", &var_ingressd_milters, 0, 0},
    {"ingressd_proxy_filter", "", &var_ingressd_proxy_filt, 0, 0},
    {"ingressd_proxy_ehlo", "$myhostname", &var_ingressd_proxy_ehlo, 1, 0},
    {"ingressd_proxy_options", "", &var_ingressd_proxy_opts, 0, 0},
    {"content_filter", "", &var_filter_xport, 0, 0},
    {"stress", "", &var_stress, 0, 0},
    // TLS settings: read, and unused in a build without TLS.
    {"ingressd_sasl_tls_security_options", "$ingressd_sasl_security_options",
     &var_ingressd_sasl_tls_opts, 0, 0},
    {"relay_clientcerts", "", &var_relay_ccerts, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
// Values that are stored without expanding $name, unlike those in the string table. The footer
// needs this because its names stand for details of a single reply and can be filled in only when
// that reply is sent. The filter must not be empty, whereas an empty footer is the default.
const CONFIG_RAW_TABLE ingressd_raw_table[] = {
    {"ingressd_reject_footer", "", &var_ingressd_rej_footer, 0, 0},
    {"ingressd_expansion_filter", DEF_FOOTER_EXPANSION_FILTER, &var_ingressd_exp_filter, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// screend_params.cpp - the screening server's own settings.
#include "screend.h"
#include "smtp_reply_footer.h"

char *var_ingressd_service;
char *var_ingressd_banner;
char *var_gvs_cache_map;
int var_gvs_cache_ret;
int var_gvs_cache_scan;
char *var_gvs_greet_banner;
char *var_gvs_greet_action;
int var_gvs_greet_wait;
int var_gvs_greet_ttl;
char *var_gvs_dnsbl_sites;
char *var_gvs_dnsbl_action;
int var_gvs_dnsbl_thresh;
int var_gvs_dnsbl_ttl;
char *var_gvs_dnsbl_reply;
int var_gvs_pipel_enable;
int var_gvs_nsmtp_enable;
int var_gvs_barlf_enable;
int var_gvs_pipel_ttl;
int var_gvs_nsmtp_ttl;
int var_gvs_barlf_ttl;
char *var_gvs_acl;
char *var_gvs_blist_action;
char *var_gvs_wlist_if;
int var_gvs_cmd_count;
char *var_gvs_cmd_time;
char *var_ingressd_rej_footer;
char *var_ingressd_exp_filter;
char *var_gvs_rej_footer;
char *var_gvs_exp_filter;
int var_gvs_cconn_limit;
int var_gvs_pre_queue_limit;
int var_gvs_post_queue_limit;
int var_gvs_watchdog;
char *var_listlogd_service;
int var_ingressd_cconn_limit;
int var_default_proc_limit;
char *var_ingressd_forbid_cmds;
char *var_ingressd_ehlo_dis_words;
char *var_ingressd_ehlo_dis_maps;
char *var_ingressd_tls_level;
int var_ingressd_helo_required;
int var_disable_vrfy_cmd;
int var_ingressd_use_tls;
int var_ingressd_enforce_tls;
char *var_gvs_pipel_action;
char *var_gvs_nsmtp_action;
char *var_gvs_barlf_action;
char *var_gvs_forbid_cmds;
char *var_gvs_ehlo_dis_words;
char *var_gvs_ehlo_dis_maps;
char *var_gvs_cmd_filter;
char *var_gvs_tls_level;
char *var_cryptrelay_service;
int var_gvs_helo_required;
int var_gvs_disable_vrfy;
int var_gvs_use_tls;
int var_gvs_enforce_tls;

const CONFIG_STR_TABLE gvs_str_table[] = {
    {"ingressd_service_name", "ingressd", &var_ingressd_service, 1, 0},
    {"ingressd_banner", "$myhostname ESMTP $mail_name", &var_ingressd_banner, 1, 0},
    {"screend_cache_map", "btree:$data_directory/screend_cache", &var_gvs_cache_map, 0, 0},
    {"screend_greet_banner", "$ingressd_banner", &var_gvs_greet_banner, 0, 0},
    {"screend_greet_action", "ignore", &var_gvs_greet_action, 1, 0},
    {"screend_dnsbl_sites", "", &var_gvs_dnsbl_sites, 0, 0},
    {"screend_dnsbl_action", "ignore", &var_gvs_dnsbl_action, 1, 0},
    {"screend_dnsbl_reply_map", "", &var_gvs_dnsbl_reply, 0, 0},
    {"screend_access_list", "permit_mynetworks", &var_gvs_acl, 0, 0},
    {"screend_blacklist_action", "ignore", &var_gvs_blist_action, 1, 0},
    {"screend_whitelist_interfaces", "static:all", &var_gvs_wlist_if, 0, 0},
    {"listlogd_service_name", "listlogd", &var_listlogd_service, 1, 0},
    {"ingressd_forbidden_commands", "CONNECT GET POST", &var_ingressd_forbid_cmds, 0, 0},
    {"ingressd_discard_ehlo_keywords", "", &var_ingressd_ehlo_dis_words, 0, 0},
    {"ingressd_discard_ehlo_keyword_address_maps", "", &var_ingressd_ehlo_dis_maps, 0, 0},
    {"ingressd_tls_security_level", "", &var_ingressd_tls_level, 0, 0},
    {"screend_pipelining_action", "enforce", &var_gvs_pipel_action, 1, 0},
    {"screend_non_smtp_command_action", "drop", &var_gvs_nsmtp_action, 1, 0},
    {"screend_bare_newline_action", "ignore", &var_gvs_barlf_action, 1, 0},
    {"screend_forbidden_commands", "$ingressd_forbidden_commands", &var_gvs_forbid_cmds, 0, 0},
    {"screend_discard_ehlo_keywords", "$ingressd_discard_ehlo_keywords", &var_gvs_ehlo_dis_words, 0,
     0},
    {"screend_discard_ehlo_keyword_address_maps", "$ingressd_discard_ehlo_keyword_address_maps",
     &var_gvs_ehlo_dis_maps, 0, 0},
    {"screend_command_filter", "", &var_gvs_cmd_filter, 0, 0},
    {"screend_tls_security_level", "$ingressd_tls_security_level", &var_gvs_tls_level, 0, 0},
    {"cryptrelay_service_name", "cryptrelay", &var_cryptrelay_service, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_INT_TABLE gvs_int_table[] = {
    {"screend_dnsbl_threshold", 1, &var_gvs_dnsbl_thresh, 0, 0},
    {"screend_command_count_limit", 20, &var_gvs_cmd_count, 1, 0},
    {"ingressd_client_connection_count_limit", 50, &var_ingressd_cconn_limit, 0, 0},
    {"default_process_limit", 100, &var_default_proc_limit, 1, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const CONFIG_NINT_TABLE gvs_nint_table[] = {
    {"screend_client_connection_count_limit", "$ingressd_client_connection_count_limit",
     &var_gvs_cconn_limit, 0, 0},
    {"screend_pre_queue_limit", "$default_process_limit", &var_gvs_pre_queue_limit, 10, 0},
    {"screend_post_queue_limit", "$default_process_limit", &var_gvs_post_queue_limit, 5, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_TIME_TABLE gvs_time_table[] = {
    {"screend_cache_retention_time", "7d", &var_gvs_cache_ret, 1, 0},
    {"screend_cache_cleanup_interval", "12h", &var_gvs_cache_scan, 0, 0},
    {"screend_greet_ttl", "1d", &var_gvs_greet_ttl, 1, 0},
    {"screend_dnsbl_ttl", "1h", &var_gvs_dnsbl_ttl, 1, 0},
    {"screend_pipelining_ttl", "30d", &var_gvs_pipel_ttl, 1, 0},
    {"screend_non_smtp_command_ttl", "30d", &var_gvs_nsmtp_ttl, 1, 0},
    {"screend_bare_newline_ttl", "30d", &var_gvs_barlf_ttl, 1, 0},
    {"screend_watchdog_timeout", "10s", &var_gvs_watchdog, 10, 0},
    {"screend_greet_wait", "${stress?2}${stress:6}s", &var_gvs_greet_wait, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_BOOL_TABLE gvs_bool_table[] = {
    {"screend_pipelining_enable", 0, &var_gvs_pipel_enable},
    {"screend_non_smtp_command_enable", 0, &var_gvs_nsmtp_enable},
    {"screend_bare_newline_enable", 0, &var_gvs_barlf_enable},
    {"ingressd_helo_required", 0, &var_ingressd_helo_required},
    {"disable_vrfy_command", 0, &var_disable_vrfy_cmd},
    {"ingressd_use_tls", 0, &var_ingressd_use_tls},
    {"ingressd_enforce_tls", 0, &var_ingressd_enforce_tls},
    {nullptr, 0, nullptr},
};

// Read after the plain booleans, whose values they default to.
const CONFIG_NBOOL_TABLE gvs_nbool_table[] = {
    {"screend_helo_required", "$ingressd_helo_required", &var_gvs_helo_required},
    {"screend_disable_vrfy_command", "$disable_vrfy_command", &var_gvs_disable_vrfy},
    {"screend_use_tls", "$ingressd_use_tls", &var_gvs_use_tls},
    {"screend_enforce_tls", "$ingressd_enforce_tls", &var_gvs_enforce_tls},
    {nullptr, nullptr, nullptr},
};

// The command time limit and the greeting wait are read again at start
// with "stress" set and unset. The screening server's footer and filter
// default to the SMTP server's, read first.
const CONFIG_RAW_TABLE gvs_raw_table[] = {
    {"screend_command_time_limit", "${stress?10}${stress:300}s", &var_gvs_cmd_time, 1, 0},
    {"ingressd_reject_footer", "", &var_ingressd_rej_footer, 0, 0},
    {"ingressd_expansion_filter", DEF_FOOTER_EXPANSION_FILTER, &var_ingressd_exp_filter, 1, 0},
    {"screend_reject_footer", "$ingressd_reject_footer", &var_gvs_rej_footer, 0, 0},
    {"screend_expansion_filter", "$ingressd_expansion_filter", &var_gvs_exp_filter, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

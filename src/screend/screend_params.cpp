// screend_params.cpp - the screening server's own settings.
#include "screend.h"

char *var_ingressd_service;
char *var_ingressd_banner;
char *var_gvs_cache_map;
int var_gvs_cache_ret;
int var_gvs_cache_scan;
char *var_gvs_greet_banner;
char *var_gvs_greet_action;
char *var_gvs_greet_wait;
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
int var_gvs_cconn_limit;
int var_gvs_pre_queue_limit;
int var_gvs_post_queue_limit;
int var_gvs_watchdog;
char *var_listlogd_service;
int var_ingressd_cconn_limit;
int var_default_proc_limit;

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
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_BOOL_TABLE gvs_bool_table[] = {
    {"screend_pipelining_enable", 0, &var_gvs_pipel_enable},
    {"screend_non_smtp_command_enable", 0, &var_gvs_nsmtp_enable},
    {"screend_bare_newline_enable", 0, &var_gvs_barlf_enable},
    {nullptr, 0, nullptr},
};

// The two waits are read again at start with "stress" set and unset.
const CONFIG_RAW_TABLE gvs_raw_table[] = {
    {"screend_greet_wait", "${stress?2}${stress:6}s", &var_gvs_greet_wait, 1, 0},
    {"screend_command_time_limit", "${stress?10}${stress:300}s", &var_gvs_cmd_time, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// smtp_params.h - the parameter tables of the SMTP and of the LMTP
// client, which fill the same variables (smtp.h).
#pragma once
#include "mail_conf.h"

struct SMTP_PARAM_TABLES {
    const CONFIG_TIME_TABLE *time;
    const CONFIG_INT_TABLE *ints;
    const CONFIG_STR_TABLE *str;
    const CONFIG_BOOL_TABLE *bools;
};

// The tables of one set; they live as long as the process.
SMTP_PARAM_TABLES smtp_param_tables(bool lmtp);

extern char *var_smtp_tls_level;
extern char *var_smtp_tls_per_site;
extern char *var_smtp_tls_policy;
extern char *var_smtp_addr_pref;
extern char *var_smtp_host_lookup;
extern char *var_smtp_dns_res_opt;
extern int var_smtp_use_tls;
extern int var_smtp_enforce_tls;
extern int var_smtp_sasl_enable;
extern int var_smtp_cache_demand;
extern char *var_smtp_cache_dest;
extern char *var_smtp_sasl_passwd;
extern int var_smtp_sender_auth;
extern int var_smtp_cache_conn;
extern int var_conn_cache_tmout;
extern char *var_conn_cache_service;

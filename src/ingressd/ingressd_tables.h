// ingressd_tables.h - the parameter tables of the SMTP server and of its
// check modules (read at start-up, and by the catalogue of built-in
// parameters).
#pragma once

#include "mail_conf.h"

// One string and three ints that the including files share with whichever file defines them; these
// lines reserve no storage.
extern char *var_ingressd_tls_level;
extern int var_ingressd_use_tls;
extern int var_ingressd_enforce_tls;
extern int var_ingressd_tls_wrappermode;

// In C++ a const array at namespace scope is private to its file unless extern was seen first, so
// the defining file needs these declarations, or the other files fail to link. The bounds are
// open, so sizeof is no use on a table here and a reader must find the end from the entries.
extern const CONFIG_INT_TABLE ingressd_int_table[];
extern const CONFIG_NINT_TABLE ingressd_nint_table[];
extern const CONFIG_TIME_TABLE ingressd_time_table[];
extern const CONFIG_BOOL_TABLE ingressd_bool_table[];
extern const CONFIG_NBOOL_TABLE ingressd_nbool_table[];
extern const CONFIG_STR_TABLE ingressd_str_table[];
// Raw values are loaded with $name left unexpanded, unlike the string entries above.
extern const CONFIG_RAW_TABLE ingressd_raw_table[];

// The check modules' tables.
extern const CONFIG_INT_TABLE ingressd_check_int_table[];
extern const CONFIG_BOOL_TABLE ingressd_check_bool_table[];
extern const CONFIG_STR_TABLE ingressd_check_str_table[];
extern const CONFIG_INT_TABLE ingressd_hostchk_int_table[];
extern const CONFIG_STR_TABLE ingressd_hostchk_str_table[];
extern const CONFIG_STR_TABLE ingressd_milter_str_table[];
extern const CONFIG_TIME_TABLE ingressd_policy_time_table[];
extern const CONFIG_INT_TABLE ingressd_rbl_int_table[];
extern const CONFIG_STR_TABLE ingressd_rbl_str_table[];
extern const CONFIG_RAW_TABLE ingressd_rbl_raw_table[];
extern const CONFIG_INT_TABLE ingressd_rcptmap_int_table[];
extern const CONFIG_NINT_TABLE ingressd_rcptmap_nint_table[];
extern const CONFIG_TIME_TABLE ingressd_rcptmap_time_table[];
extern const CONFIG_BOOL_TABLE ingressd_rcptmap_bool_table[];
extern const CONFIG_STR_TABLE ingressd_rcptmap_str_table[];

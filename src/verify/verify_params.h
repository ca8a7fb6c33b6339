// verify_params.h - the parameters verify reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

// Gives the verify settings their names and default texts, and declares the variables and tables
// that connect them. Time defaults are text with a unit, such as "31d" or "3h", and reach the int
// variables only by way of the time table.
#define VAR_VERIFY_MAP "address_verify_map"
#define DEF_VERIFY_MAP "btree:$data_directory/verify_cache"
#define VAR_VERIFY_POS_EXP "address_verify_positive_expire_time"
#define DEF_VERIFY_POS_EXP "31d"
#define VAR_VERIFY_POS_TRY "address_verify_positive_refresh_time"
#define DEF_VERIFY_POS_TRY "7d"
#define VAR_VERIFY_NEG_EXP "address_verify_negative_expire_time"
#define DEF_VERIFY_NEG_EXP "3d"
#define VAR_VERIFY_NEG_TRY "address_verify_negative_refresh_time"
#define DEF_VERIFY_NEG_TRY "3h"
#define VAR_VERIFY_SCAN_CACHE "address_verify_cache_cleanup_interval"
#define DEF_VERIFY_SCAN_CACHE "12h"

extern char *var_verify_map;
extern int var_verify_neg_exp;
extern int var_verify_neg_try;
extern int var_verify_pos_exp;
extern int var_verify_pos_try;
extern int var_verify_scan_cache;

// Neither array shows its length here, so a reader has to stop at the row with the null name.
extern const CONFIG_STR_TABLE verify_str_table[];
extern const CONFIG_TIME_TABLE verify_time_table[];

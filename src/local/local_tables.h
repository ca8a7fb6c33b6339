// local_tables.h - the tables that fill the parameters local reads.
#pragma once

#include "mail_conf.h"

// The characters that expansions of recipient data keep.
#define DEF_LOCAL_EXP_FILTER                                                                       \
    "1234567890!@%-_=+:,./abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"

extern char *var_alias_maps;
extern char *var_allow_commands;
extern char *var_allow_files;
extern char *var_deliver_hdr;
extern char *var_mailbox_lock;
extern char *var_prop_extension;
extern int var_sun_mailtool;

extern const CONFIG_INT_TABLE local_int_table[];
extern const CONFIG_LONG_TABLE local_long_table[];
extern const CONFIG_TIME_TABLE local_time_table[];
extern const CONFIG_STR_TABLE local_str_table[];
extern const CONFIG_RAW_TABLE local_raw_table[];
extern const CONFIG_BOOL_TABLE local_bool_table[];

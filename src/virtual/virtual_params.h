// virtual_params.h - the parameters virtual reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern char *var_virt_gid_maps;
extern char *var_virt_mailbox_base;
extern char *var_virt_mailbox_lock;
extern char *var_virt_mailbox_maps;
extern char *var_virt_uid_maps;
extern int var_strict_mbox_owner;
extern int var_virt_minimum_uid;
extern long var_virt_mailbox_limit;

extern const CONFIG_INT_TABLE virtual_int_table[];
extern const CONFIG_LONG_TABLE virtual_long_table[];
extern const CONFIG_STR_TABLE virtual_str_table[];
extern const CONFIG_BOOL_TABLE virtual_bool_table[];

// virtual_params.cpp - the parameters virtual reads, their defaults and limits.
#include "virtual_params.h"

#include "bounce.h"
#include "defer.h"
#include "dict.h"
#include "file_limit.h"
#include "flush_clnt.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "mbox_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "sent.h"
#include "set_eugid.h"
#include "stringops.h"
#include "virtual.h"

// Storage for the settings of the virtual delivery agent and the tables that fill it, one table
// for each value type. The variables start as null or 0, so they are of use only once the tables
// have been processed. Each table ends with an empty row, and new rows go before it.
char *var_virt_gid_maps;
char *var_virt_mailbox_base;
char *var_virt_mailbox_lock;
char *var_virt_mailbox_maps;
char *var_virt_uid_maps;
int var_strict_mbox_owner;
int var_virt_minimum_uid;
long var_virt_mailbox_limit;

// The minimum of 1 means uid 0 cannot be allowed by configuration. A max of 0 lies below the
// minimum and stands for no upper limit.
const CONFIG_INT_TABLE virtual_int_table[] = {
    {.name = "virtual_minimum_uid",
     .defval = 100,
     .target = &var_virt_minimum_uid,
     .min = 1,
     .max = 0},
    {},
};

// A minimum of 0 is needed here, since pre_init takes 0 as no limit.
const CONFIG_LONG_TABLE virtual_long_table[] = {
    {.name = "virtual_mailbox_limit",
     .defval = 51200000,
     .target = &var_virt_mailbox_limit,
     .min = 0,
     .max = 0},
    {},
};

// For strings the bounds apply to the length: the base directory and the lock list may not be
// empty, while the three lookup table settings may.
const CONFIG_STR_TABLE virtual_str_table[] = {
    {.name = "virtual_mailbox_base",
     .defval = "",
     .target = &var_virt_mailbox_base,
     .min = 1,
     .max = 0},
    {.name = "virtual_mailbox_maps",
     .defval = "",
     .target = &var_virt_mailbox_maps,
     .min = 0,
     .max = 0},
    {.name = "virtual_uid_maps", .defval = "", .target = &var_virt_uid_maps, .min = 0, .max = 0},
    {.name = "virtual_gid_maps", .defval = "", .target = &var_virt_gid_maps, .min = 0, .max = 0},
    {.name = "virtual_mailbox_lock",
     .defval = "fcntl, dotlock",
     .target = &var_virt_mailbox_lock,
     .min = 1,
     .max = 0},
    {},
};

const CONFIG_BOOL_TABLE virtual_bool_table[] = {
    {.name = "strict_mailbox_ownership", .defval = 1, .target = &var_strict_mbox_owner},
    {},
};

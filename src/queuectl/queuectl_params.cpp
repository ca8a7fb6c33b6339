// queuectl_params.cpp - the parameters queuectl reads and their defaults.
#include "queuectl_params.h"

#include "mail_conf.h"

char *var_mailq_acl;
char *var_flush_acl;

// The empty last entry marks the end of the table. Until the table has been processed, both
// variables above are null pointers.
const CONFIG_STR_TABLE queuectl_str_table[] = {
    {.name = "authorized_mailq_users",
     .defval = "static:anyone",
     .target = &var_mailq_acl,
     .min = 0,
     .max = 0},
    {.name = "authorized_flush_users",
     .defval = "static:anyone",
     .target = &var_flush_acl,
     .min = 0,
     .max = 0},
    {},
};

// queuectl_params.h - the parameters queuectl reads and the table that
// fills them.
#pragma once

#include "mail_conf.h"

extern char *var_mailq_acl;
extern char *var_flush_acl;

extern const CONFIG_STR_TABLE queuectl_str_table[];

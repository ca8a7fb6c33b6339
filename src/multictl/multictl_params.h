// multictl_params.h - the parameters multictl reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern char *var_multictl_cntrl_cmds;
extern char *var_multictl_start_cmds;
extern char *var_multictl_stop_cmds;

extern const CONFIG_STR_TABLE multictl_own_params[];

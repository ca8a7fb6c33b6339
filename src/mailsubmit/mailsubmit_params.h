// mailsubmit_params.h - the parameters mailsubmit reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern char *var_fix_line_endings;
extern char *var_submit_acl;

extern const CONFIG_STR_TABLE mailsubmit_str_table[];

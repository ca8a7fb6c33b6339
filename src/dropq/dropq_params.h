// dropq_params.h - the parameters dropq reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern char *var_submit_acl;

extern const CONFIG_STR_TABLE dropq_str_table[];

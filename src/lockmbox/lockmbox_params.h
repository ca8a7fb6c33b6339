// lockmbox_params.h - the parameters lockmbox reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern char *var_mailbox_lock;

extern const CONFIG_STR_TABLE lockmbox_str_table[];

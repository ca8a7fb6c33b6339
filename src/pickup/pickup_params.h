// pickup_params.h - the parameters pickup reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern const CONFIG_STR_TABLE pickup_str_table[];

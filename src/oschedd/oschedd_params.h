// oschedd_params.h - the parameters oschedd reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern const CONFIG_INT_TABLE oschedd_int_table[];

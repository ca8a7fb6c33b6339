// schedd_params.h - the parameters schedd reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern const CONFIG_INT_TABLE schedd_job_int_table[];
extern const CONFIG_TIME_TABLE schedd_job_time_table[];

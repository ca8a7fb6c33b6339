// flush_params.h - the parameters flush reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern int var_fflush_purge;
extern int var_fflush_refresh;

extern const CONFIG_TIME_TABLE flush_time_table[];

// anvil_params.h - the parameters anvil reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

#define VAR_ANVIL_TIME_UNIT "anvil_rate_time_unit"
#define DEF_ANVIL_TIME_UNIT "60s"
#define VAR_ANVIL_STAT_TIME "anvil_status_update_time"
#define DEF_ANVIL_STAT_TIME "600s"

extern int var_anvil_stat_time;
extern int var_anvil_time_unit;

extern const CONFIG_TIME_TABLE anvil_time_table[];

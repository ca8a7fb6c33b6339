// connkeep_params.h - the parameters connkeep reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

#define VAR_CONNKEEP_TTL_LIMIT "connection_cache_ttl_limit"
#define DEF_CONNKEEP_TTL_LIMIT "2s"
#define VAR_CONNKEEP_STAT_TIME "connection_cache_status_update_time"
#define DEF_CONNKEEP_STAT_TIME "600s"

extern int var_connkeep_stat_time;
extern int var_connkeep_ttl_limit;

extern const CONFIG_TIME_TABLE connkeep_time_table[];

// anvil_params.cpp - the parameters anvil reads, their defaults and limits.
#include "anvil_params.h"

#include "anvil_clnt.h"
#include "anvil_remote.h"
#include "attr.h"
#include "events.h"
#include "htable.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

// Gives the two time settings their storage and lists them in a table, through which the
// configuration code stores each value in its variable.
int var_anvil_stat_time;
int var_anvil_time_unit;

// Both settings have a minimum of 1; the closing null row ends the table.
const CONFIG_TIME_TABLE anvil_time_table[] = {
    {VAR_ANVIL_TIME_UNIT, DEF_ANVIL_TIME_UNIT, &var_anvil_time_unit, 1, 0},
    {VAR_ANVIL_STAT_TIME, DEF_ANVIL_STAT_TIME, &var_anvil_stat_time, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

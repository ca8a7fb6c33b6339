// connkeep_params.cpp - the parameters connkeep reads, their defaults and limits.
#include "connkeep_params.h"

#include "attr.h"
#include "connkeep.h"
#include "connkeep_multi.h"
#include "connkeep_stats.h"
#include "events.h"
#include "exact_reply.h"
#include "iostuff.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "stream_fd.h"
#include "vstream.h"
#include "vstring.h"

// Each table row ties a time parameter's name and default text to the integer that receives its
// value, so the rest of connkeep reads plain variables.
int var_connkeep_stat_time;
int var_connkeep_ttl_limit;

// The all-null row ends the table, so new parameters go above it.
const CONFIG_TIME_TABLE connkeep_time_table[] = {
    {VAR_CONNKEEP_TTL_LIMIT, DEF_CONNKEEP_TTL_LIMIT, &var_connkeep_ttl_limit, 1, 0},
    {VAR_CONNKEEP_STAT_TIME, DEF_CONNKEEP_STAT_TIME, &var_connkeep_stat_time, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

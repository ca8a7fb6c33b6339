// flush_params.cpp - the parameters flush reads, their defaults and limits.
#include "flush_params.h"

#include "attr.h"
#include "flush_clnt.h"
#include "flush_log.h"
#include "htable.h"
#include "iostuff.h"
#include "mail_conf.h"
#include "mail_open_ok.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "mail_scan_dir.h"
#include "mail_server.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "scan_dir.h"
#include "scoped.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

// Defines the two time settings and the table that ties each to its parameter name, default and
// limits. Both are zero until the table has been processed, so they must not be used before that.
int var_fflush_purge;
int var_fflush_refresh;

// Defaults are text with a unit, such as 12h, and the empty entry ends the table.
const CONFIG_TIME_TABLE flush_time_table[] = {
    {.name = "fast_flush_refresh_time",
     .defval = "12h",
     .target = &var_fflush_refresh,
     .min = 1,
     .max = 0},
    {.name = "fast_flush_purge_time",
     .defval = "7d",
     .target = &var_fflush_purge,
     .min = 1,
     .max = 0},
    {},
};

// listlogd_params.h - the parameters listlogd reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern int var_listlogd_reply_delay;

extern const CONFIG_TIME_TABLE listlogd_time_table[];

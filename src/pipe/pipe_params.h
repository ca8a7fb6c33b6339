// pipe_params.h - the parameters pipe reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern const CONFIG_TIME_TABLE pipe_time_table[];

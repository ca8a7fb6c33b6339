// spawn_params.h - the parameters spawn reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern int var_command_maxtime;

extern const CONFIG_TIME_TABLE spawn_time_table[];

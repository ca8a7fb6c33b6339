// spawn_params.cpp - the parameters spawn reads, their defaults and limits.
#include "spawn_params.h"

#include "argv.h"
#include "dict.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "scoped.h"
#include "set_eugid.h"
#include "spawn_command.h"
#include "vstream.h"

// Also the default for the per-service time limit that spawn looks up.
int var_command_maxtime;

// A max of 0 means no upper limit; the empty entry ends the table.
const CONFIG_TIME_TABLE spawn_time_table[] = {
    {.name = "command_time_limit",
     .defval = "1000s",
     .target = &var_command_maxtime,
     .min = 1,
     .max = 0},
    {},
};

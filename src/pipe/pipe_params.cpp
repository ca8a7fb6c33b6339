// pipe_params.cpp - the parameters pipe reads, their defaults and limits.
#include "pipe_params.h"

#include "bounce.h"
#include "defer.h"
#include "deliver_request.h"
#include "delivered_hdr.h"
#include "dict.h"
#include "flush_clnt.h"
#include "fold_addr.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "pipe.h"
#include "pipe_command.h"
#include "scoped.h"
#include "sent.h"
#include "set_eugid.h"
#include "stringops.h"
#include "vstream.h"

// Ties command_time_limit to var_command_maxtime, with a default of 1000s and a minimum of 1. The
// empty entry ends the table, so further parameters belong before it.
const CONFIG_TIME_TABLE pipe_time_table[] = {
    {.name = "command_time_limit",
     .defval = "1000s",
     .target = &var_command_maxtime,
     .min = 1,
     .max = 0},
    {},
};

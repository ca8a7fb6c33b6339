// pickup_params.cpp - the parameters pickup reads, their defaults and limits.
#include "pickup_params.h"

#include "input_transp.h"
#include "mail_open_ok.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "pickup.h"
#include "remove.h"
#include "scan_dir.h"
#include "set_ugid.h"
#include "watchdog.h"

// Ties pickup's two text parameters, both empty by default, to the variables that main() has
// filled through trigger_server_main(); the entry without a name ends the table.
const CONFIG_STR_TABLE pickup_str_table[] = {
    {.name = "content_filter", .defval = "", .target = &var_filter_xport, .min = 0, .max = 0},
    {.name = "receive_override_options",
     .defval = "",
     .target = &var_input_transp,
     .min = 0,
     .max = 0},
    {},
};

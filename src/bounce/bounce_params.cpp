// bounce_params.cpp - the notification service's parameter tables.
#include "bounce_params.h"

#include "mail_conf.h"

// Gives the service's settings their storage and ties each parameter name to a default, a range
// and the variable that receives the value. Each table ends with an empty entry, which marks its
// end for whoever walks it.
int var_bounce_limit;
int var_max_queue_time;
int var_delay_warn_time;
char *var_notify_classes;
char *var_bounce_rcpt;
char *var_2bounce_rcpt;
char *var_delay_rcpt;
char *var_bounce_tmpl;

// A max of 0 means no upper limit; as a real bound it would contradict the min of 1.
const CONFIG_INT_TABLE bounce_int_table[] = {
    {.name = "bounce_size_limit", .defval = 50000, .target = &var_bounce_limit, .min = 1, .max = 0},
    {},
};

// The default "5d" is 5 * 86400 = 432000 seconds, well below the max of 8640000, which is 100
// days.
const CONFIG_TIME_TABLE bounce_time_table[] = {
    {.name = "maximal_queue_lifetime",
     .defval = "5d",
     .target = &var_max_queue_time,
     .min = 0,
     .max = 8640000},
    {.name = "delay_warning_time",
     .defval = "0h",
     .target = &var_delay_warn_time,
     .min = 0,
     .max = 0},
    {},
};

// For strings, min is a length: a recipient needs at least one character.
const CONFIG_STR_TABLE bounce_str_table[] = {
    {.name = "notify_classes",
     .defval = "resource, software",
     .target = &var_notify_classes,
     .min = 0,
     .max = 0},
    {.name = "bounce_notice_recipient",
     .defval = "postmaster",
     .target = &var_bounce_rcpt,
     .min = 1,
     .max = 0},
    {.name = "2bounce_notice_recipient",
     .defval = "postmaster",
     .target = &var_2bounce_rcpt,
     .min = 1,
     .max = 0},
    {.name = "delay_notice_recipient",
     .defval = "postmaster",
     .target = &var_delay_rcpt,
     .min = 1,
     .max = 0},
    {.name = "bounce_template_file", .defval = "", .target = &var_bounce_tmpl, .min = 0, .max = 0},
    {},
};

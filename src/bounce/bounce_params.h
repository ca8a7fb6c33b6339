// bounce_params.h - the notification service's own parameters.
#pragma once

#include "mail_conf.h"

extern int var_bounce_limit;    // bounce_size_limit
extern int var_max_queue_time;  // maximal_queue_lifetime, seconds
extern int var_delay_warn_time; // delay_warning_time, seconds
extern char *var_notify_classes;
extern char *var_bounce_rcpt;  // bounce_notice_recipient
extern char *var_2bounce_rcpt; // 2bounce_notice_recipient
extern char *var_delay_rcpt;   // delay_notice_recipient
extern char *var_bounce_tmpl;  // bounce_template_file

extern const CONFIG_INT_TABLE bounce_int_table[];
extern const CONFIG_STR_TABLE bounce_str_table[];
extern const CONFIG_TIME_TABLE bounce_time_table[];

// schedd_params.cpp - the parameters schedd reads, their defaults and limits.
#include "schedd_params.h"

#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "schedd.h"

// Each row gives name, default, variable to fill, minimum and maximum. A maximum of 0 sets no
// ceiling, as the defaults above it show; only the discount, a percentage, is capped. The row with
// the null name ends the table and must stay last.
const CONFIG_INT_TABLE schedd_job_int_table[] = {
    {"schedd_message_recipient_minimum", 10, &var_schedd_msg_rcpt_limit, 1, 0},
    {"default_recipient_limit", 20000, &var_xport_rcpt_limit, 0, 0},
    {"default_extra_recipient_limit", 1000, &var_stack_rcpt_limit, 0, 0},
    {"default_recipient_refill_limit", 100, &var_xport_refill_limit, 1, 0},
    {"default_delivery_slot_cost", 5, &var_delivery_slot_cost, 0, 0},
    {"default_delivery_slot_loan", 3, &var_delivery_slot_loan, 0, 0},
    {"default_delivery_slot_discount", 50, &var_delivery_slot_discount, 0, 100},
    {"default_minimum_delivery_slots", 3, &var_min_delivery_slots, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// Defaults here are text with a time unit.
const CONFIG_TIME_TABLE schedd_job_time_table[] = {
    {"default_recipient_refill_delay", "5s", &var_xport_refill_delay, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

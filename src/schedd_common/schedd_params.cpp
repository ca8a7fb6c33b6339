// schedd_params.cpp - the queue manager's parameters and process-wide
// counters (the parameter tables are in schedd.cpp).
#include "schedd.h"

#include <ctime>

// Holds the storage for the scheduler's settings, its running totals and its clock. The clock is a
// replaceable function pointer, so code calling through it follows whichever function is assigned;
// by default that is the system time in whole seconds.
time_t (*schedd_now)(void) = [] { return time(nullptr); };

int var_schedd_active_limit;
int var_schedd_rcpt_limit;
int var_schedd_msg_rcpt_limit;
int var_xport_rcpt_limit;
int var_stack_rcpt_limit;
int var_xport_refill_limit;
int var_xport_refill_delay;
int var_delivery_slot_cost;
int var_delivery_slot_loan;
int var_delivery_slot_discount;
int var_min_delivery_slots;
int var_init_dest_concurrency;
int var_dest_con_limit;
int var_dest_rcpt_limit;
int var_local_rcpt_lim;
int var_local_con_lim;
int var_dest_fail_cohort_limit;
int var_dest_rate_delay;
int var_queue_run_delay;
int var_min_backoff_time;
int var_max_backoff_time;
int var_max_queue_time;
int var_dsn_queue_time;
int var_transport_retry_time;
int var_schedd_clog_warn_time;
int var_schedd_daemon_timeout;
int var_schedd_ipc_timeout;
// Like the integers above, these have static storage and start out zeroed, so each string is a
// null pointer until something sets it.
char *var_defer_xports;
char *var_conc_pos_feedback;
char *var_conc_neg_feedback;
char *var_def_filter_nexthop;
int var_verp_bounce_off;
int var_conc_feedback_debug;

int schedd_message_count;
int schedd_recipient_count;
// Raised in schedd_queue_create and lowered in schedd_queue_done.
int schedd_queue_count;
int schedd_deliver_concurrency;

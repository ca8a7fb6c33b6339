// schedd_tables.cpp - the parameters that both queue managers read; each
// program passes its own tables beside these.
#include "mail_params.h"
#include "schedd.h"

namespace {

// In seconds: 8640000 / 86400 is 100 days, the upper bound for both queue lifetimes below.
constexpr int SCHEDD_MAX_LIFETIME = 8640000;

} // namespace

// Each row gives name, default, target variable, minimum and maximum. A maximum of 0 stands for no
// upper bound, as rows with a minimum of 1 show. The limits that allow 0 use it for "no limit", as
// the concurrency tests in the scheduler do. The row with a null name ends the table and must stay
// last.
const CONFIG_INT_TABLE schedd_int_table[] = {
    {"schedd_message_active_limit", 20000, &var_schedd_active_limit, 1, 0},
    {"schedd_message_recipient_limit", 20000, &var_schedd_rcpt_limit, 1, 0},
    {"initial_destination_concurrency", 5, &var_init_dest_concurrency, 1, 0},
    {"default_destination_concurrency_limit", 20, &var_dest_con_limit, 0, 0},
    {"default_destination_recipient_limit", 50, &var_dest_rcpt_limit, 0, 0},
    {"local_destination_recipient_limit", 1, &var_local_rcpt_lim, 0, 0},
    {"local_destination_concurrency_limit", 2, &var_local_con_lim, 0, 0},
    {VAR_PROC_LIMIT, 100, &var_proc_limit, 1, 0},
    {"default_destination_concurrency_failed_cohort_limit", 1, &var_dest_fail_cohort_limit, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// A rate delay of 0 leaves concurrency alone, while any positive one forces it to 1 per
// destination. A clog warning time of 0 turns those warnings off, so its minimum must stay 0.
const CONFIG_TIME_TABLE schedd_time_table[] = {
    {"default_destination_rate_delay", "0s", &var_dest_rate_delay, 0, 0},
    {"queue_run_delay", "300s", &var_queue_run_delay, 1, 0},
    {"minimal_backoff_time", "300s", &var_min_backoff_time, 1, 0},
    {"maximal_backoff_time", "4000s", &var_max_backoff_time, 1, 0},
    {"maximal_queue_lifetime", "5d", &var_max_queue_time, 0, SCHEDD_MAX_LIFETIME},
    {"bounce_queue_lifetime", "5d", &var_dsn_queue_time, 0, SCHEDD_MAX_LIFETIME},
    {"transport_retry_time", "60s", &var_transport_retry_time, 1, 0},
    {"schedd_clog_warn_time", "300s", &var_schedd_clog_warn_time, 0, 0},
    {"schedd_daemon_timeout", "1000s", &var_schedd_daemon_timeout, 1, 0},
    {"schedd_ipc_timeout", "60s", &var_schedd_ipc_timeout, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The defaults of defer_transports and default_filter_nexthop are empty, and the code that uses
// them tests for that to skip the feature.
const CONFIG_STR_TABLE schedd_str_table[] = {
    {"defer_transports", "", &var_defer_xports, 0, 0},
    {"default_destination_concurrency_positive_feedback", "1", &var_conc_pos_feedback, 1, 0},
    {"default_destination_concurrency_negative_feedback", "1", &var_conc_neg_feedback, 1, 0},
    {"default_filter_nexthop", "", &var_def_filter_nexthop, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_BOOL_TABLE schedd_bool_table[] = {
    {"disable_verp_bounces", 0, &var_verp_bounce_off},
    {"destination_concurrency_feedback_debug", 0, &var_conc_feedback_debug},
    {nullptr, 0, nullptr},
};

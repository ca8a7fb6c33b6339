// batchind_params.cpp - the QMQP server's own settings.
#include "batchind.h"

// Set through the pointers in the tables below. Until the settings are read the numbers are 0 and
// the strings are null pointers.
int var_batchind_tmout;
int var_batchind_err_sleep;
char *var_batchind_clients;
int var_batchind_port_log;
char *var_filter_xport;
char *var_input_transp;

// The row of nulls ends the table, so a new setting goes above it.
const CONFIG_TIME_TABLE batchind_time_table[] = {
    {"batchind_timeout", "300s", &var_batchind_tmout, 1, 0},
    {"batchind_error_delay", "1s", &var_batchind_err_sleep, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_STR_TABLE batchind_str_table[] = {
    {"content_filter", "", &var_filter_xport, 0, 0},
    {"receive_override_options", "", &var_input_transp, 0, 0},
    {"batchind_authorized_clients", "", &var_batchind_clients, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_BOOL_TABLE batchind_bool_table[] = {
    {"batchind_client_port_logging", 0, &var_batchind_port_log},
    {nullptr, 0, nullptr},
};

// milter_params.cpp - the mail filter client's parameter tables.
#include "milter_params.h"

#include "milter.h"

// The string variables are null until the table below has been applied to them, and
// milter_macros_from_params() would pass those nulls on as unset lists.
char *var_milt_conn_macros;
char *var_milt_helo_macros;
char *var_milt_mail_macros;
char *var_milt_rcpt_macros;
char *var_milt_data_macros;
char *var_milt_eoh_macros;
char *var_milt_eod_macros;
char *var_milt_unk_macros;
char *var_milt_protocol;
char *var_milt_def_action;
int var_milt_conn_time;
int var_milt_cmd_time;
int var_milt_msg_time;

// Each row ties a parameter name and its default to the variable that receives the value. The
// macro lists have a minimum of 0 and may be empty; protocol and default action have a minimum of
// 1. The empty last row ends the table, so new rows go before it.
const CONFIG_STR_TABLE milter_str_table[] = {
    {.name = VAR_MILT_CONN_MACROS,
     .defval = DEF_MILT_CONN_MACROS,
     .target = &var_milt_conn_macros,
     .min = 0,
     .max = 0},
    {.name = VAR_MILT_HELO_MACROS,
     .defval = DEF_MILT_HELO_MACROS,
     .target = &var_milt_helo_macros,
     .min = 0,
     .max = 0},
    {.name = VAR_MILT_MAIL_MACROS,
     .defval = DEF_MILT_MAIL_MACROS,
     .target = &var_milt_mail_macros,
     .min = 0,
     .max = 0},
    {.name = VAR_MILT_RCPT_MACROS,
     .defval = DEF_MILT_RCPT_MACROS,
     .target = &var_milt_rcpt_macros,
     .min = 0,
     .max = 0},
    {.name = VAR_MILT_DATA_MACROS,
     .defval = DEF_MILT_DATA_MACROS,
     .target = &var_milt_data_macros,
     .min = 0,
     .max = 0},
    {.name = VAR_MILT_EOH_MACROS,
     .defval = DEF_MILT_EOH_MACROS,
     .target = &var_milt_eoh_macros,
     .min = 0,
     .max = 0},
    {.name = VAR_MILT_EOD_MACROS,
     .defval = DEF_MILT_EOD_MACROS,
     .target = &var_milt_eod_macros,
     .min = 0,
     .max = 0},
    {.name = VAR_MILT_UNK_MACROS,
     .defval = DEF_MILT_UNK_MACROS,
     .target = &var_milt_unk_macros,
     .min = 0,
     .max = 0},
    {.name = VAR_MILT_PROTOCOL,
     .defval = DEF_MILT_PROTOCOL,
     .target = &var_milt_protocol,
     .min = 1,
     .max = 0},
    {.name = VAR_MILT_DEF_ACTION,
     .defval = DEF_MILT_DEF_ACTION,
     .target = &var_milt_def_action,
     .min = 1,
     .max = 0},
    {},
};

// All three timeouts have a minimum of 1, which rules out zero. A maximum of 0 below that minimum
// can only mean that there is no upper limit.
const CONFIG_TIME_TABLE milter_time_table[] = {
    {.name = VAR_MILT_CONN_TIME,
     .defval = DEF_MILT_CONN_TIME,
     .target = &var_milt_conn_time,
     .min = 1,
     .max = 0},
    {.name = VAR_MILT_CMD_TIME,
     .defval = DEF_MILT_CMD_TIME,
     .target = &var_milt_cmd_time,
     .min = 1,
     .max = 0},
    {.name = VAR_MILT_MSG_TIME,
     .defval = DEF_MILT_MSG_TIME,
     .target = &var_milt_msg_time,
     .min = 1,
     .max = 0},
    {},
};

// All eight arguments have the same type, so the compiler would not notice two swapped lists; the
// order must match milter_macros_create(). The result is a copy that the caller frees, and later
// changes to the parameters do not reach it.
MILTER_MACROS *milter_macros_from_params(void) {
    return milter_macros_create(var_milt_conn_macros, var_milt_helo_macros, var_milt_mail_macros,
                                var_milt_rcpt_macros, var_milt_data_macros, var_milt_eoh_macros,
                                var_milt_eod_macros, var_milt_unk_macros);
}

// mail_params_private.h - the tables that mail_params_init() reads, so
// that a unit test can check every record; not for programs.
#pragma once

#include "mail_conf.h"

#include <span>

struct mail_params_tables {
    std::span<const CONFIG_STR_TABLE *const> str;
    std::span<const CONFIG_STR_FN_TABLE *const> str_fn;
    std::span<const CONFIG_INT_TABLE *const> int_tables;
    std::span<const CONFIG_LONG_TABLE *const> long_tables;
    std::span<const CONFIG_BOOL_TABLE *const> bool_tables;
    std::span<const CONFIG_TIME_TABLE *const> time_tables;
};

// Every table that mail_params_init() reads (a table added there is
// listed here too, beside it in mail_params.cpp).
const mail_params_tables &mail_params_table_list();

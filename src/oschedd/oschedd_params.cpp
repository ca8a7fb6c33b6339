// oschedd_params.cpp - the parameters oschedd reads, their defaults and limits.
#include "oschedd_params.h"

#include "mail_conf.h"
#include "mail_server.h"
#include "oschedd.h"

const CONFIG_INT_TABLE oschedd_int_table[] = {
    {"schedd_fudge_factor", 100, &var_schedd_fudge_factor, 10, 100},
    {nullptr, 0, nullptr, 0, 0},
};

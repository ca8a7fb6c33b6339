// listlogd_params.cpp - the parameters listlogd reads, their defaults and limits.
#include "listlogd_params.h"

#include "listlogd_query.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "vstream.h"

int var_listlogd_reply_delay;

const CONFIG_TIME_TABLE listlogd_time_table[] = {
    {"listlogd_reply_delay", "0s", &var_listlogd_reply_delay, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// verify_params.cpp - the parameters verify reads, their defaults and limits.
#include "verify_params.h"

#include "attr.h"
#include "data_redirect.h"
#include "deliver_flags.h"
#include "dict.h"
#include "dict_cache.h"
#include "events.h"
#include "htable.h"
#include "int_filt.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "post_mail.h"
#include "set_eugid.h"
#include "stringops.h"
#include "verify_clnt.h"
#include "verify_entry.h"
#include "verify_sender_addr.h"
#include "vstream.h"
#include "vstring.h"

// Storage for the verify settings, plus the tables that tie each parameter name to its default
// text and target variable. The variables start as null or 0 and hold a usable setting only after
// the tables have been processed. The sender address and its lifetime are filled through these
// tables too, but their variables are not defined here.
char *var_verify_map;
int var_verify_neg_exp;
int var_verify_neg_try;
int var_verify_pos_exp;
int var_verify_pos_try;
int var_verify_scan_cache;

const CONFIG_STR_TABLE verify_str_table[] = {
    {VAR_VERIFY_MAP, DEF_VERIFY_MAP, &var_verify_map, 0, 0},
    {VAR_VERIFY_SENDER, DEF_VERIFY_SENDER, &var_verify_sender, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The row with a null name ends the table, so new rows go above it. The four expire and refresh
// times have a minimum of 1, the last two settings a minimum of 0.
const CONFIG_TIME_TABLE verify_time_table[] = {
    {VAR_VERIFY_POS_EXP, DEF_VERIFY_POS_EXP, &var_verify_pos_exp, 1, 0},
    {VAR_VERIFY_POS_TRY, DEF_VERIFY_POS_TRY, &var_verify_pos_try, 1, 0},
    {VAR_VERIFY_NEG_EXP, DEF_VERIFY_NEG_EXP, &var_verify_neg_exp, 1, 0},
    {VAR_VERIFY_NEG_TRY, DEF_VERIFY_NEG_TRY, &var_verify_neg_try, 1, 0},
    {VAR_VERIFY_SCAN_CACHE, DEF_VERIFY_SCAN_CACHE, &var_verify_scan_cache, 0, 0},
    {VAR_VERIFY_SENDER_TTL, DEF_VERIFY_SENDER_TTL, &var_verify_sender_ttl, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

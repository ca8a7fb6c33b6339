// mailsubmit_params.cpp - the parameters mailsubmit reads, their defaults and limits.
#include "mailsubmit_params.h"

#include "argv.h"
#include "cmd_setup.h"
#include "debug_process.h"
#include "dsn_mask.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_run.h"
#include "mailsubmit.h"
#include "msg.h"
#include "mymalloc.h"
#include "name_code.h"
#include "set_ugid.h"
#include "stringops.h"
#include "sys_exits.h"
#include "user_acl.h"
#include "verp_sender.h"

// Holds the two string settings and the table that ties each to its name, default and limits. The
// table is only data: both pointers stay null until configuration code stores through the target
// addresses.
char *var_fix_line_endings;
char *var_submit_acl;

// The empty last entry marks the end, so new parameters go above it.
const CONFIG_STR_TABLE mailsubmit_str_table[] = {
    {.name = VAR_SUBMIT_ACL,
     .defval = DEF_SUBMIT_ACL,
     .target = &var_submit_acl,
     .min = 0,
     .max = 0},
    {.name = "mailsubmit_fix_line_endings",
     .defval = "always",
     .target = &var_fix_line_endings,
     .min = 1,
     .max = 0},
    {},
};

// lockmbox_params.cpp - the parameters lockmbox reads, their defaults and limits.
#include "lockmbox_params.h"

#include "cmd_setup.h"
#include "dsn_buf.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mbox_conf.h"
#include "mbox_open.h"
#include "msg.h"
#include "sys_exits.h"
#include "vstream.h"
#include "vstring.h"

// Supplies the mailbox lock setting that applies when no lock style is given on the command line;
// min 1 refuses an empty value, and the empty entry ends the table.
char *var_mailbox_lock;

const CONFIG_STR_TABLE lockmbox_str_table[] = {
    {.name = VAR_MAILBOX_LOCK,
     .defval = DEF_MAILBOX_LOCK,
     .target = &var_mailbox_lock,
     .min = 1,
     .max = 0},
    {},
};

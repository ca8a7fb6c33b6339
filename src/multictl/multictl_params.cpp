// multictl_params.cpp - the parameters multictl reads, their defaults and limits.
#include "multictl_params.h"

#include "argv.h"
#include "clean_env.h"
#include "cmd_setup.h"
#include "htable.h"
#include "mail_conf.h"
#include "mail_dirs.h"
#include "mail_params.h"
#include "mail_version.h"
#include "msg.h"
#include "multictl_paths.h"
#include "mymalloc.h"
#include "ring.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

// These three are filled through the targets in the table below when main passes it to
// get_mail_conf_str_table(), and are read only after that.
char *var_multictl_cntrl_cmds;
char *var_multictl_start_cmds;
char *var_multictl_stop_cmds;

// Each default is a list of words that word_in_list() splits on blanks or commas. The declaration
// gives no size, so the empty last entry marks the end; new entries go before it.
const CONFIG_STR_TABLE multictl_own_params[] = {
    {.name = "multictl_start_commands",
     .defval = "start",
     .target = &var_multictl_start_cmds,
     .min = 0,
     .max = 0},
    {.name = "multictl_stop_commands",
     .defval = "stop abort drain quick-stop",
     .target = &var_multictl_stop_cmds,
     .min = 0,
     .max = 0},
    {.name = "multictl_control_commands",
     .defval = "reload flush",
     .target = &var_multictl_cntrl_cmds,
     .min = 0,
     .max = 0},
    {},
};

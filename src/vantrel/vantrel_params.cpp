// vantrel_params.cpp - the parameters vantrel reads, their defaults and limits.
#include "vantrel_params.h"

#include "argv.h"
#include "clean_env.h"
#include "cmd_setup.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_version.h"
#include "msg.h"
#include "mymalloc.h"
#include "safe.h"
#include "stringops.h"

// Holds the installation paths that the control script needs but the shared setup does not read.
// The main program passes the table to the configuration reader, which fills these pointers, and
// then exports them to the script's environment. The reading must come first, because the export
// dereferences each pointer.
char *var_html_dir;
char *var_mailq_path;
char *var_mailsubmit_path;
char *var_manpage_dir;
char *var_newaliases_path;
char *var_readme_dir;
char *var_sample_dir;

// The names match those exported to the script. The empty last row ends the table, as no row count
// is passed along.
const CONFIG_STR_TABLE vantrel_own_params[] = {
    {.name = "mailsubmit_path",
     .defval = "/usr/local/sbin/mailsubmit",
     .target = &var_mailsubmit_path,
     .min = 1,
     .max = 0},
    {.name = "mailq_path",
     .defval = "/usr/local/bin/mailq",
     .target = &var_mailq_path,
     .min = 1,
     .max = 0},
    {.name = "newaliases_path",
     .defval = "/usr/local/bin/newaliases",
     .target = &var_newaliases_path,
     .min = 1,
     .max = 0},
    {.name = "manpage_directory",
     .defval = "/usr/local/man",
     .target = &var_manpage_dir,
     .min = 1,
     .max = 0},
    {.name = "sample_directory",
     .defval = "/usr/local/etc/vantrel",
     .target = &var_sample_dir,
     .min = 1,
     .max = 0},
    {.name = "readme_directory", .defval = "no", .target = &var_readme_dir, .min = 1, .max = 0},
    {.name = "html_directory", .defval = "no", .target = &var_html_dir, .min = 1, .max = 0},
    {},
};

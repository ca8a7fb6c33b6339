// vantrel_params.h - the parameters vantrel reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

extern char *var_html_dir;
extern char *var_mailq_path;
extern char *var_mailsubmit_path;
extern char *var_manpage_dir;
extern char *var_newaliases_path;
extern char *var_readme_dir;
extern char *var_sample_dir;

extern const CONFIG_STR_TABLE vantrel_own_params[];

// cryptrelay_params.cpp - the TLS proxy's settings, and the SMTP server's
// switches that their defaults name.
#include "cryptrelay_params.h"

namespace {

// Five tables tie parameter names and defaults to the variables declared here. Apart from the
// watchdog's, each cryptrelay_ default is a reference such as $ingressd_tls_CAfile, so an unset
// proxy parameter follows the SMTP server's. The variables are private to this file and only the
// tables are visible outside: whoever reads a table stores the values through its pointers. The
// referenced parameters must be known by then, which is why main passes the shared TLS tables
// before these.
int var_crly_watchdog;
int var_crly_tls_scache_tmout;
// Filled through crly_nint_table, because its default is a reference and not a number.
int var_crly_tls_ccert_vd;
// This switch and the next four are filled through crly_nbool_table, since their defaults are
// references too.
int var_crly_enforce_tls;
int var_crly_use_tls;
int var_crly_tls_always_ids;
int var_crly_tls_ask_ccert;
int var_crly_tls_req_ccert;
// The string settings start as null and hold text only once crly_str_table has been processed.
char *var_crly_tls_level;
char *var_crly_tls_CAfile;
char *var_crly_tls_CApath;
char *var_crly_tls_cert_file;
char *var_crly_tls_key_file;
char *var_crly_tls_dcert_file;
char *var_crly_tls_dkey_file;
char *var_crly_tls_eccert_file;
char *var_crly_tls_eckey_file;
char *var_crly_tls_dh1024;
char *var_crly_tls_dh512;
char *var_crly_tls_eecdh;
char *var_crly_tls_ciphers;
char *var_crly_tls_excl_ciph;
char *var_crly_tls_mand_ciph;
char *var_crly_tls_mand_excl;
char *var_crly_tls_proto;
char *var_crly_tls_mand_proto;
char *var_crly_tls_fpt_dgst;
char *var_crly_tls_loglevel;

// The SMTP server's switches that the defaults above name; its other TLS
// settings come with the shared TLS tables.
int var_ingressd_use_tls;
int var_ingressd_enforce_tls;
char *var_ingressd_tls_level;

} // namespace

// The first default is a reference and has no lower limit of its own; the watchdog has a literal
// default of 10s, which is also its lower limit, so it can be raised but not lowered.
const CONFIG_TIME_TABLE crly_time_table[] = {
    {"cryptrelay_tls_session_cache_timeout", "$ingressd_tls_session_cache_timeout",
     &var_crly_tls_scache_tmout, 0, 0},
    {"cryptrelay_watchdog_timeout", "10s", &var_crly_watchdog, 10, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// These rows take a number as default, so they cannot refer to another parameter. They supply the
// values that $ingressd_use_tls and $ingressd_enforce_tls in crly_nbool_table stand for.
const CONFIG_BOOL_TABLE crly_bool_table[] = {
    {"ingressd_use_tls", 0, &var_ingressd_use_tls},
    {"ingressd_enforce_tls", 0, &var_ingressd_enforce_tls},
    {nullptr, 0, nullptr},
};

// The ingressd_tls_security_level row stands ahead of the row whose default refers to it; keep
// that order. The other names behind a $ are not defined in this table.
const CONFIG_STR_TABLE crly_str_table[] = {
    {"ingressd_tls_security_level", "", &var_ingressd_tls_level, 0, 0},
    {"cryptrelay_tls_security_level", "$ingressd_tls_security_level", &var_crly_tls_level, 0, 0},
    {"cryptrelay_tls_CAfile", "$ingressd_tls_CAfile", &var_crly_tls_CAfile, 0, 0},
    {"cryptrelay_tls_CApath", "$ingressd_tls_CApath", &var_crly_tls_CApath, 0, 0},
    {"cryptrelay_tls_cert_file", "$ingressd_tls_cert_file", &var_crly_tls_cert_file, 0, 0},
    {"cryptrelay_tls_key_file", "$ingressd_tls_key_file", &var_crly_tls_key_file, 0, 0},
    {"cryptrelay_tls_dcert_file", "$ingressd_tls_dcert_file", &var_crly_tls_dcert_file, 0, 0},
    {"cryptrelay_tls_dkey_file", "$ingressd_tls_dkey_file", &var_crly_tls_dkey_file, 0, 0},
    {"cryptrelay_tls_eccert_file", "$ingressd_tls_eccert_file", &var_crly_tls_eccert_file, 0, 0},
    {"cryptrelay_tls_eckey_file", "$ingressd_tls_eckey_file", &var_crly_tls_eckey_file, 0, 0},
    {"cryptrelay_tls_dh1024_param_file", "$ingressd_tls_dh1024_param_file", &var_crly_tls_dh1024, 0,
     0},
    {"cryptrelay_tls_dh512_param_file", "$ingressd_tls_dh512_param_file", &var_crly_tls_dh512, 0,
     0},
    {"cryptrelay_tls_eecdh_grade", "$ingressd_tls_eecdh_grade", &var_crly_tls_eecdh, 0, 0},
    {"cryptrelay_tls_ciphers", "$ingressd_tls_ciphers", &var_crly_tls_ciphers, 0, 0},
    {"cryptrelay_tls_exclude_ciphers", "$ingressd_tls_exclude_ciphers", &var_crly_tls_excl_ciph, 0,
     0},
    {"cryptrelay_tls_mandatory_ciphers", "$ingressd_tls_mandatory_ciphers", &var_crly_tls_mand_ciph,
     0, 0},
    {"cryptrelay_tls_mandatory_exclude_ciphers", "$ingressd_tls_mandatory_exclude_ciphers",
     &var_crly_tls_mand_excl, 0, 0},
    {"cryptrelay_tls_protocols", "$ingressd_tls_protocols", &var_crly_tls_proto, 0, 0},
    {"cryptrelay_tls_mandatory_protocols", "$ingressd_tls_mandatory_protocols",
     &var_crly_tls_mand_proto, 0, 0},
    {"cryptrelay_tls_fingerprint_digest", "$ingressd_tls_fingerprint_digest",
     &var_crly_tls_fpt_dgst, 0, 0},
    {"cryptrelay_tls_loglevel", "$ingressd_tls_loglevel", &var_crly_tls_loglevel, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The default is text here, which lets an integer parameter borrow another one's value.
const CONFIG_NINT_TABLE crly_nint_table[] = {
    {"cryptrelay_tls_ccert_verifydepth", "$ingressd_tls_ccert_verifydepth", &var_crly_tls_ccert_vd,
     0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// As above, but for switches, which need no limits. With both names unset, cryptrelay_use_tls ends
// up with the 0 that crly_bool_table gives ingressd_use_tls.
const CONFIG_NBOOL_TABLE crly_nbool_table[] = {
    {"cryptrelay_use_tls", "$ingressd_use_tls", &var_crly_use_tls},
    {"cryptrelay_enforce_tls", "$ingressd_enforce_tls", &var_crly_enforce_tls},
    {"cryptrelay_tls_always_issue_session_ids", "$ingressd_tls_always_issue_session_ids",
     &var_crly_tls_always_ids},
    {"cryptrelay_tls_ask_ccert", "$ingressd_tls_ask_ccert", &var_crly_tls_ask_ccert},
    {"cryptrelay_tls_req_ccert", "$ingressd_tls_req_ccert", &var_crly_tls_req_ccert},
    {nullptr, nullptr, nullptr},
};

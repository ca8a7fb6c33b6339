// tls_params.cpp - the shared TLS library settings (cipher lists, curves,
// the random pool, certificate handling) and the SMTP server's TLS
// settings, which the TLS proxy's default to. Read and unused in a build
// without TLS.
#include "tls_params.h"

namespace {

// These variables are private to this code and are reached through the addresses in the tables
// below. Until a table is processed, the numbers are 0 and the strings null, so a value is
// meaningful only after that.
int var_tls_prng_upd_period;
int var_tls_reseed_period;
int var_tls_append_def_ca;
int var_tls_legacy_pkey_fpr;
int var_tls_preempt_clist;
int var_tls_daemon_rand_bytes;
int var_tls_rand_bytes;
// String rows take the address of a char pointer, the time, boolean and integer rows that of an
// int. Moving a setting to another kind of table can therefore mean changing its variable's type.
char *var_tls_bug_tweaks;
char *var_tls_eecdh_strong;
char *var_tls_eecdh_ultra;
char *var_tls_export_clist;
char *var_tls_high_clist;
char *var_tls_low_clist;
char *var_tls_medium_clist;
char *var_tls_null_clist;
char *var_tls_rand_exch_name;
char *var_tls_rand_source;

// The SMTP server's TLS settings (its level and the use and enforce
// switches are its own, as they take effect).
int var_ingressd_starttls_tmout;
int var_ingressd_tls_scache_tmout;
// Switches are plain int, as the boolean table stores through int pointers.
int var_ingressd_tls_always_ids;
int var_ingressd_tls_ask_ccert;
int var_ingressd_tls_rcvd_hdr;
int var_ingressd_tls_req_ccert;
int var_ingressd_tls_ccert_vd;
char *var_ingressd_tls_CAfile;
char *var_ingressd_tls_CApath;
char *var_ingressd_tls_cert_file;
char *var_ingressd_tls_key_file;
char *var_ingressd_tls_dcert_file;
char *var_ingressd_tls_dkey_file;
char *var_ingressd_tls_eccert_file;
char *var_ingressd_tls_eckey_file;
char *var_ingressd_tls_dh1024;
char *var_ingressd_tls_dh512;
char *var_ingressd_tls_eecdh;
char *var_ingressd_tls_ciphers;
char *var_ingressd_tls_excl_ciph;
char *var_ingressd_tls_mand_ciph;
char *var_ingressd_tls_mand_excl;
char *var_ingressd_tls_proto;
char *var_ingressd_tls_mand_proto;
char *var_ingressd_tls_fpt_dgst;
// Held as text, though its default is "0", so code that needs a number has to convert it.
char *var_ingressd_tls_loglevel;
char *var_ingressd_tls_scache_db;

} // namespace

// Defaults are text with a unit, here 3600 seconds, that is one hour. The row of nulls ends the
// table, here and in those that follow.
const CONFIG_TIME_TABLE tls_time_table[] = {
    {"tls_random_prng_update_period", "3600s", &var_tls_prng_upd_period, 1, 0},
    {"tls_random_reseed_period", "3600s", &var_tls_reseed_period, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Defaults here are numbers rather than text; all three switches start off.
const CONFIG_BOOL_TABLE tls_bool_table[] = {
    {"tls_append_default_CA", 0, &var_tls_append_def_ca},
    {"tls_legacy_public_key_fingerprints", 0, &var_tls_legacy_pkey_fpr},
    {"tls_preempt_cipherlist", 0, &var_tls_preempt_clist},
    {nullptr, 0, nullptr},
};

// Both amounts default to 32 bytes, which is 256 bits.
const CONFIG_INT_TABLE tls_int_table[] = {
    {"tls_daemon_random_bytes", 32, &var_tls_daemon_rand_bytes, 1, 0},
    {"tls_random_bytes", 32, &var_tls_rand_bytes, 1, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// Cipher lists use OpenSSL syntax: "!" removes a class for good, so a later word can't bring it
// back, and @STRENGTH sorts what is left by key length. All lists but the null one bar both aNULL
// (no authentication) and eNULL (no encryption); the null list asks for eNULL and still bars
// aNULL. The exchange file's name is built from data_directory, so it follows that setting.
const CONFIG_STR_TABLE tls_str_table[] = {
    {"tls_disable_workarounds", "", &var_tls_bug_tweaks, 0, 0},
    {"tls_eecdh_strong_curve", "prime256v1", &var_tls_eecdh_strong, 1, 0},
    {"tls_eecdh_ultra_curve", "secp384r1", &var_tls_eecdh_ultra, 1, 0},
    {"tls_export_cipherlist", "ALL:!aNULL:!eNULL:@STRENGTH", &var_tls_export_clist, 1, 0},
    {"tls_high_cipherlist", "HIGH:!aNULL:!eNULL:!MD5:@STRENGTH", &var_tls_high_clist, 1, 0},
    {"tls_low_cipherlist", "HIGH:MEDIUM:LOW:!aNULL:!eNULL:@STRENGTH", &var_tls_low_clist, 1, 0},
    {"tls_medium_cipherlist", "HIGH:MEDIUM:!aNULL:!eNULL:!MD5:@STRENGTH", &var_tls_medium_clist, 1,
     0},
    {"tls_null_cipherlist", "eNULL:!aNULL", &var_tls_null_clist, 1, 0},
    {"tls_random_exchange_name", "${data_directory}/prng_exch", &var_tls_rand_exch_name, 0, 0},
    {"tls_random_source", "dev:/dev/urandom", &var_tls_rand_source, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The first default depends on the stress parameter: "?" yields its text when the parameter is
// non-empty, ":" when it is empty. Exactly one part remains, giving "10s" under stress and "300s"
// otherwise.
const CONFIG_TIME_TABLE tls_server_time_table[] = {
    {"ingressd_starttls_timeout", "${stress?10}${stress:300}s", &var_ingressd_starttls_tmout, 1, 0},
    {"ingressd_tls_session_cache_timeout", "3600s", &var_ingressd_tls_scache_tmout, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Only the session id switch starts on.
const CONFIG_BOOL_TABLE tls_server_bool_table[] = {
    {"ingressd_tls_always_issue_session_ids", 1, &var_ingressd_tls_always_ids},
    {"ingressd_tls_ask_ccert", 0, &var_ingressd_tls_ask_ccert},
    {"ingressd_tls_received_header", 0, &var_ingressd_tls_rcvd_hdr},
    {"ingressd_tls_req_ccert", 0, &var_ingressd_tls_req_ccert},
    {nullptr, 0, nullptr},
};

const CONFIG_INT_TABLE tls_server_int_table[] = {
    {"ingressd_tls_ccert_verifydepth", 9, &var_ingressd_tls_ccert_vd, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// Each key file defaults to its certificate file through a "$" reference, so one file holding both
// needs only the certificate setting. In the protocol lists "!" excludes: SSLv2 and SSLv3 are
// barred and other versions are left alone. "strong" and "medium" are grade names; the curves and
// cipher strings themselves stand in tls_str_table.
const CONFIG_STR_TABLE tls_server_str_table[] = {
    {"ingressd_tls_CAfile", "", &var_ingressd_tls_CAfile, 0, 0},
    {"ingressd_tls_CApath", "", &var_ingressd_tls_CApath, 0, 0},
    {"ingressd_tls_cert_file", "", &var_ingressd_tls_cert_file, 0, 0},
    {"ingressd_tls_key_file", "$ingressd_tls_cert_file", &var_ingressd_tls_key_file, 0, 0},
    {"ingressd_tls_dcert_file", "", &var_ingressd_tls_dcert_file, 0, 0},
    {"ingressd_tls_dkey_file", "$ingressd_tls_dcert_file", &var_ingressd_tls_dkey_file, 0, 0},
    {"ingressd_tls_eccert_file", "", &var_ingressd_tls_eccert_file, 0, 0},
    {"ingressd_tls_eckey_file", "$ingressd_tls_eccert_file", &var_ingressd_tls_eckey_file, 0, 0},
    {"ingressd_tls_dh1024_param_file", "", &var_ingressd_tls_dh1024, 0, 0},
    {"ingressd_tls_dh512_param_file", "", &var_ingressd_tls_dh512, 0, 0},
    {"ingressd_tls_eecdh_grade", "strong", &var_ingressd_tls_eecdh, 0, 0},
    {"ingressd_tls_ciphers", "medium", &var_ingressd_tls_ciphers, 0, 0},
    {"ingressd_tls_exclude_ciphers", "", &var_ingressd_tls_excl_ciph, 0, 0},
    {"ingressd_tls_mandatory_ciphers", "medium", &var_ingressd_tls_mand_ciph, 0, 0},
    {"ingressd_tls_mandatory_exclude_ciphers", "", &var_ingressd_tls_mand_excl, 0, 0},
    {"ingressd_tls_protocols", "!SSLv2, !SSLv3", &var_ingressd_tls_proto, 0, 0},
    {"ingressd_tls_mandatory_protocols", "!SSLv2, !SSLv3", &var_ingressd_tls_mand_proto, 0, 0},
    {"ingressd_tls_fingerprint_digest", "sha256", &var_ingressd_tls_fpt_dgst, 1, 0},
    {"ingressd_tls_loglevel", "0", &var_ingressd_tls_loglevel, 0, 0},
    {"ingressd_tls_session_cache_database", "", &var_ingressd_tls_scache_db, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

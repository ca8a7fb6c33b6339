// smtp_params - the settings of the SMTP and LMTP client. One list gives
// both parameter sets: each entry names its "smtp_" and its "lmtp_"
// parameter (null where a set lacks it) with their defaults; entries
// without a prefix appear in both sets under one name.
#include "smtp_params.h"

#include "mymalloc.h"
#include "smtp.h"
#include "smtp_sasl.h"
#include "smtp_tables.h"

#include <vector>

// One variable serves both sets: smtp_helo_timeout and lmtp_lhlo_timeout both land in
// var_smtp_helo_tmout. A process therefore works with one set at a time, and loading the other
// would overwrite the first. Before the settings are read, numbers are 0 and strings are null, as
// for static variables without an initializer.
int var_smtp_conn_tmout;
int var_smtp_helo_tmout;
int var_smtp_mail_tmout;
int var_smtp_rcpt_tmout;
// The digits follow the phases of the transfer: 0 takes the data_init timeout (120s by default), 1
// the data_xfer timeout (180s) and 2 the data_done timeout (600s).
int var_smtp_data0_tmout;
int var_smtp_data1_tmout;
int var_smtp_data2_tmout;
int var_smtp_rset_tmout;
int var_smtp_quit_tmout;
int var_smtp_reuse_time;
// Holds connection_cache_time_limit, 2s by default. The similar name on the next line holds
// connection_cache_protocol_timeout, 5s by default.
int var_smtp_cache_conn;
int var_conn_cache_tmout;
int var_smtp_mxaddr_limit;
int var_smtp_mxsess_limit;
int var_smtp_line_limit;
char *var_smtp_pix_bug_words;
int var_smtp_pix_thresh;
int var_smtp_pix_delay;
char *var_smtp_helo_name;
// LMTP has no parameter for this, so smtp_param_tables() first gives it an empty string; otherwise
// it would stay null in an LMTP client.
char *var_smtp_fallback_relay;
char *var_best_mx_transp;
char *var_lmtp_tcp_port;
char *var_smtp_bind_addr;
char *var_smtp_bind_addr6;
char *var_smtp_tls_level;
char *var_smtp_tls_per_site;
char *var_smtp_tls_policy;
char *var_smtp_addr_pref;
char *var_smtp_host_lookup;
char *var_smtp_dns_res_opt;
char *var_notify_classes;
char *var_error_rcpt;
char *var_conn_cache_service;
int var_smtp_rand_addr;
int var_smtp_defer_mxaddr;
// The LMTP set has no entry for this flag, nor for the always and never EHLO flags below, so there
// they stay at 0.
int var_ign_mx_lookup_err;
int var_smtp_cname_overr;
int var_smtp_skip_5xx_greeting;
int var_smtp_always_ehlo;
int var_smtp_never_ehlo;
int var_smtp_skip_quit_resp;
int var_smtp_rec_deadline;
int var_smtp_quote_821_env;
// Read in the SMTP set too, under this same "lmtp_" name, as is lmtp_tcp_port.
int var_lmtp_assume_final;
int var_smtp_use_tls;
int var_smtp_enforce_tls;
int var_smtp_sasl_enable;
int var_smtp_cache_demand;
char *var_smtp_cache_dest;

// TLS settings: read, and unused in a build without TLS.
namespace {
// Internal linkage keeps these variables out of reach of other sources; they give the table rows a
// place to store the values. To use one elsewhere, move it out of this namespace and declare it in
// a header.
int var_smtp_starttls_tmout;
int var_smtp_tls_scache_tmout;
int var_smtp_tls_block_early;
int var_smtp_tls_enforce_peername;
int var_smtp_tls_note_offer;
int var_smtp_tls_scert_vd;
char *var_smtp_sasl_tls_opts;
char *var_smtp_sasl_tlsv_opts;
char *var_smtp_tls_CAfile;
char *var_smtp_tls_CApath;
char *var_smtp_tls_cert_file;
char *var_smtp_tls_ciphers;
char *var_smtp_tls_dcert_file;
char *var_smtp_tls_dkey_file;
char *var_smtp_tls_eccert_file;
char *var_smtp_tls_eckey_file;
char *var_smtp_tls_excl_ciph;
char *var_smtp_tls_fpt_cmatch;
char *var_smtp_tls_fpt_dgst;
char *var_smtp_tls_key_file;
char *var_smtp_tls_loglevel;
char *var_smtp_tls_mand_ciph;
char *var_smtp_tls_mand_excl;
char *var_smtp_tls_mand_proto;
char *var_smtp_tls_proto;
char *var_smtp_tls_sec_cmatch;
char *var_smtp_tls_scache_db;
char *var_smtp_tls_vfy_cmatch;
} // namespace

namespace {

// Defaults are text with a unit, such as "30s" or "90d". The two sets have separate ones because
// the connect timeout differs between them.
struct time_param {
    const char *smtp_name, *lmtp_name, *smtp_def, *lmtp_def;
    int *target;
    // Lowest accepted value: 1 rules out a zero timeout, 0 permits it.
    int min;
};

struct int_param {
    const char *smtp_name, *lmtp_name;
    int def;
    int *target;
    int min;
};

// A default may refer to another parameter as "$name". The reference has to stay within its own
// set, or an LMTP client would follow an "smtp_" parameter that its tables do not contain.
struct str_param {
    const char *smtp_name, *lmtp_name, *def;
    char **target;
    // For a string this is a minimum length: 1 refuses an empty value, as for smtp_helo_name, and
    // 0 allows it.
    int min;
    // Entries that leave this out get null, and def then serves LMTP as well.
    const char *lmtp_def = nullptr; // where it differs: a reference to an "lmtp_" name
};

// Where lmtp_name is null, lmtp_def is never used.
struct bool_param {
    const char *smtp_name, *lmtp_name;
    int smtp_def, lmtp_def;
    int *target;
};

// Rows are positional, so they depend on the field order of time_param. The connect timeout is the
// one row whose defaults differ, and its min of 0 is what lets the LMTP default "0s" through. A
// name given twice puts the parameter in both sets under that name.
const time_param time_params[] = {
    {"smtp_connect_timeout", "lmtp_connect_timeout", "30s", "0s", &var_smtp_conn_tmout, 0},
    {"smtp_helo_timeout", "lmtp_lhlo_timeout", "300s", "300s", &var_smtp_helo_tmout, 1},
    {"smtp_mail_timeout", "lmtp_mail_timeout", "300s", "300s", &var_smtp_mail_tmout, 1},
    {"smtp_rcpt_timeout", "lmtp_rcpt_timeout", "300s", "300s", &var_smtp_rcpt_tmout, 1},
    {"smtp_data_init_timeout", "lmtp_data_init_timeout", "120s", "120s", &var_smtp_data0_tmout, 1},
    {"smtp_data_xfer_timeout", "lmtp_data_xfer_timeout", "180s", "180s", &var_smtp_data1_tmout, 1},
    {"smtp_data_done_timeout", "lmtp_data_done_timeout", "600s", "600s", &var_smtp_data2_tmout, 1},
    {"smtp_rset_timeout", "lmtp_rset_timeout", "20s", "20s", &var_smtp_rset_tmout, 1},
    {"smtp_quit_timeout", "lmtp_quit_timeout", "300s", "300s", &var_smtp_quit_tmout, 1},
    {"smtp_pix_workaround_threshold_time", "lmtp_pix_workaround_threshold_time", "500s", "500s",
     &var_smtp_pix_thresh, 0},
    {"smtp_pix_workaround_delay_time", "lmtp_pix_workaround_delay_time", "10s", "10s",
     &var_smtp_pix_delay, 1},
    {"smtp_connection_reuse_time_limit", "lmtp_connection_reuse_time_limit", "300s", "300s",
     &var_smtp_reuse_time, 1},
    {"smtp_connection_cache_time_limit", "lmtp_connection_cache_time_limit", "2s", "2s",
     &var_smtp_cache_conn, 1},
    {"smtp_sasl_auth_cache_time", "lmtp_sasl_auth_cache_time", "90d", "90d",
     &var_smtp_sasl_cache_time, 0},
    {"connection_cache_protocol_timeout", "connection_cache_protocol_timeout", "5s", "5s",
     &var_conn_cache_tmout, 1},
    {"smtp_xforward_timeout", "lmtp_xforward_timeout", "300s", "300s", &var_smtp_xfwd_tmout, 1},
    {"smtp_starttls_timeout", "lmtp_starttls_timeout", "300s", "300s", &var_smtp_starttls_tmout, 1},
    {"smtp_tls_session_cache_timeout", "lmtp_tls_session_cache_timeout", "3600s", "3600s",
     &var_smtp_tls_scache_tmout, 0},
};

const int_param int_params[] = {
    {"smtp_mx_address_limit", "lmtp_mx_address_limit", 5, &var_smtp_mxaddr_limit, 0},
    {"smtp_mx_session_limit", "lmtp_mx_session_limit", 2, &var_smtp_mxsess_limit, 0},
    {"smtp_line_length_limit", "lmtp_line_length_limit", 998, &var_smtp_line_limit, 0},
    {"smtp_tls_scert_verifydepth", "lmtp_tls_scert_verifydepth", 9, &var_smtp_tls_scert_vd, 0},
};

// References can chain: smtp_sasl_tls_verified_security_options defaults to
// smtp_sasl_tls_security_options, which defaults to smtp_sasl_security_options, so a change to the
// last reaches all three unless one in between is set. The LMTP defaults repeat the chain with
// "lmtp_" names. A new entry that refers to an "smtp_" parameter needs its LMTP default as well.
const str_param str_params[] = {
    {"smtp_helo_name", "lmtp_lhlo_name", "$myhostname", &var_smtp_helo_name, 1},
    {"smtp_pix_workarounds", "lmtp_pix_workarounds", "disable_esmtp,delay_dotcrlf",
     &var_smtp_pix_bug_words, 0},
    {"smtp_fallback_relay", nullptr, "$fallback_relay", &var_smtp_fallback_relay, 0},
    {"best_mx_transport", "best_mx_transport", "", &var_best_mx_transp, 0},
    {"lmtp_tcp_port", "lmtp_tcp_port", "24", &var_lmtp_tcp_port, 0},
    {"smtp_bind_address", "lmtp_bind_address", "", &var_smtp_bind_addr, 0},
    {"smtp_bind_address6", "lmtp_bind_address6", "", &var_smtp_bind_addr6, 0},
    {"smtp_tls_security_level", "lmtp_tls_security_level", "", &var_smtp_tls_level, 0},
    {"smtp_tls_per_site", "lmtp_tls_per_site", "", &var_smtp_tls_per_site, 0},
    {"smtp_tls_policy_maps", "lmtp_tls_policy_maps", "", &var_smtp_tls_policy, 0},
    {"smtp_address_preference", "lmtp_address_preference", "any", &var_smtp_addr_pref, 1},
    {"smtp_host_lookup", "lmtp_host_lookup", "dns", &var_smtp_host_lookup, 1},
    {"smtp_dns_resolver_options", "lmtp_dns_resolver_options", "", &var_smtp_dns_res_opt, 0},
    {"smtp_sasl_password_maps", "lmtp_sasl_password_maps", "", &var_smtp_sasl_passwd, 0},
    {"smtp_connection_cache_destinations", "lmtp_connection_cache_destinations", "",
     &var_smtp_cache_dest, 0},
    {"smtp_sasl_type", "lmtp_sasl_type", "cyrus", &var_smtp_sasl_type, 1},
    {"smtp_sasl_path", "lmtp_sasl_path", "", &var_smtp_sasl_path, 0},
    {"smtp_sasl_security_options", "lmtp_sasl_security_options", "noplaintext, noanonymous",
     &var_smtp_sasl_opts, 0},
    {"smtp_sasl_mechanism_filter", "lmtp_sasl_mechanism_filter", "", &var_smtp_sasl_mechs, 0},
    {"smtp_sasl_auth_cache_name", "lmtp_sasl_auth_cache_name", "", &var_smtp_sasl_cache_name, 0},
    {"notify_classes", "notify_classes", "resource, software", &var_notify_classes, 0},
    {"error_notice_recipient", "error_notice_recipient", "postmaster", &var_error_rcpt, 1},
    {"connection_cache_service_name", "connection_cache_service_name", "connkeep",
     &var_conn_cache_service, 1},
    {"smtp_pix_workaround_maps", "lmtp_pix_workaround_maps", "", &var_smtp_pix_bug_maps, 0},
    {"smtp_discard_ehlo_keywords", "lmtp_discard_lhlo_keywords", "", &var_smtp_ehlo_dis_words, 0},
    {"smtp_discard_ehlo_keyword_address_maps", "lmtp_discard_lhlo_keyword_address_maps", "",
     &var_smtp_ehlo_dis_maps, 0},
    {"smtp_generic_maps", "lmtp_generic_maps", "", &var_smtp_generic_maps, 0},
    {"propagate_unmatched_extensions", "propagate_unmatched_extensions", "canonical, virtual",
     &var_prop_extension, 0},
    {"smtp_header_checks", "lmtp_header_checks", "", &var_smtp_head_chks, 0},
    {"smtp_mime_header_checks", "lmtp_mime_header_checks", "", &var_smtp_mime_chks, 0},
    {"smtp_nested_header_checks", "lmtp_nested_header_checks", "", &var_smtp_nest_chks, 0},
    {"smtp_body_checks", "lmtp_body_checks", "", &var_smtp_body_chks, 0},
    {"smtp_reply_filter", "lmtp_reply_filter", "", &var_smtp_resp_filter, 0},
    {"smtp_sasl_tls_security_options", "lmtp_sasl_tls_security_options",
     "$smtp_sasl_security_options", &var_smtp_sasl_tls_opts, 0, "$lmtp_sasl_security_options"},
    {"smtp_sasl_tls_verified_security_options", "lmtp_sasl_tls_verified_security_options",
     "$smtp_sasl_tls_security_options", &var_smtp_sasl_tlsv_opts, 0,
     "$lmtp_sasl_tls_security_options"},
    {"smtp_tls_CAfile", "lmtp_tls_CAfile", "", &var_smtp_tls_CAfile, 0},
    {"smtp_tls_CApath", "lmtp_tls_CApath", "", &var_smtp_tls_CApath, 0},
    {"smtp_tls_cert_file", "lmtp_tls_cert_file", "", &var_smtp_tls_cert_file, 0},
    {"smtp_tls_key_file", "lmtp_tls_key_file", "$smtp_tls_cert_file", &var_smtp_tls_key_file, 0,
     "$lmtp_tls_cert_file"},
    {"smtp_tls_dcert_file", "lmtp_tls_dcert_file", "", &var_smtp_tls_dcert_file, 0},
    {"smtp_tls_dkey_file", "lmtp_tls_dkey_file", "$smtp_tls_dcert_file", &var_smtp_tls_dkey_file, 0,
     "$lmtp_tls_dcert_file"},
    {"smtp_tls_eccert_file", "lmtp_tls_eccert_file", "", &var_smtp_tls_eccert_file, 0},
    {"smtp_tls_eckey_file", "lmtp_tls_eckey_file", "$smtp_tls_eccert_file",
     &var_smtp_tls_eckey_file, 0, "$lmtp_tls_eccert_file"},
    {"smtp_tls_ciphers", "lmtp_tls_ciphers", "medium", &var_smtp_tls_ciphers, 0},
    {"smtp_tls_exclude_ciphers", "lmtp_tls_exclude_ciphers", "", &var_smtp_tls_excl_ciph, 0},
    {"smtp_tls_mandatory_ciphers", "lmtp_tls_mandatory_ciphers", "medium", &var_smtp_tls_mand_ciph,
     0},
    {"smtp_tls_mandatory_exclude_ciphers", "lmtp_tls_mandatory_exclude_ciphers", "",
     &var_smtp_tls_mand_excl, 0},
    {"smtp_tls_protocols", "lmtp_tls_protocols", "!SSLv2, !SSLv3", &var_smtp_tls_proto, 0},
    {"smtp_tls_mandatory_protocols", "lmtp_tls_mandatory_protocols", "!SSLv2, !SSLv3",
     &var_smtp_tls_mand_proto, 0},
    {"smtp_tls_fingerprint_cert_match", "lmtp_tls_fingerprint_cert_match", "",
     &var_smtp_tls_fpt_cmatch, 0},
    {"smtp_tls_fingerprint_digest", "lmtp_tls_fingerprint_digest", "sha256", &var_smtp_tls_fpt_dgst,
     1},
    {"smtp_tls_secure_cert_match", "lmtp_tls_secure_cert_match", "nexthop, dot-nexthop",
     &var_smtp_tls_sec_cmatch, 0},
    {"smtp_tls_verify_cert_match", "lmtp_tls_verify_cert_match", "hostname",
     &var_smtp_tls_vfy_cmatch, 0},
    {"smtp_tls_loglevel", "lmtp_tls_loglevel", "0", &var_smtp_tls_loglevel, 0},
    {"smtp_tls_session_cache_database", "lmtp_tls_session_cache_database", "",
     &var_smtp_tls_scache_db, 0},
};

// Three flags have a null lmtp_name, so the LMTP set holds 19 of the 22. Among the flags in both
// sets, only the one for skipping the QUIT response has different defaults: 1 for SMTP, 0 for
// LMTP.
const bool_param bool_params[] = {
    {"smtp_randomize_addresses", "lmtp_randomize_addresses", 1, 1, &var_smtp_rand_addr},
    {"smtp_defer_if_no_mx_address_found", "lmtp_defer_if_no_mx_address_found", 0, 0,
     &var_smtp_defer_mxaddr},
    {"ignore_mx_lookup_error", nullptr, 0, 0, &var_ign_mx_lookup_err},
    {"smtp_cname_overrides_servername", "lmtp_cname_overrides_servername", 0, 0,
     &var_smtp_cname_overr},
    {"smtp_skip_5xx_greeting", "lmtp_skip_5xx_greeting", 1, 1, &var_smtp_skip_5xx_greeting},
    {"smtp_always_send_ehlo", nullptr, 1, 0, &var_smtp_always_ehlo},
    {"smtp_never_send_ehlo", nullptr, 0, 0, &var_smtp_never_ehlo},
    {"smtp_skip_quit_response", "lmtp_skip_quit_response", 1, 0, &var_smtp_skip_quit_resp},
    {"smtp_per_record_deadline", "lmtp_per_record_deadline", 0, 0, &var_smtp_rec_deadline},
    {"smtp_quote_rfc821_envelope", "lmtp_quote_rfc821_envelope", 1, 1, &var_smtp_quote_821_env},
    {"lmtp_assume_final", "lmtp_assume_final", 0, 0, &var_lmtp_assume_final},
    {"smtp_use_tls", "lmtp_use_tls", 0, 0, &var_smtp_use_tls},
    {"smtp_enforce_tls", "lmtp_enforce_tls", 0, 0, &var_smtp_enforce_tls},
    {"smtp_sasl_auth_enable", "lmtp_sasl_auth_enable", 0, 0, &var_smtp_sasl_enable},
    {"smtp_sender_dependent_authentication", "lmtp_sender_dependent_authentication", 0, 0,
     &var_smtp_sender_auth},
    {"smtp_sasl_auth_soft_bounce", "lmtp_sasl_auth_soft_bounce", 1, 1,
     &var_smtp_sasl_auth_soft_bounce},
    {"smtp_send_dummy_mail_auth", "lmtp_send_dummy_mail_auth", 0, 0, &var_smtp_dummy_mail_auth},
    {"smtp_connection_cache_on_demand", "lmtp_connection_cache_on_demand", 1, 1,
     &var_smtp_cache_demand},
    {"smtp_send_xforward_command", "lmtp_send_xforward_command", 0, 0, &var_smtp_send_xforward},
    {"smtp_tls_block_early_mail_reply", "lmtp_tls_block_early_mail_reply", 0, 0,
     &var_smtp_tls_block_early},
    {"smtp_tls_enforce_peername", "lmtp_tls_enforce_peername", 1, 1,
     &var_smtp_tls_enforce_peername},
    {"smtp_tls_note_starttls_offer", "lmtp_tls_note_starttls_offer", 0, 0,
     &var_smtp_tls_note_offer},
};

// Turns one list into a table for one set: it picks each entry's name for that set, skips entries
// without one and lets make() fill the row. The caller names Out, and the other types are deduced.
// Taking the list by reference keeps it an array, so the loop knows its length.
template <typename Out, typename In, typename Make>
const Out *build(const In &params, bool lmtp, Make make) {
    // The vector is never deleted: the caller gets a pointer into its storage, which has to stay
    // valid as long as the table is used.
    auto *table = new std::vector<Out>;
    for (const auto &p : params) {
        const char *name = lmtp ? p.lmtp_name : p.smtp_name;
        // With lmtp true this drops smtp_fallback_relay, for example. Pushed with a null name, its
        // row would look like the end marker and hide the rows after it.
        if (name)
            table->push_back(make(p, name));
    }
    // An empty row with a null name closes the table, because the caller gets no length. For the
    // flags this makes 23 rows for SMTP and 20 for LMTP.
    table->push_back(Out{});
    // The address is taken after the last push_back(), since growth can move the rows.
    return table->data();
}

} // namespace

// Builds the four tables for the chosen set without reading any configuration. Call it before the
// settings are loaded: it resets var_smtp_fallback_relay, so a later call would lose the loaded
// value. Each call allocates new tables.
SMTP_PARAM_TABLES smtp_param_tables(bool lmtp) {
    // Variables that a set lacks keep their built-in values.
    var_smtp_fallback_relay = mystrdup("");
    SMTP_PARAM_TABLES tables;
    // Capturing lmtp by reference works because build() makes its last call to the lambda before
    // it returns. The lists carry no upper bounds, so max is 0 in each row.
    tables.time = build<CONFIG_TIME_TABLE>(time_params, lmtp, [&](const time_param &p, auto n) {
        return CONFIG_TIME_TABLE{.name = n,
                                 .defval = lmtp ? p.lmtp_def : p.smtp_def,
                                 .target = p.target,
                                 .min = p.min,
                                 .max = 0};
    });
    // Nothing is captured, since an integer default is the same in both sets.
    tables.ints = build<CONFIG_INT_TABLE>(int_params, lmtp, [](const int_param &p, auto n) {
        return CONFIG_INT_TABLE{
            .name = n, .defval = p.def, .target = p.target, .min = p.min, .max = 0};
    });
    // For LMTP a separate default wins where there is one: smtp_tls_key_file gets
    // "$smtp_tls_cert_file" and lmtp_tls_key_file gets "$lmtp_tls_cert_file". The ciphers entry
    // has none, so both sets get "medium".
    tables.str = build<CONFIG_STR_TABLE>(str_params, lmtp, [&](const str_param &p, auto n) {
        return CONFIG_STR_TABLE{.name = n,
                                .defval = lmtp && p.lmtp_def ? p.lmtp_def : p.def,
                                .target = p.target,
                                .min = p.min,
                                .max = 0};
    });
    tables.bools = build<CONFIG_BOOL_TABLE>(bool_params, lmtp, [&](const bool_param &p, auto n) {
        return CONFIG_BOOL_TABLE{
            .name = n, .defval = lmtp ? p.lmtp_def : p.smtp_def, .target = p.target};
    });
    return tables;
}

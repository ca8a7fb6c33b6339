// cleanup_init.cpp - the cleanup service's parameters and start-up hooks.
#include "argv.h"
#include "cleanup.h"
#include "dict.h"
#include "escape.h"
#include "ext_prop.h"
#include "file_limit.h"
#include "flush_clnt.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "maps.h"
#include "match_list.h"
#include "milter.h"
#include "milter_params.h"
#include "msg.h"
#include "name_mask.h"
#include "vstring.h"

#include <cstdlib>

// Holds the service's configuration and turns it into the objects that message processing uses.
// The tables tie each parameter name and default to a var_ variable, and they have to be loaded
// before the hooks run, since the hooks dereference the strings unchecked. cleanup_pre_jail then
// opens lookup tables, parses class lists and sets up the filters, cleanup_post_jail sets the file
// limit and character sets, and cleanup_pre_accept watches for changed tables. An optional feature
// with an empty parameter leaves its global pointer null.
int var_hopcount_limit;
int var_dup_filter_limit;
int var_qattr_count_limit;
int var_virt_recur_limit;
int var_virt_expan_limit;
int var_body_check_len;
int var_enable_orcpt;
// Nonzero makes request_notice send a plain notice even when the message carries VERP delimiters.
int var_verp_bounce_off;
int var_auto_8bit_enc_hdr;
int var_always_add_hdrs;
// In seconds, as it is added to the arrival time. Zero means that the service writes no warning
// record of its own.
int var_delay_warn_time;
char *var_canonical_maps;
char *var_send_canon_maps;
char *var_rcpt_canon_maps;
char *var_canon_classes;
char *var_send_canon_classes;
char *var_rcpt_canon_classes;
char *var_virt_alias_maps;
char *var_masq_domains;
char *var_masq_exceptions;
char *var_masq_classes;
char *var_empty_addr;
char *var_header_checks;
char *var_body_checks;
char *var_mimehdr_checks;
char *var_nesthdr_checks;
char *var_prop_extension;
// Empty means no automatic copy. Otherwise cleanup_extracted_finish adds this address just before
// the end record.
char *var_always_bcc;
char *var_send_bcc_maps;
char *var_rcpt_bcc_maps;
char *var_undisclosed_hdr;
// When empty, the "remote" rewriting context of a message is turned into null.
char *var_remote_rwr_domain;
char *var_reject_chars;
char *var_strip_chars;
char *var_non_ingressd_milters;
char *var_milt_head_checks;
char *var_milt_daemon_name;
char *var_milt_v;

// The columns are name, default, target, minimum and maximum. A maximum of 0 means no upper bound,
// as the default of 50 already exceeds it. The null row ends the table and has to stay last.
CONFIG_INT_TABLE cleanup_int_table[] = {
    {"hopcount_limit", 50, &var_hopcount_limit, 1, 0},
    {"duplicate_filter_limit", 1000, &var_dup_filter_limit, 0, 0},
    {"queue_file_attribute_count_limit", 100, &var_qattr_count_limit, 1, 0},
    {"virtual_alias_recursion_limit", 1000, &var_virt_recur_limit, 1, 0},
    {"virtual_alias_expansion_limit", 1000, &var_virt_expan_limit, 1, 0},
    {"body_checks_size_limit", 51200, &var_body_check_len, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

CONFIG_BOOL_TABLE cleanup_bool_table[] = {
    {"enable_original_recipient", 1, &var_enable_orcpt},
    {"disable_verp_bounces", 0, &var_verp_bounce_off},
    {"detect_8bit_encoding_header", 1, &var_auto_8bit_enc_hdr},
    {"always_add_missing_headers", 0, &var_always_add_hdrs},
    {nullptr, 0, nullptr},
};

// The default of "0h" yields 0 and so turns delay warnings off.
CONFIG_TIME_TABLE cleanup_time_table[] = {
    {"delay_warning_time", "0h", &var_delay_warn_time, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The last two numbers bound the length: a minimum of 1, as for canonical_classes, forbids an
// empty value. A default with a dollar sign takes the value of another parameter, so
// mime_header_checks follows header_checks until it is set itself.
CONFIG_STR_TABLE cleanup_str_table[] = {
    {"canonical_maps", "", &var_canonical_maps, 0, 0},
    {"sender_canonical_maps", "", &var_send_canon_maps, 0, 0},
    {"recipient_canonical_maps", "", &var_rcpt_canon_maps, 0, 0},
    {"canonical_classes", "envelope_sender, envelope_recipient, header_sender, header_recipient",
     &var_canon_classes, 1, 0},
    {"sender_canonical_classes", "envelope_sender, header_sender", &var_send_canon_classes, 1, 0},
    {"recipient_canonical_classes", "envelope_recipient, header_recipient", &var_rcpt_canon_classes,
     1, 0},
    {"virtual_alias_maps", "$virtual_maps", &var_virt_alias_maps, 0, 0},
    {"masquerade_domains", "", &var_masq_domains, 0, 0},
    {"masquerade_exceptions", "", &var_masq_exceptions, 0, 0},
    {"masquerade_classes", "envelope_sender, header_sender, header_recipient", &var_masq_classes, 0,
     0},
    {"empty_address_recipient", "MAILER-DAEMON", &var_empty_addr, 1, 0},
    {"header_checks", "", &var_header_checks, 0, 0},
    {"body_checks", "", &var_body_checks, 0, 0},
    {"mime_header_checks", "$header_checks", &var_mimehdr_checks, 0, 0},
    {"nested_header_checks", "$header_checks", &var_nesthdr_checks, 0, 0},
    {"propagate_unmatched_extensions", "canonical, virtual", &var_prop_extension, 0, 0},
    {"always_bcc", "", &var_always_bcc, 0, 0},
    {"sender_bcc_maps", "", &var_send_bcc_maps, 0, 0},
    {"recipient_bcc_maps", "", &var_rcpt_bcc_maps, 0, 0},
    {"undisclosed_recipients_header", "", &var_undisclosed_hdr, 0, 0},
    {"remote_header_rewrite_domain", "", &var_remote_rwr_domain, 0, 0},
    {"message_reject_characters", "", &var_reject_chars, 0, 0},
    {"message_strip_characters", "", &var_strip_chars, 0, 0},
    {"non_ingressd_milters", "", &var_non_ingressd_milters, 0, 0},
    {"milter_header_checks", "", &var_milt_head_checks, 0, 0},
    {"milter_macro_daemon_name", "$myhostname", &var_milt_daemon_name, 0, 0},
    {"milter_macro_v", "$mail_name $mail_version", &var_milt_v, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Bit masks of CLEANUP_CANON_FLAG values, computed once at start-up from the class lists.
int cleanup_comm_canon_flags;
int cleanup_send_canon_flags;
int cleanup_rcpt_canon_flags;
int cleanup_masq_flags;
// Null while masquerade_domains is empty.
ARGV *cleanup_masq_domains;
MATCH_LIST *cleanup_masq_exceptions;
int cleanup_ext_prop_mask;
// Null when no characters are configured, as is the strip set below.
VSTRING *cleanup_reject_chars;
VSTRING *cleanup_strip_chars;
// Null unless non_ingressd_milters names a filter.
MILTERS *cleanup_milters;

// A map pointer is null when its parameter is empty, so code that does a lookup has to test it
// first.
MAPS *cleanup_comm_canon_maps;
MAPS *cleanup_send_canon_maps;
MAPS *cleanup_rcpt_canon_maps;
MAPS *cleanup_virt_alias_maps;
MAPS *cleanup_header_checks;
MAPS *cleanup_mimehdr_checks;
MAPS *cleanup_nesthdr_checks;
MAPS *cleanup_body_checks;
MAPS *cleanup_send_bcc_maps;
MAPS *cleanup_rcpt_bcc_maps;

namespace {

// Serves both canonical_classes and masquerade_classes, which may name senders and recipients
// alike.
constexpr NAME_MASK all_classes[] = {
    {"envelope_sender", CLEANUP_CANON_FLAG_ENV_FROM},
    {"envelope_recipient", CLEANUP_CANON_FLAG_ENV_RCPT},
    {"header_sender", CLEANUP_CANON_FLAG_HDR_FROM},
    {"header_recipient", CLEANUP_CANON_FLAG_HDR_RCPT},
    {nullptr, 0},
};
// Leaves out the recipient classes on purpose of the lookup: naming one in
// sender_canonical_classes is then an unknown word and fatal.
constexpr NAME_MASK sender_classes[] = {
    {"envelope_sender", CLEANUP_CANON_FLAG_ENV_FROM},
    {"header_sender", CLEANUP_CANON_FLAG_HDR_FROM},
    {nullptr, 0},
};
constexpr NAME_MASK recipient_classes[] = {
    {"envelope_recipient", CLEANUP_CANON_FLAG_ENV_RCPT},
    {"header_recipient", CLEANUP_CANON_FLAG_HDR_RCPT},
    {nullptr, 0},
};

int class_mask(const char *name, const NAME_MASK *table, const char *value) {
    // Combines the bits of the listed words: "envelope_sender, header_sender" gives ENV_FROM |
    // HDR_FROM. An unknown word ends the process at start-up instead of being skipped. The name
    // serves the error message.
    return name_mask_delim_opt(name, table, value, NAME_MASK_DEFAULT_DELIM, NAME_MASK_FATAL);
}

MAPS *open_maps(const char *title, const char *value, int flags) {
    // An empty parameter opens nothing, which lets callers tell "not configured" from a lookup
    // without a result.
    return *value ? maps_create(title, value, flags) : nullptr;
}

} // namespace

void cleanup_pre_jail(char *, char **) {
    // Address lookups ignore case through the folding flag. The header and body checks below are
    // opened without it.
    const int addr_flags = DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX;

    // Opened in the hook before the jail, because the table files may be out of reach afterwards.
    cleanup_comm_canon_maps = open_maps("canonical_maps", var_canonical_maps, addr_flags);
    cleanup_send_canon_maps = open_maps("sender_canonical_maps", var_send_canon_maps, addr_flags);
    cleanup_rcpt_canon_maps =
        open_maps("recipient_canonical_maps", var_rcpt_canon_maps, addr_flags);
    cleanup_virt_alias_maps = open_maps("virtual_alias_maps", var_virt_alias_maps, addr_flags);
    cleanup_send_bcc_maps = open_maps("sender_bcc_maps", var_send_bcc_maps, addr_flags);
    cleanup_rcpt_bcc_maps = open_maps("recipient_bcc_maps", var_rcpt_bcc_maps, addr_flags);
    cleanup_header_checks = open_maps("header_checks", var_header_checks, DICT_FLAG_LOCK);
    cleanup_mimehdr_checks = open_maps("mime_header_checks", var_mimehdr_checks, DICT_FLAG_LOCK);
    // With the default settings this and the MIME checks have the same value as header_checks, yet
    // each gets its own map and title.
    cleanup_nesthdr_checks = open_maps("nested_header_checks", var_nesthdr_checks, DICT_FLAG_LOCK);
    cleanup_body_checks = open_maps("body_checks", var_body_checks, DICT_FLAG_LOCK);

    cleanup_comm_canon_flags = class_mask("canonical_classes", all_classes, var_canon_classes);
    cleanup_send_canon_flags =
        class_mask("sender_canonical_classes", sender_classes, var_send_canon_classes);
    cleanup_rcpt_canon_flags =
        class_mask("recipient_canonical_classes", recipient_classes, var_rcpt_canon_classes);
    cleanup_masq_flags = class_mask("masquerade_classes", all_classes, var_masq_classes);
    // Commas and white space both separate, and a run of them counts as one: "one, two" gives two
    // entries.
    if (*var_masq_domains)
        cleanup_masq_domains = argv_split(var_masq_domains, " ,\t\r\n");
    if (*var_masq_exceptions)
        cleanup_masq_exceptions =
            match_list_init(MATCH_FLAG_ERROR_RETURN, var_masq_exceptions, 1, match_string);

    if (*var_non_ingressd_milters) {
        // The filter parameters have tables of their own, loaded just when filters are configured.
        // This has to precede milter_new, whose arguments are the variables that these calls fill.
        get_mail_conf_str_table(milter_str_table);
        get_mail_conf_time_table(milter_time_table);
        cleanup_milters = milter_new(var_non_ingressd_milters, var_milt_conn_time,
                                     var_milt_cmd_time, var_milt_msg_time, var_milt_protocol,
                                     var_milt_def_action, milter_macros_from_params());
    }
    // Runs whether or not filters are configured.
    flush_init();
}

// The queue file holds the envelope and the headers that the system adds
// besides the message text: the exact size limit of the text is the
// receiving servers' to enforce; here it only bounds the whole file.
void cleanup_post_jail(char *, char **) {
    // With a message limit of 10240000 and a header limit of 102400 the file may grow to 10342400
    // bytes. Both are widened before the addition, so the sum cannot overflow an int. A message
    // limit of 0 sets no limit here.
    if (var_message_limit > 0)
        set_file_limit((off_t)var_message_limit + (off_t)var_header_limit);
    cleanup_ext_prop_mask = ext_prop_mask("propagate_unmatched_extensions", var_prop_extension);
    // Escapes in the parameter become the bytes they stand for. The result is a VSTRING with its
    // own length, so a zero byte can be part of the set.
    if (*var_reject_chars)
        cleanup_reject_chars = unescape(vstring_alloc(10), var_reject_chars);
    if (*var_strip_chars)
        cleanup_strip_chars = unescape(vstring_alloc(10), var_strip_chars);
}

void cleanup_pre_accept(char *, char **) {
    // The maps are opened once per process, so a changed table takes effect through a restart.
    // Checking before a client is accepted keeps that from interrupting a message.
    mail_server_restart_if_tables_changed();
}

// smtp_tables - the client's tables and content checks, opened once per
// process. Table-list titles are the "smtp_" parameter names in either
// protocol, so that log lines read the same.
#include "smtp_tables.h"

#include "ext_prop.h"
#include "smtp_content.h"

#include <fcntl.h>

char *var_smtp_pix_bug_maps;
char *var_smtp_ehlo_dis_words;
char *var_smtp_ehlo_dis_maps;
char *var_smtp_generic_maps;
char *var_prop_extension;
char *var_smtp_head_chks;
char *var_smtp_mime_chks;
char *var_smtp_nest_chks;
char *var_smtp_body_chks;
char *var_smtp_resp_filter;
int var_smtp_send_xforward;
int var_smtp_xfwd_tmout;

MAPS *smtp_ehlo_dis_maps;
MAPS *smtp_pix_bug_maps;
MAPS *smtp_generic_maps;
HBC_CHECKS *smtp_header_checks;
HBC_CHECKS *smtp_body_checks;
DICT *smtp_chat_resp_filt;
int smtp_ext_prop_mask;

namespace {

MAPS *open_maps(const char *title, const char *value, int flags) {
    return *value ? maps_create(title, value, flags) : nullptr;
}

} // namespace

void smtp_tables_init(void) {
    smtp_ehlo_dis_maps =
        open_maps("smtp_discard_ehlo_keyword_address_maps", var_smtp_ehlo_dis_maps, DICT_FLAG_LOCK);
    smtp_pix_bug_maps =
        open_maps("smtp_pix_workaround_maps", var_smtp_pix_bug_maps, DICT_FLAG_LOCK);
    smtp_ext_prop_mask = ext_prop_mask("propagate_unmatched_extensions", var_prop_extension);
    smtp_generic_maps =
        open_maps("smtp_generic_maps", var_smtp_generic_maps, DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX);
    smtp_header_checks = hbc_header_checks_create(
        "smtp_header_checks", var_smtp_head_chks, "smtp_mime_header_checks", var_smtp_mime_chks,
        "smtp_nested_header_checks", var_smtp_nest_chks, &smtp_hbc_call_backs);
    smtp_body_checks =
        hbc_body_checks_create("smtp_body_checks", var_smtp_body_chks, &smtp_hbc_call_backs);
    if (*var_smtp_resp_filter) {
        smtp_chat_resp_filt =
            dict_open(var_smtp_resp_filter, O_RDONLY, DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX);
        // Registered, so that a changed table restarts the process.
        dict_register(var_smtp_resp_filter, smtp_chat_resp_filt);
    }
}

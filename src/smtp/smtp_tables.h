// smtp_tables.h - the lookup tables and content checks that the SMTP and
// LMTP client opens once at start-up: per-server EHLO keyword discarding
// and firewall workarounds, generic address mapping, header and body
// checks on output, and the reply filter.
#pragma once
#include "dict.h"
#include "header_body_checks.h"
#include "maps.h"

// Settings read with the rest of the client's parameters.
extern char *var_smtp_pix_bug_maps;
extern char *var_smtp_ehlo_dis_words;
extern char *var_smtp_ehlo_dis_maps;
extern char *var_smtp_generic_maps;
extern char *var_prop_extension;
extern char *var_smtp_head_chks;
extern char *var_smtp_mime_chks;
extern char *var_smtp_nest_chks;
extern char *var_smtp_body_chks;
extern char *var_smtp_resp_filter;
extern int var_smtp_send_xforward;
extern int var_smtp_dummy_mail_auth;
extern int var_smtp_xfwd_tmout;
extern char *var_notify_classes;
extern char *var_error_rcpt;

// Each is null when its parameter is empty.
extern MAPS *smtp_ehlo_dis_maps; // server address -> EHLO keywords to ignore
extern MAPS *smtp_pix_bug_maps;  // server address -> workaround words
extern MAPS *smtp_generic_maps;  // address -> address, on output
extern HBC_CHECKS *smtp_header_checks;
extern HBC_CHECKS *smtp_body_checks;
extern DICT *smtp_chat_resp_filt; // reply line -> replacement line
extern int smtp_ext_prop_mask;    // EXT_PROP_* of propagate_unmatched_extensions

// Opens what is configured; bad table names stop the process. Called once,
// before privileges are dropped.
void smtp_tables_init(void);

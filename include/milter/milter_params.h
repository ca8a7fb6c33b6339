// milter_params.h - the mail filter client's parameters, shared by the
// SMTP server and the cleanup service: the macro name lists per stage, the
// protocol words, the default action and the three time limits. A program
// that uses filters adds the two tables to its own parameter tables.
#pragma once

#include "mail_conf.h"

#define VAR_MILT_CONN_MACROS "milter_connect_macros"
#define DEF_MILT_CONN_MACROS "j {daemon_name} v"
extern char *var_milt_conn_macros;

#define VAR_MILT_HELO_MACROS "milter_helo_macros"
#define DEF_MILT_HELO_MACROS "{tls_version} {cipher} {cipher_bits} {cert_subject} {cert_issuer}"
extern char *var_milt_helo_macros;

#define VAR_MILT_MAIL_MACROS "milter_mail_macros"
#define DEF_MILT_MAIL_MACROS                                                                       \
    "i {auth_type} {auth_authen} {auth_author} {mail_addr} {mail_host} {mail_mailer}"
extern char *var_milt_mail_macros;

#define VAR_MILT_RCPT_MACROS "milter_rcpt_macros"
#define DEF_MILT_RCPT_MACROS "i {rcpt_addr} {rcpt_host} {rcpt_mailer}"
extern char *var_milt_rcpt_macros;

#define VAR_MILT_DATA_MACROS "milter_data_macros"
#define DEF_MILT_DATA_MACROS "i"
extern char *var_milt_data_macros;

#define VAR_MILT_EOH_MACROS "milter_end_of_header_macros"
#define DEF_MILT_EOH_MACROS "i"
extern char *var_milt_eoh_macros;

#define VAR_MILT_EOD_MACROS "milter_end_of_data_macros"
#define DEF_MILT_EOD_MACROS "i"
extern char *var_milt_eod_macros;

#define VAR_MILT_UNK_MACROS "milter_unknown_command_macros"
#define DEF_MILT_UNK_MACROS ""
extern char *var_milt_unk_macros;

#define VAR_MILT_PROTOCOL "milter_protocol"
#define DEF_MILT_PROTOCOL "6"
extern char *var_milt_protocol;

#define VAR_MILT_DEF_ACTION "milter_default_action"
#define DEF_MILT_DEF_ACTION "tempfail"
extern char *var_milt_def_action;

#define VAR_MILT_CONN_TIME "milter_connect_timeout"
#define DEF_MILT_CONN_TIME "30s"
extern int var_milt_conn_time;

#define VAR_MILT_CMD_TIME "milter_command_timeout"
#define DEF_MILT_CMD_TIME "30s"
extern int var_milt_cmd_time;

#define VAR_MILT_MSG_TIME "milter_content_timeout"
#define DEF_MILT_MSG_TIME "300s"
extern int var_milt_msg_time;

// Ended by an entry with a null name, for get_mail_conf_*_table() or a
// service skeleton's table arguments.
extern const CONFIG_STR_TABLE milter_str_table[];
extern const CONFIG_TIME_TABLE milter_time_table[];

// The eight macro lists from the parameters above (milter_macros_create()).
struct MILTER_MACROS;
MILTER_MACROS *milter_macros_from_params(void);

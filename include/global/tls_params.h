// tls_params.h - the settings of the TLS library that the programs which
// would speak TLS (the SMTP and LMTP client, the SMTP server and the TLS
// proxy) share. This build has no TLS: the programs read these settings
// with their own, so that bad values are found and confctl knows them, and
// nothing uses them.
#pragma once

#include "mail_conf.h"

extern const CONFIG_TIME_TABLE tls_time_table[];
extern const CONFIG_BOOL_TABLE tls_bool_table[];
extern const CONFIG_INT_TABLE tls_int_table[];
extern const CONFIG_STR_TABLE tls_str_table[];

// The SMTP server's TLS settings, read by the server and by the TLS proxy,
// whose own settings default to them.
extern const CONFIG_TIME_TABLE tls_server_time_table[];
extern const CONFIG_BOOL_TABLE tls_server_bool_table[];
extern const CONFIG_INT_TABLE tls_server_int_table[];
extern const CONFIG_STR_TABLE tls_server_str_table[];

// The two sets as arguments of a service skeleton (mail_server.h).
#define CA_MAIL_SERVER_TLS_LIBRARY_TABLES                                                          \
    CA_MAIL_SERVER_TIME_TABLE(tls_time_table), CA_MAIL_SERVER_BOOL_TABLE(tls_bool_table),          \
        CA_MAIL_SERVER_INT_TABLE(tls_int_table), CA_MAIL_SERVER_STR_TABLE(tls_str_table)
#define CA_MAIL_SERVER_TLS_SERVER_TABLES                                                           \
    CA_MAIL_SERVER_TIME_TABLE(tls_server_time_table),                                              \
        CA_MAIL_SERVER_BOOL_TABLE(tls_server_bool_table),                                          \
        CA_MAIL_SERVER_INT_TABLE(tls_server_int_table),                                            \
        CA_MAIL_SERVER_STR_TABLE(tls_server_str_table)

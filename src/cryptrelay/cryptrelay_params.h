// cryptrelay_params.h - the TLS proxy's settings. This build has no TLS:
// they are read so that bad values are found and confctl knows them, and
// nothing uses them. Their defaults name the SMTP server's TLS settings,
// which the proxy reads first (the shared TLS tables, tls_params.h).
#pragma once

#include "mail_conf.h"

extern const CONFIG_TIME_TABLE crly_time_table[];
extern const CONFIG_BOOL_TABLE crly_bool_table[];
extern const CONFIG_STR_TABLE crly_str_table[];
extern const CONFIG_NINT_TABLE crly_nint_table[];
extern const CONFIG_NBOOL_TABLE crly_nbool_table[];

// xsasl_cyrus.h - the "cyrus" SASL client type on the Cyrus SASL library,
// and the helpers that the client and the server side share.
#pragma once

#include "xsasl.h"

// The "cyrus" implementation (path is not used): null after a warning
// when the run-time library's major version differs from the one the
// program was built with, or when the library does not initialise.
XSASL_CLIENT_IMPL *xsasl_cyrus_client_init(const char *client_type, const char *path);

// The library's log callback: its error, warning and failure messages as
// warnings; notes with verbose logging, debug and trace lines at verbose
// level 2 or higher; password traces never. Returns 0 (success for the
// library).
int xsasl_cyrus_log(void *context, int priority, const char *message);

// The security option words of text (exact case; separated by commas,
// blanks, tabs, CR or LF) as the library's security flags: "noplaintext",
// "noactive", "nodictionary", "forward_secrecy", "noanonymous",
// "mutual_auth". Returns 0 after a warning when a word is unknown.
int xsasl_cyrus_security_parse_opts(const char *text);

// Whether the run-time library has the major version of the headers the
// program was built with; logs the mismatch when not.
bool xsasl_cyrus_version_ok(void);

// The "cyrus" server implementation. path is the application name under
// which the library finds its configuration file (path.conf in
// cyrus_sasl_config_path or its own directories). Null after a warning
// on a version mismatch or a failed initialisation.
XSASL_SERVER_IMPL *xsasl_cyrus_server_init(const char *server_type, const char *path);

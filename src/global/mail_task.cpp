// mail_task.cpp - the logging name of a program.
#include "mail_task.h"

#include "mail_conf.h"
#include "mail_params.h"
#include "safe.h"
#include "vstring.h"

#include <cstring>

// The result lives in one static buffer, which the next call overwrites.
const char *mail_task(const char *argv0) {
    static VSTRING *canon_name;

    if (canon_name == nullptr)
        canon_name = vstring_alloc(10);

    const char *slash = strrchr(argv0, '/');
    // After a trailing slash no name is left, so the whole of argv0 is used: "/x/ingressd" gives
    // "ingressd", "/x/" stays "/x/".
    const char *program = slash && slash[1] ? slash + 1 : argv0;
    const char *tag = safe_getenv(CONF_ENV_LOGTAG);
    if (tag == nullptr)
        tag = var_syslog_name ? var_syslog_name : mail_conf_eval(DEF_SYSLOG_NAME);
    vstring_sprintf(canon_name, "%s/%s", tag, program);
    return vstring_str(canon_name);
}

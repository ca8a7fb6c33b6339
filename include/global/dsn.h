// dsn.h - delivery status records: an enhanced status code, an RFC 3464
// action, a reason, and optional diagnostic and remote-MTA details, with
// the attribute-list form in which a status travels between processes.
#pragma once

#include "attr.h"

// Seven texts, never null. A record made by dsn_create() owns copies of
// them; any other record (a DSN_BUF's view, a record on the caller's
// stack) only points at texts owned elsewhere.
struct DSN {
    const char *status; // enhanced status code, never empty
    const char *action; // "failed", "delayed", "delivered", "relayed", "expanded" or ""
    const char *reason; // free text, never empty
    const char *dtype;  // diagnostic type ("smtp", "x-unix") or ""
    const char *dtext;  // diagnostic text, set together with dtype
    const char *mtype;  // remote MTA name type ("dns") or ""
    const char *mname;  // remote MTA name, set together with mtype
};

// The attribute names of the status group, in the order of the group.
#define MAIL_ATTR_DSN_STATUS "status"
#define MAIL_ATTR_DSN_DTYPE "diag_type"
#define MAIL_ATTR_DSN_DTEXT "diag_text"
#define MAIL_ATTR_DSN_MTYPE "mta_type"
#define MAIL_ATTR_DSN_MNAME "mta_mname"
#define MAIL_ATTR_DSN_ACTION "action"
#define MAIL_ATTR_DSN_REASON "reason"

// A new record with private copies; the caller frees it with dsn_free().
// status and reason must be non-empty (else a panic); a null action
// becomes empty; each pair (dtype, dtext), (mtype, mname) is copied only
// when both are non-empty, else both become empty.
DSN *dsn_create(const char *status, const char *action, const char *reason, const char *dtype,
                const char *dtext, const char *mtype, const char *mname);
void dsn_free(DSN *dsn);

// ATTR_PRINT_SLAVE_FN: writes the seven status attributes of the DSN at
// ptr in group order, as part of a longer list. The print function's
// result.
int dsn_print(ATTR_PRINT_MASTER_FN print_fn, VSTREAM *stream, int flags, const void *ptr);

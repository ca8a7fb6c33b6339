// dsn_buf.h - a reusable delivery status buffer that delivery agents fill
// while they work, and the reader of the status attribute group.
#pragma once

#include "attr.h"
#include "dsn.h"
#include "vstring.h"

// Seven strings owned by the buffer, and a DSN view of them that its
// owner sets with dsb_dsn() before the buffer goes where a DSN is wanted.
// No dsb_* update touches the view.
struct DSN_BUF {
    DSN dsn;
    VSTRING *status;
    VSTRING *action;
    VSTRING *mtype;
    VSTRING *mname;
    VSTRING *dtype;
    VSTRING *dtext;
    VSTRING *reason;
};

// A buffer with seven empty strings; the caller frees it with dsb_free().
DSN_BUF *dsb_create(void);
void dsb_free(DSN_BUF *dsb);

// Updates; each copies the texts given and returns dsb. A pair (mtype,
// mname) or (dtype, dtext) is copied when both are non-null and
// non-empty, else both strings are emptied; a null action is empty.
//
// Everything: the reason formatted from format and its arguments.
DSN_BUF *dsb_update(DSN_BUF *dsb, const char *status, const char *action, const char *mtype,
                    const char *mname, const char *dtype, const char *dtext, const char *format,
                    ...) __attribute__((format(printf, 8, 9)));
// The status and a formatted reason; the rest emptied.
DSN_BUF *dsb_simple(DSN_BUF *dsb, const char *status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// As dsb_simple(), with the diagnostic "x-unix" and dtext.
DSN_BUF *dsb_unix(DSN_BUF *dsb, const char *status, const char *dtext, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Everything but the reason, which stays.
DSN_BUF *dsb_formal(DSN_BUF *dsb, const char *status, const char *action, const char *mtype,
                    const char *mname, const char *dtype, const char *dtext);
// The status; the reason stays, the rest is emptied.
DSN_BUF *dsb_status(DSN_BUF *dsb, const char *status);
// Everything emptied.
DSN_BUF *dsb_reset(DSN_BUF *dsb);

// Points the view at the seven strings and returns it.
DSN *dsb_dsn(DSN_BUF *dsb);

// ATTR_SCAN_SLAVE_FN: reads the status group (dsn_print()'s order) into
// the DSN_BUF at ptr, as part of a longer list. 1 when all seven arrived,
// else -1. The view is not set.
int dsb_scan(ATTR_SCAN_MASTER_FN scan_fn, VSTREAM *stream, int flags, void *ptr);

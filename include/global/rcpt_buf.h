// rcpt_buf.h - the attribute-list form of a recipient, and a reusable
// recipient buffer to read one into.
#pragma once

#include "attr.h"
#include "recipient_list.h"
#include "vstring.h"

// The attribute names of the recipient group, in the order of the group.
#define MAIL_ATTR_ORCPT "original_recipient"
#define MAIL_ATTR_RECIP "recipient"
#define MAIL_ATTR_OFFSET "offset"
#define MAIL_ATTR_DSN_ORCPT "dsn_orig_rcpt"
#define MAIL_ATTR_DSN_NOTIFY "notify_flags"

// Three strings and two numbers owned by the buffer, and a RECIPIENT view
// that its owner sets with rcpb_recipient() after filling the buffer.
struct RCPT_BUF {
    RECIPIENT rcpt;
    VSTRING *address;
    VSTRING *orig_addr;
    VSTRING *dsn_orcpt;
    int32_t dsn_notify;
    int64_t offset;
};

// An empty buffer; the caller frees it with rcpb_free().
RCPT_BUF *rcpb_create(void);
// Empties the texts and zeroes the numbers; returns rcpb.
RCPT_BUF *rcpb_reset(RCPT_BUF *rcpb);
void rcpb_free(RCPT_BUF *rcpb);

// Points the view at the texts, copies the numbers into it, returns it.
RECIPIENT *rcpb_recipient(RCPT_BUF *rcpb);

// ATTR_PRINT_SLAVE_FN: writes the recipient group of the RECIPIENT at ptr
// as part of a longer list. The print function's result.
int rcpt_print(ATTR_PRINT_MASTER_FN print_fn, VSTREAM *stream, int flags, const void *ptr);

// ATTR_SCAN_SLAVE_FN: reads the recipient group into the RCPT_BUF at ptr,
// as part of a longer list. 1 when all five arrived, else -1. The view is
// not set.
int rcpb_scan(ATTR_SCAN_MASTER_FN scan_fn, VSTREAM *stream, int flags, void *ptr);

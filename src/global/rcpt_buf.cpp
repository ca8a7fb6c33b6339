// rcpt_buf.cpp - recipient buffers and the recipient attribute group.
#include "rcpt_buf.h"

#include "mymalloc.h"

#include <initializer_list>

// The view in rcpt starts zeroed, with null pointers, until rcpb_recipient() fills it. The caller
// releases the result with rcpb_free().
RCPT_BUF *rcpb_create(void) {
    RCPT_BUF *rcpb = static_cast<RCPT_BUF *>(mymalloc(sizeof(*rcpb)));
    rcpb->rcpt = RECIPIENT{};
    rcpb->address = vstring_alloc(10);
    rcpb->orig_addr = vstring_alloc(10);
    rcpb->dsn_orcpt = vstring_alloc(10);
    rcpb->dsn_notify = 0;
    rcpb->offset = 0;
    return rcpb;
}

// Empties the buffers but keeps them for reuse. The view is left alone, so call rcpb_recipient()
// again before reading it.
RCPT_BUF *rcpb_reset(RCPT_BUF *rcpb) {
    for (VSTRING *buf : {rcpb->address, rcpb->orig_addr, rcpb->dsn_orcpt}) {
        VSTRING_RESET(buf);
        VSTRING_TERMINATE(buf);
    }
    rcpb->dsn_notify = 0;
    rcpb->offset = 0;
    return rcpb;
}

// Pointers taken from the view end here too, as they point into these buffers.
void rcpb_free(RCPT_BUF *rcpb) {
    vstring_free(rcpb->address);
    vstring_free(rcpb->orig_addr);
    vstring_free(rcpb->dsn_orcpt);
    myfree(rcpb);
}

// The texts are borrowed from the buffers, the numbers copied. A later scan may move the one and
// change the other, so build the view again after it.
RECIPIENT *rcpb_recipient(RCPT_BUF *rcpb) {
    rcpb->rcpt.address = vstring_str(rcpb->address);
    rcpb->rcpt.orig_addr = vstring_str(rcpb->orig_addr);
    rcpb->rcpt.dsn_orcpt = vstring_str(rcpb->dsn_orcpt);
    rcpb->rcpt.dsn_notify = rcpb->dsn_notify;
    rcpb->rcpt.offset = rcpb->offset;
    return &rcpb->rcpt;
}

// ATTR_FLAG_MORE leaves the list open, so the enclosing call writes the end marker. The order here
// has to match rcpb_scan().
int rcpt_print(ATTR_PRINT_MASTER_FN print_fn, VSTREAM *stream, int flags, const void *ptr) {
    const RECIPIENT *rcpt = static_cast<const RECIPIENT *>(ptr);

    return print_fn(stream, flags | ATTR_FLAG_MORE, SEND_ATTR_STR(MAIL_ATTR_ORCPT, rcpt->orig_addr),
                    SEND_ATTR_STR(MAIL_ATTR_RECIP, rcpt->address),
                    SEND_ATTR_LONG(MAIL_ATTR_OFFSET, rcpt->offset),
                    SEND_ATTR_STR(MAIL_ATTR_DSN_ORCPT, rcpt->dsn_orcpt),
                    SEND_ATTR_INT(MAIL_ATTR_DSN_NOTIFY, rcpt->dsn_notify), ATTR_TYPE_END);
}

int rcpb_scan(ATTR_SCAN_MASTER_FN scan_fn, VSTREAM *stream, int flags, void *ptr) {
    RCPT_BUF *rcpb = static_cast<RCPT_BUF *>(ptr);
    // Zero beforehand, so that a scan that stops early does not leave the numbers of an earlier
    // recipient.
    long offset = 0;
    int notify = 0;

    int count = scan_fn(
        stream, flags | ATTR_FLAG_MORE, RECV_ATTR_STR(MAIL_ATTR_ORCPT, rcpb->orig_addr),
        RECV_ATTR_STR(MAIL_ATTR_RECIP, rcpb->address), RECV_ATTR_LONG(MAIL_ATTR_OFFSET, &offset),
        RECV_ATTR_STR(MAIL_ATTR_DSN_ORCPT, rcpb->dsn_orcpt),
        RECV_ATTR_INT(MAIL_ATTR_DSN_NOTIFY, &notify), ATTR_TYPE_END);
    rcpb->offset = offset;
    rcpb->dsn_notify = notify;
    // Five attributes make one group, which an enclosing scan counts as 1; fewer is a failure.
    return count == 5 ? 1 : -1;
}

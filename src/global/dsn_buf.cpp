// dsn_buf.cpp - reusable delivery status buffers.
#include "dsn_buf.h"

#include "mymalloc.h"

#include <cstdarg>
#include <initializer_list>

namespace {

void copy_or_empty(VSTRING *buf, const char *text) {
    vstring_strcpy(buf, text ? text : "");
}

// Both texts, or neither.
void copy_pair(VSTRING *first, VSTRING *second, const char *text1, const char *text2) {
    bool set = text1 != nullptr && *text1 != 0 && text2 != nullptr && *text2 != 0;
    copy_or_empty(first, set ? text1 : "");
    copy_or_empty(second, set ? text2 : "");
}

void set_formal(DSN_BUF *dsb, const char *status, const char *action, const char *mtype,
                const char *mname, const char *dtype, const char *dtext) {
    vstring_strcpy(dsb->status, status);
    copy_or_empty(dsb->action, action);
    copy_pair(dsb->mtype, dsb->mname, mtype, mname);
    copy_pair(dsb->dtype, dsb->dtext, dtype, dtext);
}

} // namespace

DSN_BUF *dsb_create(void) {
    DSN_BUF *dsb = static_cast<DSN_BUF *>(mymalloc(sizeof(*dsb)));
    dsb->dsn = DSN{"", "", "", "", "", "", ""};
    dsb->status = vstring_alloc(10);
    dsb->action = vstring_alloc(10);
    dsb->mtype = vstring_alloc(10);
    dsb->mname = vstring_alloc(100);
    dsb->dtype = vstring_alloc(10);
    dsb->dtext = vstring_alloc(100);
    dsb->reason = vstring_alloc(100);
    return dsb;
}

void dsb_free(DSN_BUF *dsb) {
    for (VSTRING *buf :
         {dsb->status, dsb->action, dsb->mtype, dsb->mname, dsb->dtype, dsb->dtext, dsb->reason})
        vstring_free(buf);
    myfree(dsb);
}

DSN_BUF *dsb_update(DSN_BUF *dsb, const char *status, const char *action, const char *mtype,
                    const char *mname, const char *dtype, const char *dtext, const char *format,
                    ...) {
    va_list ap;

    set_formal(dsb, status, action, mtype, mname, dtype, dtext);
    va_start(ap, format);
    vstring_vsprintf(dsb->reason, format, ap);
    va_end(ap);
    return dsb;
}

DSN_BUF *dsb_simple(DSN_BUF *dsb, const char *status, const char *format, ...) {
    va_list ap;

    set_formal(dsb, status, "", "", "", "", "");
    va_start(ap, format);
    vstring_vsprintf(dsb->reason, format, ap);
    va_end(ap);
    return dsb;
}

DSN_BUF *dsb_unix(DSN_BUF *dsb, const char *status, const char *dtext, const char *format, ...) {
    va_list ap;

    set_formal(dsb, status, "", "", "", "x-unix", dtext);
    va_start(ap, format);
    vstring_vsprintf(dsb->reason, format, ap);
    va_end(ap);
    return dsb;
}

DSN_BUF *dsb_formal(DSN_BUF *dsb, const char *status, const char *action, const char *mtype,
                    const char *mname, const char *dtype, const char *dtext) {
    set_formal(dsb, status, action, mtype, mname, dtype, dtext);
    return dsb;
}

DSN_BUF *dsb_status(DSN_BUF *dsb, const char *status) {
    set_formal(dsb, status, "", "", "", "", "");
    return dsb;
}

DSN_BUF *dsb_reset(DSN_BUF *dsb) {
    set_formal(dsb, "", "", "", "", "", "");
    VSTRING_RESET(dsb->reason);
    VSTRING_TERMINATE(dsb->reason);
    return dsb;
}

DSN *dsb_dsn(DSN_BUF *dsb) {
    dsb->dsn.status = vstring_str(dsb->status);
    dsb->dsn.action = vstring_str(dsb->action);
    dsb->dsn.reason = vstring_str(dsb->reason);
    dsb->dsn.dtype = vstring_str(dsb->dtype);
    dsb->dsn.dtext = vstring_str(dsb->dtext);
    dsb->dsn.mtype = vstring_str(dsb->mtype);
    dsb->dsn.mname = vstring_str(dsb->mname);
    return &dsb->dsn;
}

int dsb_scan(ATTR_SCAN_MASTER_FN scan_fn, VSTREAM *stream, int flags, void *ptr) {
    DSN_BUF *dsb = static_cast<DSN_BUF *>(ptr);

    int count =
        scan_fn(stream, flags | ATTR_FLAG_MORE, RECV_ATTR_STR(MAIL_ATTR_DSN_STATUS, dsb->status),
                RECV_ATTR_STR(MAIL_ATTR_DSN_DTYPE, dsb->dtype),
                RECV_ATTR_STR(MAIL_ATTR_DSN_DTEXT, dsb->dtext),
                RECV_ATTR_STR(MAIL_ATTR_DSN_MTYPE, dsb->mtype),
                RECV_ATTR_STR(MAIL_ATTR_DSN_MNAME, dsb->mname),
                RECV_ATTR_STR(MAIL_ATTR_DSN_ACTION, dsb->action),
                RECV_ATTR_STR(MAIL_ATTR_DSN_REASON, dsb->reason), ATTR_TYPE_END);
    return count == 7 ? 1 : -1;
}

// dsn.cpp - delivery status records and their attribute form.
#include "dsn.h"

#include "msg.h"
#include "mymalloc.h"

#include <initializer_list>

namespace {

bool is_set(const char *text) {
    return text != nullptr && *text != 0;
}

} // namespace

DSN *dsn_create(const char *status, const char *action, const char *reason, const char *dtype,
                const char *dtext, const char *mtype, const char *mname) {
    // Status and reason are required: null or empty text ends the program here, before anything is
    // allocated.
    if (!is_set(status))
        msg_panic("%s: null dsn status", "dsn_create");
    if (!is_set(reason))
        msg_panic("%s: null dsn reason", "dsn_create");

    // Type and text count only as a pair. With dtype "smtp" and a null dtext, both are stored as
    // empty strings; the mtype and mname pair works likewise.
    bool diag = is_set(dtype) && is_set(dtext);
    bool mta = is_set(mtype) && is_set(mname);
    DSN *dsn = static_cast<DSN *>(mymalloc(sizeof(*dsn)));
    dsn->status = mystrdup(status);
    // Missing text becomes "", so no field is ever null and dsn_free() and dsn_print() need no
    // checks.
    dsn->action = mystrdup(action ? action : "");
    dsn->reason = mystrdup(reason);
    dsn->dtype = mystrdup(diag ? dtype : "");
    dsn->dtext = mystrdup(diag ? dtext : "");
    dsn->mtype = mystrdup(mta ? mtype : "");
    dsn->mname = mystrdup(mta ? mname : "");
    return dsn;
}

void dsn_free(DSN *dsn) {
    // The record owns a separate copy of each string, so all seven are released before the record
    // that points to them.
    for (const char *text :
         {dsn->status, dsn->action, dsn->reason, dsn->dtype, dsn->dtext, dsn->mtype, dsn->mname})
        myfree(const_cast<char *>(text));
    myfree(dsn);
}

int dsn_print(ATTR_PRINT_MASTER_FN print_fn, VSTREAM *stream, int flags, const void *ptr) {
    const DSN *dsn = static_cast<const DSN *>(ptr);

    // ATTR_FLAG_MORE leaves the attribute list open, so the caller can send more and has to end
    // it.
    return print_fn(stream, flags | ATTR_FLAG_MORE,
                    SEND_ATTR_STR(MAIL_ATTR_DSN_STATUS, dsn->status),
                    SEND_ATTR_STR(MAIL_ATTR_DSN_DTYPE, dsn->dtype),
                    SEND_ATTR_STR(MAIL_ATTR_DSN_DTEXT, dsn->dtext),
                    SEND_ATTR_STR(MAIL_ATTR_DSN_MTYPE, dsn->mtype),
                    SEND_ATTR_STR(MAIL_ATTR_DSN_MNAME, dsn->mname),
                    SEND_ATTR_STR(MAIL_ATTR_DSN_ACTION, dsn->action),
                    SEND_ATTR_STR(MAIL_ATTR_DSN_REASON, dsn->reason), ATTR_TYPE_END);
}

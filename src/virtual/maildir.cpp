// maildir.cpp - delivery to a maildir with the recipient's rights.
#include "mail_copy.h"
#include "mail_params.h"
#include "maildir_copy.h"
#include "msg.h"
#include "set_eugid.h"
#include "virtual.h"
#include "vstream.h"

#include <cerrno>
#include <string>

// Delivers one message into a maildir under the recipient's uid and gid. Verification requests are
// answered before the maildir is touched. Otherwise the shared queue file is set back to the start
// of the message, the ids are switched for maildir_copy alone, and the mail owner's ids return
// before the result is judged. A corrupt message gives -1 without a report; other failures are
// deferred or bounced by the status in why.
int deliver_maildir(LOCAL_STATE state, USER_ATTR usr_attr) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;

    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return virtual_sent(&state, "2.0.0", "delivers to maildir");
    attr.delivered = attr.rcpt.address;

    if (vstream_fseek(attr.fp, attr.offset, SEEK_SET) < 0)
        msg_fatal("seek message file %s: %m", VSTREAM_PATH(attr.fp));
    set_eugid(usr_attr.uid, usr_attr.gid);
    // Keeps the error of the copy apart from errno, which restoring the ids may change before the
    // EACCES test.
    int saved_errno = 0;
    int copy_status = maildir_copy(
        usr_attr.mailbox, var_myhostname, attr.fp, attr.sender, attr.rcpt.orig_addr, attr.delivered,
        MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_ORIG_RCPT | MAIL_COPY_ADD_DELIVERED, "4.2.0",
        attr.why, &saved_errno);
    virtual_restore_ids();

    if (copy_status & MAIL_COPY_FAIL_CORRUPT)
        return -1;
    if (copy_status != 0) {
        if (saved_errno == EACCES) {
            msg_warn("maildir access problem for UID/GID=%lu/%lu: %s", (unsigned long)usr_attr.uid,
                     (unsigned long)usr_attr.gid, vstring_str(attr.why->reason));
            msg_warn("perhaps you need to create the maildirs in advance");
        }
        // Copied first, because the new text is written into the same buffer.
        std::string reason = vstring_str(attr.why->reason);
        vstring_sprintf(attr.why->reason, "maildir delivery failed: %s", reason.c_str());
        return virtual_report_failure(&state);
    }
    return virtual_sent(&state, "2.0.0", "delivered to maildir");
}

// file.cpp - delivery to a file or maildir named in an alias, forward
// file or :include: file.
#include "local.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "mbox_conf.h"
#include "mbox_open.h"
#include "msg.h"
#include "set_eugid.h"
#include "vstream.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace {

// Appends the message to a file under the rights of the branch, or hands a path ending in a slash
// to deliver_maildir. deliver_file first settles duplicates, restrictions, address verification
// and the user to run as; copy_to_file then opens and locks the target, copies and releases it,
// all before the ids are restored. The copy status and the reason left in attr.why decide between
// sent, deferred and bounced.
int copy_to_file(LOCAL_STATE &state, const USER_ATTR &usr_attr, const char *path) {
    DELIVER_ATTR &attr = state.msg_attr;
    struct stat st;
    set_eugid(usr_attr.uid, usr_attr.gid);
    int lock_mask = local_mbox_lock_mask;
    if (lock_mask & MBOX_STYLE_DOTLOCK)
        lock_mask |= MBOX_STYLE_DOTLOCK_SOFT;
    MBOX *mp = mbox_open(path, O_APPEND | O_WRONLY | O_CREAT, 0600, &st, (uid_t)-1, (gid_t)-1,
                         lock_mask, "5.2.0", attr.why);
    // Stays in place when the file cannot be opened or is executable, so the caller takes its
    // failure path with the reason already in attr.why.
    int copy_status = MAIL_COPY_FAIL_WRITE;
    if (mp != nullptr) {
        if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
            // mail_copy() closes the stream on the other path.
            vstream_fclose(mp->fp);
            dsb_simple(attr.why, "5.7.1", "file is executable");
        } else {
            // The message stream is shared by all deliveries of this message and may stand
            // anywhere, so each copy starts again from the content offset.
            if (vstream_fseek(attr.fp, attr.offset, SEEK_SET) < 0)
                msg_fatal("seek message file %s: %m", VSTREAM_PATH(attr.fp));
            int flags = MAIL_COPY_FROM_LINE | MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_ORIG_RCPT |
                        MAIL_COPY_ESCAPE_FROM | MAIL_COPY_END_BLANK;
            if (S_ISREG(st.st_mode))
                flags |= MAIL_COPY_TO_FILE;
            if (local_deliver_hdr_mask & DELIVER_HDR_FILE)
                flags |= MAIL_COPY_ADD_DELIVERED;
            copy_status = mail_copy(attr.sender, attr.rcpt.orig_addr, attr.delivered, attr.fp,
                                    mp->fp, flags, "\n", attr.why);
        }
        mbox_release(mp);
    }
    local_restore_ids();
    return copy_status;
}

} // namespace

int deliver_file(LOCAL_STATE state, USER_ATTR usr_attr, const char *path) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;
    // The uid is part of the key: the same path reached with the rights of two users counts as two
    // deliveries.
    if (been_here(state.dup_filter, "file %ld %s", (long)usr_attr.uid, path))
        return 0;
    if ((local_file_deliver_mask & attr.exp_type) == 0) {
        dsb_simple(attr.why, "5.7.1", "mail to file is restricted");
        return bounce_workaround(state);
    }
    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return local_sent(&state, "2.0.0", "delivers to file: %s", path);
    // Files are not written as the super-user; the default account takes over, also for a maildir.
    if (usr_attr.uid == 0) {
        usr_attr.uid = var_default_uid;
        usr_attr.gid = var_default_gid;
    }
    size_t len = strlen(path);
    if (len > 0 && path[len - 1] == '/')
        return deliver_maildir(state, usr_attr, path);

    int copy_status = copy_to_file(state, usr_attr, path);
    if (copy_status & MAIL_COPY_FAIL_CORRUPT)
        return -1;
    if (copy_status != 0) {
        // The reason is copied first because vstring_sprintf overwrites the buffer it would
        // otherwise be reading from.
        std::string reason = vstring_str(attr.why->reason);
        vstring_sprintf(attr.why->reason, "cannot append message to file %s: %s", path,
                        reason.c_str());
        if (vstring_str(attr.why->status)[0] == '4')
            return local_defer(&state);
        return bounce_workaround(state);
    }
    return local_sent(&state, "2.0.0", "delivered to file: %s", path);
}

// mark_corrupt.cpp - set a damaged queue file aside.
#include "mark_corrupt.h"

#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "set_eugid.h"
#include "vstream.h"

#include <sys/stat.h>
#include <unistd.h>

// Changes the file mode under the mail owner's ids, then restores the caller's effective ids if
// they were switched. Returns -1 in every case that returns; a failed fchmod() is fatal, so the
// process ends there.
int mark_corrupt(VSTREAM *stream) {
    static const char myname[] = "mark_corrupt";
    uid_t saved_uid = geteuid();
    gid_t saved_gid = getegid();
    bool switched = saved_uid != var_owner_uid;

    if (switched)
        set_eugid(var_owner_uid, var_owner_gid);
    msg_warn("corrupted queue file: %s", VSTREAM_PATH(stream));
    if (fchmod(vstream_fileno(stream), MAIL_QUEUE_STAT_CORRUPT) < 0)
        msg_fatal("%s: fchmod %s: %m", myname, VSTREAM_PATH(stream));
    if (switched)
        set_eugid(saved_uid, saved_gid);
    return -1;
}

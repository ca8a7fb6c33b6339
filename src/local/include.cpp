// include.cpp - the members of an :include: file, with the rights of the
// current branch or of the file's owner.
#include "local.h"
#include "mail_params.h"
#include "msg.h"
#include "mypwd.h"
#include "set_eugid.h"
#include "vstream.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int bounce_config_error(LOCAL_STATE &state) {
    dsb_simple(state.msg_attr.why, "5.3.5", "mail system configuration error");
    return bounce_workaround(state);
}

// Examines or opens path with the rights: the super-user's when none are set.
struct as_rights {
    explicit as_rights(const USER_ATTR &usr) {
        if (usr.uid != 0)
            set_eugid(usr.uid, usr.gid);
        else
            set_eugid(0, 0);
    }

    ~as_rights() { local_restore_ids(); }

    as_rights(const as_rights &) = delete;
    as_rights &operator=(const as_rights &) = delete;
};

// The type and mode checks, on the path and again on the opened file.
const char *include_file_problem(const struct stat &st) {
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (st.st_mode & S_IWOTH)
        return "is world writable";
    return nullptr;
}

} // namespace

int deliver_include(LOCAL_STATE state, USER_ATTR usr_attr, char *path) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;
    if (been_here(state.dup_filter, "include %ld %s", (long)usr_attr.uid, path))
        return 0;
    attr.exp_from = attr.local;
    if (*path != '/') {
        msg_warn(":include:%s uses a relative path", path);
        return bounce_config_error(state);
    }
    struct stat st;
    int err;
    {
        as_rights rights(usr_attr);
        err = stat(path, &st) < 0 ? errno : 0;
    }
    if (err) {
        errno = err;
        msg_warn("unable to lookup :include: file %s: %m", path);
        return bounce_config_error(state);
    }
    if (const char *problem = include_file_problem(st)) {
        msg_warn(":include: file %s %s", path, problem);
        return bounce_config_error(state);
    }

    attr.exp_type = EXPAND_TYPE_INCL;
    local_rights owner_rights;
    if (usr_attr.uid == 0) {
        struct mypasswd *pw = nullptr;
        errno = 0;
        if (mypwuid_err(st.st_uid, &pw) != 0 || pw == nullptr) {
            if (errno)
                msg_warn("cannot find username for uid %ld: %m", (long)st.st_uid);
            else
                msg_warn("cannot find username for uid %ld", (long)st.st_uid);
            msg_warn("%s: cannot find :include: file owner username", path);
            dsb_simple(attr.why, "4.3.5", "mail system configuration error");
            return local_defer(&state);
        }
        if (pw->pw_uid != 0)
            owner_rights.assign(&usr_attr, pw);
        mypwfree(pw);
    }
    if (attr.owner == nullptr)
        attr.owner = attr.rcpt.address;

    int fd;
    {
        as_rights rights(usr_attr);
        fd = open(path, O_RDONLY);
        err = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        errno = err;
        msg_warn("cannot open include file %s: %m", path);
        return bounce_config_error(state);
    }
    // The file examined above may have been replaced since: the opened one
    // must pass the same checks, and be the same file.
    struct stat fst;
    if (fstat(fd, &fst) < 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino ||
        include_file_problem(fst) != nullptr) {
        close(fd);
        msg_warn(":include: file %s changed while it was opened", path);
        return bounce_config_error(state);
    }
    VSTREAM *fp = vstream_fdopen(fd, O_RDONLY);
    if ((local_ext_prop_mask & LOCAL_EXT_PROP_INCLUDE) == 0)
        attr.unmatched = nullptr;
    int status = deliver_token_stream(state, usr_attr, fp, nullptr);
    if (vstream_fclose(fp))
        msg_warn("close %s: %m", path);
    return status;
}

// dotforward.cpp - the user's forward file: the first name of
// forward_path that exists, read with the user's rights.
#include "dsn_mask.h"
#include "local.h"
#include "mac_parse.h"
#include "mail_params.h"
#include "msg.h"
#include "mypwd.h"
#include "scoped.h"
#include "set_eugid.h"
#include "trace.h"
#include "vstream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Delivers mail through a user's forward file. deliver_dotforward takes on the user's rights,
// expands the names in var_forward_path in order and settles on the first one that lstat finds;
// open_forward_file opens and checks it, and deliver_token_stream delivers to what it lists. Two
// marks in the duplicate filter, "forward" before reading and "forward-done" after, tell a file
// still being expanded from one already handled. The state is passed by value, so fields set here,
// such as owner, do not reach the caller.
constexpr char path_separators[] = ", \t\r\n";

// The type, owner and mode checks on the opened file: true when it passes.
bool forward_file_ok(const char *path, const struct stat &st, uid_t uid) {
    if (!S_ISREG(st.st_mode)) {
        msg_warn("file %s is not a regular file", path);
        return false;
    }
    if (st.st_uid != uid && st.st_uid != 0) {
        msg_warn("file %s has bad owner uid %ld", path, (long)st.st_uid);
        return false;
    }
    if (st.st_mode & S_IWOTH) {
        msg_warn("file %s is world writable", path);
        return false;
    }
    return true;
}

// The file opened read-only with the user's rights, without following a
// link, and checked on the descriptor; null after a warning.
VSTREAM *open_forward_file(const char *path, const USER_ATTR &usr) {
    struct stat st;
    set_eugid(usr.uid, usr.gid);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    // Restoring the ids may change errno, so it is saved first for the ELOOP test and for %m.
    int err = fd < 0 ? errno : 0;
    local_restore_ids();
    if (fd < 0) {
        errno = err;
        if (err == ELOOP)
            msg_warn("file %s is not a regular file", path);
        else
            msg_warn("cannot open file %s: %m", path);
        return nullptr;
    }
    if (fstat(fd, &st) < 0) {
        msg_warn("cannot open file %s: %m", path);
        close(fd);
        return nullptr;
    }
    if (!forward_file_ok(path, st, usr.uid)) {
        close(fd);
        return nullptr;
    }
    // O_NONBLOCK is there so that open() cannot hang on a FIFO; reading goes on in normal blocking
    // mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return vstream_fdopen(fd, O_RDONLY);
}

} // namespace

// Returns 0 when no forward file took the mail: none exists, the one found cannot be opened, or it
// yields no addresses. Later names are not tried in the last two cases.
int deliver_dotforward(LOCAL_STATE state, USER_ATTR usr_attr, int *statusp) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;
    if (*var_forward_path == 0)
        return 0;
    struct mypasswd *pw = nullptr;
    errno = 0;
    if (mypwnam_err(attr.user, &pw) != 0) {
        msg_warn("error looking up passwd info for %s: %m", attr.user);
        dsb_simple(attr.why, "4.0.0", "user lookup error");
        *statusp = local_defer(&state);
        return 1;
    }
    if (pw == nullptr)
        return 0;
    if (!var_frozen_delivered)
        attr.delivered = attr.rcpt.address;
    local_rights rights;
    rights.assign(&usr_attr, pw);
    mypwfree(pw);
    attr.exp_type = EXPAND_TYPE_FWD;
    attr.owner = attr.user;

    std::string names(var_forward_path);
    vstring_ptr path(vstring_alloc(100));
    char *saved = nullptr;
    for (char *name = strtok_r(names.data(), path_separators, &saved); name != nullptr;
         name = strtok_r(nullptr, path_separators, &saved)) {
        int expand = local_expand(path.get(), name, &state, &usr_attr, var_fwd_exp_filter);
        if (expand & (MAC_PARSE_FAILED | MAC_PARSE_UNDEFINED))
            continue;
        const char *file = vstring_str(path.get());
        struct stat st;
        set_eugid(usr_attr.uid, usr_attr.gid);
        int found = lstat(file, &st) == 0;
        local_restore_ids();
        if (!found)
            continue;

        // An extension already used to pick the file name is spent, so it is not passed on to the
        // addresses in the file.
        if ((expand & LOCAL_EXP_EXTENSION_MATCHED) ||
            (local_ext_prop_mask & LOCAL_EXT_PROP_FORWARD) == 0)
            attr.unmatched = nullptr;
        if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY)) {
            *statusp = local_sent(&state, "2.0.0", "forward via file: %s", file);
            return 1;
        }
        // A user whose file lists the user's own address comes back here while the file is still
        // being read: "forward" is set but "forward-done" is not, so the result is 0 and the
        // nested call does not expand the file again.
        if (been_here_check(state.dup_filter, "forward %s", file))
            return been_here_check(state.dup_filter, "forward-done %s", file) != 0;
        been_here(state.dup_filter, "forward %s", file);
        attr.exp_from = attr.local;
        VSTREAM *fp = open_forward_file(file, usr_attr);
        if (fp == nullptr)
            return 0;
        int notify = attr.rcpt.dsn_notify;
        // Clearing the only flag would leave 0, which forward_append treats as no notify request
        // at all; NEVER keeps the request explicit.
        if (notify == DSN_NOTIFY_SUCCESS)
            attr.rcpt.dsn_notify = DSN_NOTIFY_NEVER;
        else
            attr.rcpt.dsn_notify &= ~DSN_NOTIFY_SUCCESS;
        int addr_count = 0;
        std::string file_name(file);
        *statusp = deliver_token_stream(state, usr_attr, fp, &addr_count);
        if (vstream_fclose(fp))
            msg_warn("close file %s: %m", file_name.c_str());
        if (addr_count == 0)
            return 0;
        been_here(state.dup_filter, "forward-done %s", file_name.c_str());
        // The success notice withheld from the members is given once here, as "expanded", with the
        // original notify flags put back for the trace record.
        if (*statusp == 0 && (notify & DSN_NOTIFY_SUCCESS)) {
            attr.rcpt.dsn_notify = notify;
            dsb_update(attr.why, "2.0.0", "expanded", nullptr, nullptr, nullptr, nullptr,
                       "alias expanded");
            trace_append(state.request->flags & DELIVER_TRACE_FLAGS, attr.queue_id, &attr.msg_stats,
                         &attr.rcpt, attr.relay, dsb_dsn(attr.why));
        }
        return 1;
    }
    return 0;
}

// dict_dbm.cpp - the "dbm" table type on the ndbm interface.
#include "dict_dbm.h"

#include "dbm_private.h"
#include "fd_mode.h"
#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DICT_DBM {
    DICT dict;
    DBM *dbm;
    VSTRING *key_buf; // sequence keys, null until needed
    VSTRING *val_buf; // values, null until needed
    int reopen_flags; // open flags of a reopen: no create, no truncate
    off_t seen_size;  // .pag size and time that the handle is known to match
    timespec seen_time;
    int spare_dir_fd; // .dir descriptor of a replaced handle, or -1
};

DICT_DBM *dbm_of(DICT *dict) {
    return reinterpret_cast<DICT_DBM *>(dict);
}

datum make_datum(const char *data, size_t len) {
    return datum{.dptr = const_cast<char *>(data), .dsize = static_cast<int>(len)};
}

// Copies a stored key or value, which may or may not end in a null byte.
const char *copy_datum(VSTRING **buf, datum d) {
    if (*buf == nullptr)
        *buf = vstring_alloc(10);
    vstring_strncpy(*buf, d.dptr, d.dsize);
    return vstring_str(*buf);
}

void remember_pag(DICT_DBM *dp, const struct stat &st) {
    dp->seen_size = st.st_size;
    dp->seen_time = st.st_mtim;
}

void fstat_pag(DICT_DBM *dp, struct stat *st) {
    if (fstat(dp->dict.stat_fd, st) < 0)
        msg_fatal("%s: fstat %s.pag: %m", "dict_dbm", dp->dict.name);
}

void take_descriptors(DICT_DBM *dp) {
    dp->dict.lock_fd = dbm_dirfno(dp->dbm);
    dp->dict.stat_fd = dbm_pagfno(dp->dbm);
    close_on_exec(dp->dict.lock_fd, CLOSE_ON_EXEC);
    close_on_exec(dp->dict.stat_fd, CLOSE_ON_EXEC);
}

// gdbm keeps the file's directory and buckets in the handle, so a handle
// opened before another process's update keeps answering from the old
// state. The handle is replaced when the .pag file differs from what it
// last saw, or when its time is under a second old: two writes within one
// clock tick leave the time alone, and may leave the size alone too.
bool pag_may_have_changed(const DICT_DBM *dp, const struct stat &st) {
    if (st.st_size != dp->seen_size || st.st_mtim.tv_sec != dp->seen_time.tv_sec ||
        st.st_mtim.tv_nsec != dp->seen_time.tv_nsec)
        return true;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - st.st_mtim.tv_sec < 1 ||
           (now.tv_sec - st.st_mtim.tv_sec == 1 && now.tv_nsec < st.st_mtim.tv_nsec);
}

// Opens a new handle while the caller's lock (if any) is still in force,
// so that the new handle reads a consistent file. Closing the old .dir
// descriptor would drop that lock: it stays open until dbm_release().
void dbm_reopen(DICT_DBM *dp) {
    DBM *fresh = dbm_open(dp->dict.name, dp->reopen_flags, 0644);
    if (fresh == nullptr)
        msg_fatal("reopen database %s.{dir,pag}: %m", dp->dict.name);
    dbm_move_cursor(fresh, dp->dbm);
    dp->spare_dir_fd = dbm_close_keep_dir(dp->dbm);
    dp->dbm = fresh;
    take_descriptors(dp);
    if ((dp->dict.flags & DICT_FLAG_LOCK) == 0) {
        close(dp->spare_dir_fd);
        dp->spare_dir_fd = -1;
    }
    struct stat st;
    fstat_pag(dp, &st);
    remember_pag(dp, st);
}

// Starts an access: the lock (with DICT_FLAG_LOCK), then a current handle.
void dbm_acquire(DICT_DBM *dp, int lock_op) {
    if ((dp->dict.flags & DICT_FLAG_LOCK) &&
        myflock(dp->dict.lock_fd, MYFLOCK_STYLE_POSIX, lock_op) < 0)
        msg_fatal("%s: lock dictionary: %m", dp->dict.name);
    // A table being built (stat_fd -1) is current by definition; so is one
    // held under an exclusive lock from open to close, whose reopen would
    // drop that lock with the old descriptor.
    if (dp->dict.stat_fd < 0 || (dp->dict.flags & DICT_FLAG_OPEN_LOCK))
        return;
    struct stat st;
    fstat_pag(dp, &st);
    if (pag_may_have_changed(dp, st))
        dbm_reopen(dp);
}

// Ends an access. The handle saw its own writes: remember the file as it
// is now, so that they alone do not cause a reopen later.
void dbm_release(DICT_DBM *dp, bool wrote) {
    if (wrote && dp->dict.stat_fd >= 0) {
        struct stat st;
        fstat_pag(dp, &st);
        remember_pag(dp, st);
    }
    if ((dp->dict.flags & DICT_FLAG_LOCK) &&
        myflock(dp->dict.lock_fd, MYFLOCK_STYLE_POSIX, MYFLOCK_UNLOCK) < 0)
        msg_fatal("%s: unlock dictionary: %m", dp->dict.name);
    if (dp->spare_dir_fd >= 0) {
        close(dp->spare_dir_fd);
        dp->spare_dir_fd = -1;
    }
}

const char *dict_dbm_lookup(DICT *dict, const char *name) {
    DICT_DBM *dp = dbm_of(dict);
    const char *result = nullptr;

    dict->error = DICT_ERR_NONE;
    if ((dict->flags & (DICT_FLAG_TRY1NULL | DICT_FLAG_TRY0NULL)) == 0)
        msg_panic("dict_dbm_lookup: no DICT_FLAG_TRY1NULL | DICT_FLAG_TRY0NULL flag");
    name = dict_fixed_key(dict, name);
    size_t len = strlen(name);

    dbm_acquire(dp, MYFLOCK_SHARED);
    if (dict->flags & DICT_FLAG_TRY1NULL) {
        datum value = dbm_fetch(dp->dbm, make_datum(name, len + 1));
        if (value.dptr != nullptr) {
            dict->flags &= ~DICT_FLAG_TRY0NULL;
            result = copy_datum(&dp->val_buf, value);
        }
    }
    if (result == nullptr && (dict->flags & DICT_FLAG_TRY0NULL)) {
        datum value = dbm_fetch(dp->dbm, make_datum(name, len));
        if (value.dptr != nullptr) {
            dict->flags &= ~DICT_FLAG_TRY1NULL;
            result = copy_datum(&dp->val_buf, value);
        }
    }
    dbm_release(dp, false);
    return result;
}

int dict_dbm_update(DICT *dict, const char *name, const char *value) {
    DICT_DBM *dp = dbm_of(dict);

    dict->error = DICT_ERR_NONE;
    if ((dict->flags & (DICT_FLAG_TRY1NULL | DICT_FLAG_TRY0NULL)) == 0)
        msg_panic("dict_dbm_update: no DICT_FLAG_TRY1NULL | DICT_FLAG_TRY0NULL flag");
    name = dict_fixed_key(dict, name);
    size_t key_len = strlen(name);
    size_t val_len = strlen(value);
    if (dict->flags & DICT_FLAG_TRY1NULL) {
        dict->flags &= ~DICT_FLAG_TRY0NULL;
        key_len++;
        val_len++;
    }

    dbm_acquire(dp, MYFLOCK_EXCLUSIVE);
    int status = dbm_store(dp->dbm, make_datum(name, key_len), make_datum(value, val_len),
                           (dict->flags & DICT_FLAG_REPLACE) ? DBM_REPLACE : DBM_INSERT);
    if (status < 0)
        msg_fatal("error writing DBM database %s: %m", dict->name);
    dbm_release(dp, true);
    if (status > 0) {
        if (dict->flags & DICT_FLAG_IGNORE_DUP)
            /* void */;
        else if (dict->flags & DICT_FLAG_WARN_DUP)
            msg_warn("%s: duplicate entry: \"%s\"", dict->name, name);
        else
            msg_fatal("%s: duplicate entry: \"%s\"", dict->name, name);
    }
    return status > 0 ? DICT_STAT_FAIL : DICT_STAT_SUCCESS;
}

// Deletes one form of the key: 0 deleted, 1 not there.
int dbm_delete_form(DICT_DBM *dp, const char *name, size_t len) {
    dbm_clearerr(dp->dbm);
    if (dbm_delete(dp->dbm, make_datum(name, len)) < 0) {
        if (dbm_error(dp->dbm) != 0)
            msg_fatal("error deleting from %s: %m", dp->dict.name);
        return DICT_STAT_FAIL;
    }
    return DICT_STAT_SUCCESS;
}

int dict_dbm_delete(DICT *dict, const char *name) {
    DICT_DBM *dp = dbm_of(dict);
    int status = DICT_STAT_FAIL;

    dict->error = DICT_ERR_NONE;
    if ((dict->flags & (DICT_FLAG_TRY1NULL | DICT_FLAG_TRY0NULL)) == 0)
        msg_panic("dict_dbm_delete: no DICT_FLAG_TRY1NULL | DICT_FLAG_TRY0NULL flag");
    name = dict_fixed_key(dict, name);
    size_t len = strlen(name);

    dbm_acquire(dp, MYFLOCK_EXCLUSIVE);
    if (dict->flags & DICT_FLAG_TRY1NULL) {
        status = dbm_delete_form(dp, name, len + 1);
        if (status == DICT_STAT_SUCCESS)
            dict->flags &= ~DICT_FLAG_TRY0NULL;
    }
    if (status != DICT_STAT_SUCCESS && (dict->flags & DICT_FLAG_TRY0NULL)) {
        status = dbm_delete_form(dp, name, len);
        if (status == DICT_STAT_SUCCESS)
            dict->flags &= ~DICT_FLAG_TRY1NULL;
    }
    dbm_release(dp, status == DICT_STAT_SUCCESS);
    return status;
}

int dict_dbm_sequence(DICT *dict, int function, const char **key, const char **value) {
    DICT_DBM *dp = dbm_of(dict);
    int status = DICT_STAT_FAIL;

    dict->error = DICT_ERR_NONE;
    if (function != DICT_SEQ_FUN_FIRST && function != DICT_SEQ_FUN_NEXT)
        msg_panic("%s: invalid function: %d", "dict_dbm_sequence", function);

    dbm_acquire(dp, MYFLOCK_SHARED);
    datum dbm_key = function == DICT_SEQ_FUN_FIRST ? dbm_firstkey(dp->dbm) : dbm_nextkey(dp->dbm);
    if (dbm_key.dptr != nullptr && dbm_key.dsize > 0) {
        *key = copy_datum(&dp->key_buf, dbm_key);
        datum dbm_value = dbm_fetch(dp->dbm, dbm_key);
        if (dbm_value.dptr != nullptr) {
            *value = copy_datum(&dp->val_buf, dbm_value);
            status = DICT_STAT_SUCCESS;
        }
    }
    if (status != DICT_STAT_SUCCESS && dbm_error(dp->dbm) != 0)
        msg_fatal("error seeking %s: %m", dict->name);
    dbm_release(dp, false);
    return status;
}

void dict_dbm_close(DICT *dict) {
    DICT_DBM *dp = dbm_of(dict);

    dbm_close(dp->dbm);
    if (dp->key_buf)
        vstring_free(dp->key_buf);
    if (dp->val_buf)
        vstring_free(dp->val_buf);
    dict_free(dict);
}

// The source file (the path itself) is newer than the database and old
// enough that a rebuild was forgotten, not just under way.
void warn_if_older_than_source(const char *path, const std::string &dir_path, time_t pag_mtime) {
    struct stat source;
    if (stat(path, &source) == 0 && source.st_mtime > pag_mtime &&
        source.st_mtime < time(nullptr) - 100)
        msg_warn("database %s is older than source file %s", dir_path.c_str(), path);
}

} // namespace

DICT *dict_dbm_open(const char *path, int open_flags, int dict_flags) {
    std::string dir_path = std::string(path) + ".dir";

    // Opening reads the file's header and directory: under a shared lock
    // when the table is used with locks, so that it never sees a write
    // half done.
    int lock_fd = -1;
    if (dict_flags & DICT_FLAG_LOCK) {
        if ((lock_fd = open(dir_path.c_str(), open_flags, 0644)) < 0)
            return dict_surrogate(DICT_TYPE_DBM, path, open_flags, dict_flags,
                                  "open database %s: %m", dir_path.c_str());
        if (myflock(lock_fd, MYFLOCK_STYLE_POSIX, MYFLOCK_SHARED) < 0)
            msg_fatal("shared-lock database %s for open: %m", dir_path.c_str());
    }
    DBM *dbm = dbm_open(const_cast<char *>(path), open_flags, 0644);
    int saved_errno = errno;
    if (lock_fd >= 0) {
        if (myflock(lock_fd, MYFLOCK_STYLE_POSIX, MYFLOCK_UNLOCK) < 0)
            msg_fatal("unlock database %s for open: %m", dir_path.c_str());
        if (close(lock_fd) < 0)
            msg_fatal("close database %s: %m", dir_path.c_str());
    }
    if (dbm == nullptr) {
        errno = saved_errno;
        return dict_surrogate(DICT_TYPE_DBM, path, open_flags, dict_flags,
                              "open database %s.{dir,pag}: %m", path);
    }
    if (dbm_dirfno(dbm) == dbm_pagfno(dbm))
        msg_fatal("open database %s: cannot support GDBM", path);

    auto *dp = reinterpret_cast<DICT_DBM *>(dict_alloc(DICT_TYPE_DBM, path, sizeof(DICT_DBM)));
    dp->dict.lookup = dict_dbm_lookup;
    dp->dict.update = dict_dbm_update;
    dp->dict.del = dict_dbm_delete;
    dp->dict.sequence = dict_dbm_sequence;
    dp->dict.close = dict_dbm_close;
    dp->dbm = dbm;
    dp->key_buf = nullptr;
    dp->val_buf = nullptr;
    dp->reopen_flags = open_flags & ~(O_CREAT | O_TRUNC | O_EXCL);
    dp->spare_dir_fd = -1;
    take_descriptors(dp);

    struct stat st;
    if (fstat(dp->dict.stat_fd, &st) < 0)
        msg_fatal("dict_dbm_open: fstat: %m");
    dp->dict.mtime = st.st_mtime;
    dp->dict.owner.uid = st.st_uid;
    dp->dict.owner.status = st.st_uid != 0 ? DICT_OWNER_UNTRUSTED : DICT_OWNER_TRUSTED;
    remember_pag(dp, st);
    if (dict_flags & DICT_FLAG_LOCK)
        warn_if_older_than_source(path, dir_path, st.st_mtime);

    dp->dict.flags = dict_flags | DICT_FLAG_FIXED;
    if ((dict_flags & (DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL)) == 0)
        dp->dict.flags |= DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL;
    if (dict_flags & DICT_FLAG_FOLD_FIX)
        dp->dict.fold_buf = vstring_alloc(10);
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(&dp->dict);
    return &dp->dict;
}

// mkmap_dbm.cpp - building a dbm table under an exclusive lock on its .dir
// file, the file on which readers take their shared locks.
#include "dict_dbm.h"
#include "mkmap.h"
#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "stringops.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

struct MKMAP_DBM {
    MKMAP mkmap; // first, so that MKMAP pointers convert
    char *lock_file;
    int lock_fd;
};

// fcntl locks belong to the process: the table's own locks (a shared lock
// on another .dir descriptor) and a reopen (which closes its old .dir
// descriptor) would each drop the build lock. The table is therefore
// opened without DICT_FLAG_LOCK and with its change check off before any
// access, the logging wrapper put around it afterwards.
DICT *mkmap_dbm_table_open(const char *path, int open_flags, int dict_flags) {
    DICT_OPEN_FN dbm_open_fn = dict_open_lookup(DICT_TYPE_DBM);
    if (dbm_open_fn == nullptr)
        msg_fatal("unsupported dictionary type: %s", DICT_TYPE_DBM);
    DICT *dict = dbm_open_fn(path, open_flags, dict_flags & ~(DICT_FLAG_LOCK | DICT_FLAG_DEBUG));

    dict->lock_fd = -1;
    dict->stat_fd = -1;
    return (dict_flags & DICT_FLAG_DEBUG) ? dict_debug(dict) : dict;
}

void mkmap_dbm_after_close(MKMAP *mp) {
    auto *mkmap = reinterpret_cast<MKMAP_DBM *>(mp);

    if (mkmap->lock_fd >= 0 && close(mkmap->lock_fd) < 0)
        msg_warn("close %s: %m", mkmap->lock_file);
    myfree(mkmap->lock_file);
}

} // namespace

MKMAP *mkmap_dbm_open(const char *path) {
    auto *mkmap = static_cast<MKMAP_DBM *>(mymalloc(sizeof(MKMAP_DBM)));

    mkmap->lock_file = concatenate(path, ".dir", (char *)nullptr);
    if ((mkmap->lock_fd = open(mkmap->lock_file, O_CREAT | O_RDWR, 0644)) < 0)
        msg_fatal("open %s: %m", mkmap->lock_file);
    // Both files exist before the database is opened, also for a new one.
    char *pag_file = concatenate(path, ".pag", (char *)nullptr);
    int pag_fd = open(pag_file, O_CREAT | O_RDWR, 0644);
    if (pag_fd < 0)
        msg_fatal("open %s: %m", pag_file);
    if (close(pag_fd) < 0)
        msg_warn("close %s: %m", pag_file);
    myfree(pag_file);
    if (myflock(mkmap->lock_fd, MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE) < 0)
        msg_fatal("lock %s: %m", mkmap->lock_file);

    mkmap->mkmap = MKMAP{.open = mkmap_dbm_table_open,
                         .dict = nullptr,
                         .after_open = nullptr,
                         .after_close = mkmap_dbm_after_close};
    return &mkmap->mkmap;
}

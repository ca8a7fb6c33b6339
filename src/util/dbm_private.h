// dbm_private.h - the ndbm interface of gdbm for C++, and the two steps
// that replacing an open handle needs.
//
// <ndbm.h> declares its functions without C linkage; include it only
// through this header.
#pragma once

#include <cstdlib>
#include <gdbm.h>

extern "C" {
#include <ndbm.h>
}

// Moves the sequence cursor (the last key returned by dbm_firstkey or
// dbm_nextkey) from one handle to another handle of the same database, so
// that dbm_nextkey on `to` continues where `from` stopped.
inline void dbm_move_cursor(DBM *to, DBM *from) {
    free(to->_dbm_memory.dptr);
    to->_dbm_memory = from->_dbm_memory;
    from->_dbm_memory.dptr = nullptr;
    from->_dbm_memory.dsize = 0;
}

// Closes the handle but leaves its .dir descriptor open and returns it.
// Closing any descriptor of a file drops the process's fcntl locks on it,
// so a caller that holds a lock through the .dir file closes the returned
// descriptor only after it released that lock.
inline int dbm_close_keep_dir(DBM *dbm) {
    int dir_fd = dbm->dirfd;
    dbm->dirfd = -1;
    dbm_close(dbm);
    return dir_fd;
}

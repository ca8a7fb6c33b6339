// dict_dbm.h - the "dbm" table type: an indexed file pair path.dir and
// path.pag, read and written in place.
//
// The name is the database path without suffix. Open flags are those of
// open(2); a database that cannot be opened gives a surrogate. Keys and
// values are stored with their terminating null byte (DICT_FLAG_TRY1NULL)
// or without it (DICT_FLAG_TRY0NULL); with neither flag given both forms
// are tried and the first that answers is kept for the rest of the open.
// A duplicate key is fatal unless DICT_FLAG_IGNORE_DUP, DICT_FLAG_WARN_DUP
// or DICT_FLAG_REPLACE says otherwise. With DICT_FLAG_LOCK each access
// holds a lock on the .dir file (shared to read, exclusive to write).
// Lookups see what other processes stored since the last access: the
// handle is opened again when the .pag file changed or was written within
// the last second. stat_fd is the .pag descriptor, which the change check
// watches; a caller that sets it to -1 (a table being built) turns the
// reopening off, and so does DICT_FLAG_OPEN_LOCK (no one else writes).
// I/O and lock errors are fatal.
#pragma once

#include "dict.h"

#define DICT_TYPE_DBM "dbm"

DICT *dict_dbm_open(const char *path, int open_flags, int dict_flags);

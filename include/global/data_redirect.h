// data_redirect.h - keep files that the mail owner writes in a directory
// that the mail owner owns.
//
// Each writes its answer into result (which must not be the input, else
// a panic) and returns its text.
#pragma once

#include "vstring.h"

// path unchanged when its directory cannot be examined or is owned by
// mail_owner; otherwise, with two warnings, data_directory plus the last
// component of path.
char *data_redirect_file(VSTRING *result, const char *path);

// "type:name" (no colon: default_database_type and the whole text) with
// the name redirected as above for the file-based types hash, btree,
// dbm, cdb, sdbm and dbz; other types keep their name.
char *data_redirect_map(VSTRING *result, const char *map);

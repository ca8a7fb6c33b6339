// dict_unix.h - the "unix" table type: the password and group databases.
//
// unix:passwd.byname answers "name:passwd:uid:gid:gecos:home:shell",
// unix:group.byname "name:passwd:gid:member,member". Values live in one
// buffer per database shared by all tables of the process, overwritten by
// the next lookup. Read-only; other open modes and other map names give a
// surrogate.
#pragma once

#include "dict.h"

#define DICT_TYPE_UNIX "unix"

DICT *dict_unix_open(const char *name, int open_flags, int dict_flags);

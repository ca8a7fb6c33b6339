// dict_nisplus.h - the "nisplus" table type: NIS+ queries built from a
// template.
//
// The name is the query template, with "," written as ";" and an optional
// ".:N" at the end that picks entry column N (counted from 0; 1 without
// it): nisplus:[alias=%s];mail_aliases.org_dir.:1. Each "%s" becomes the
// key in double quotes, a double quote in it doubled; a key with a control
// byte, DEL or a byte 0x80..0x9f is refused (warning, not found). A query
// that matches more than one entry is a warning and not found; a failing
// service a warning and DICT_ERR_RETRY; a column beyond the entry's last
// one is fatal. Read-only; other open modes give a surrogate. The value
// lives in a buffer shared by the process's NIS+ tables.
#pragma once

#include "dict.h"

#define DICT_TYPE_NISPLUS "nisplus"

DICT *dict_nisplus_open(const char *name, int open_flags, int dict_flags);

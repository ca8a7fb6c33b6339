// dict_regexp.h - the "regexp" table type: a file of POSIX extended
// regular expressions with results, read once at open.
//
// A lookup answers with the result of the first rule, in file order,
// whose expression matches the key (or, for a rule written with "!",
// does not), with $1, $2, ... replaced by the text the groups captured.
// IF /expression/ ... ENDIF blocks apply their rules only to keys the IF
// matches. Bad lines are warnings and are dropped; the file is not
// watched for changes. Read-only; a file that cannot be opened gives a
// surrogate.
#pragma once

#include "dict.h"

#define DICT_TYPE_REGEXP "regexp"

DICT *dict_regexp_open(const char *path, int open_flags, int dict_flags);

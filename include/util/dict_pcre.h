// dict_pcre.h - the "pcre" table type: a file of PCRE expressions with
// results, read once at open.
//
// The rule syntax is that of dict_regexp.h, with PCRE's expressions and
// option letters and without the second "!" pattern. A match that runs
// into PCRE's match or recursion limit is a warning and the rule does not
// hold, so a key that a sender writes cannot stop the process.
#pragma once

#include "dict.h"

#define DICT_TYPE_PCRE "pcre"

DICT *dict_pcre_open(const char *path, int open_flags, int dict_flags);

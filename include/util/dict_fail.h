// dict_fail.h - the "fail" table type: every operation fails with
// DICT_ERR_RETRY, without logging.
#pragma once

#include "dict.h"

#define DICT_TYPE_FAIL "fail"

// Update and delete are installed only for read-write open flags.
DICT *dict_fail_open(const char *name, int open_flags, int dict_flags);

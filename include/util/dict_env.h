// dict_env.h - the "environ" table type: the process environment.
//
// Lookups go through safe_getenv(), so a set-id process sees nothing;
// updates change the environment of the whole process.
#pragma once

#include "dict.h"

#define DICT_TYPE_ENVIRON "environ"

DICT *dict_env_open(const char *name, int open_flags, int dict_flags);

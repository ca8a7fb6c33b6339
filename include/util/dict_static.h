// dict_static.h - the "static" table type: the table name is the answer
// to every key (static:OK answers OK).
#pragma once

#include "dict.h"

#define DICT_TYPE_STATIC "static"

DICT *dict_static_open(const char *name, int open_flags, int dict_flags);

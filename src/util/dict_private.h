// dict_private.h - helpers shared by the built-in table types.
#pragma once

#include "dict.h"

// Finishes the open of a fixed-string table whose entries come from the
// system itself (the environment, the password and group databases): the
// table flags plus DICT_FLAG_FIXED, a fold buffer under DICT_FLAG_FOLD_FIX,
// a trusted owner, and the logging wrapper under DICT_FLAG_DEBUG.
DICT *dict_system_open_done(DICT *dict, int dict_flags);

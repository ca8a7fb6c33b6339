// dict_private.h - helpers shared by the built-in table types.
#pragma once

#include "dict.h"

// Finishes the open of a fixed-string table whose entries come from the
// system itself (the environment, the password and group databases): the
// table flags plus DICT_FLAG_FIXED, a fold buffer under DICT_FLAG_FOLD_FIX,
// a trusted owner, and the logging wrapper under DICT_FLAG_DEBUG.
DICT *dict_system_open_done(DICT *dict, int dict_flags);

// A surrogate (see dict_surrogate()) whose creation is no error: nothing
// is logged and no process ends, only each access fails. For callers whose
// own rule makes a missing table an error of every access that reaches
// it, such as a match list's pattern file.
DICT *dict_surrogate_quiet(const char *dict_type, const char *dict_name, int open_flags,
                           int dict_flags, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
